#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tolm::logging {

// How big a log file may grow and how many numbered backups are kept.
struct LogFilePolicy {
    std::uint64_t max_file_bytes = 1048576;  // 0 means 1 MiB
    std::uint64_t backup_count = 3;          // at most 16
};

// A log file that several threads and processes append to. At the size limit
// the file moves to "<path>.1" (older backups shift up) and a new one starts.
// Appends and rotations of all processes are serialised by "<path>.lock".
// New files are created 0600 and missing folders 0700; a symbolic link or
// folder at the file's or a backup's path stops all writing to this log.
class RotatingLogFile {
  public:
    explicit RotatingLogFile(std::filesystem::path path, LogFilePolicy policy = {});

    RotatingLogFile(const RotatingLogFile&) = delete;
    RotatingLogFile& operator=(const RotatingLogFile&) = delete;

    // Appends a text that already ends with its own newline.
    bool append(std::string_view text);
    // Appends every line, in order, under one lock; with add_newline each line
    // gets "\n" (cut to fit one line's limit first). True when all were written.
    bool append_batch(const std::vector<std::string>& lines, bool add_newline);

    const std::filesystem::path& path() const { return path_; }
    std::uint64_t max_file_bytes() const { return max_bytes_; }
    std::uint64_t backup_count() const { return backups_; }
    // Backup i (from 1): the full path with "." and i appended.
    std::filesystem::path backup_path(std::uint64_t index) const;

  private:
    bool valid_paths() const;
    bool trim_legacy_file(const std::filesystem::path& file) const;
    bool rotate() const;

    std::filesystem::path path_;
    std::uint64_t max_bytes_;
    std::uint64_t backups_;
    std::mutex mutex_;
    bool prepared_ = false;
};

}  // namespace tolm::logging
