#include "base/log/rotating_log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "platform/fs/directories.h"
#include "platform/fs/file_lock.h"

namespace tolm::logging {

namespace {

constexpr std::uint64_t kDefaultMaxBytes = 1048576;
constexpr std::uint64_t kMaxBackups = 16;
constexpr std::uint64_t kMaxLineBytes = 65536;
constexpr std::string_view kTruncatedTrailer = " [log entry truncated]\n";

enum class EntryKind { Missing, Regular, Other, Error };

EntryKind entry_kind(const std::filesystem::path& path, std::uint64_t* size = nullptr) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? EntryKind::Missing : EntryKind::Error;
    }
    if (!S_ISREG(info.st_mode)) return EntryKind::Other;
    if (size != nullptr) *size = static_cast<std::uint64_t>(info.st_size);
    return EntryKind::Regular;
}

int open_no_follow(const std::filesystem::path& path, int flags) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0600);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// The open log file of one append: bytes are gathered and written in one go,
// before a rotation and at the end.
class AppendTarget {
  public:
    explicit AppendTarget(const std::filesystem::path& path) : path_(path) {}
    ~AppendTarget() { close(); }

    void add(std::string_view bytes) { pending_.append(bytes); }

    bool flush() {
        if (pending_.empty()) return good_;
        if (fd_ < 0) fd_ = open_no_follow(path_, O_WRONLY | O_APPEND | O_CREAT);
        if (fd_ < 0 || !write_all(fd_, pending_)) good_ = false;
        pending_.clear();
        return good_;
    }

    bool close() {
        const bool ok = flush();
        if (fd_ >= 0 && ::close(fd_) != 0) good_ = false;
        fd_ = -1;
        return ok && good_;
    }

  private:
    const std::filesystem::path& path_;
    std::string pending_;
    int fd_ = -1;
    bool good_ = true;
};

std::filesystem::path normalized(std::filesystem::path path) {
    if (path.empty()) return path;
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    if (ec) return path;
    return absolute.lexically_normal();
}

}  // namespace

RotatingLogFile::RotatingLogFile(std::filesystem::path path, LogFilePolicy policy)
    : path_(normalized(std::move(path))),
      max_bytes_(policy.max_file_bytes == 0 ? kDefaultMaxBytes : policy.max_file_bytes),
      backups_(std::min(policy.backup_count, kMaxBackups)) {}

std::filesystem::path RotatingLogFile::backup_path(std::uint64_t index) const {
    std::filesystem::path backup = path_;
    backup += ".";
    backup += std::to_string(index);
    return backup;
}

bool RotatingLogFile::append(std::string_view text) {
    if (text.size() > max_bytes_) return false;
    return append_batch({std::string(text)}, false);
}

bool RotatingLogFile::append_batch(const std::vector<std::string>& lines, bool add_newline) {
    std::lock_guard guard(mutex_);
    if (path_.empty()) return false;
    if (!platform::create_private_directories(path_.parent_path())) return false;

    std::filesystem::path lock_path = path_;
    lock_path += ".lock";
    platform::ExclusiveFileLock lock(lock_path, std::chrono::milliseconds(100),
                                     std::chrono::milliseconds(2));
    if (!lock.locked()) return false;

    if (!prepared_) {
        if (!valid_paths() || !trim_legacy_file(path_)) return false;
        for (std::uint64_t i = 1; i <= backups_; ++i) {
            if (!trim_legacy_file(backup_path(i))) return false;
        }
        prepared_ = true;
    }

    // Processes agree on when to rotate because each re-reads the size under the lock.
    std::uint64_t size = 0;
    const EntryKind kind = entry_kind(path_, &size);
    if (kind != EntryKind::Missing && kind != EntryKind::Regular) return false;

    const std::uint64_t limit = std::min(max_bytes_, kMaxLineBytes);
    const std::size_t trailer =
        static_cast<std::size_t>(std::min<std::uint64_t>(kTruncatedTrailer.size(), max_bytes_));
    AppendTarget target(path_);
    std::string cut;
    for (const std::string& line : lines) {
        std::string_view piece = line;
        std::string_view newline;
        if (add_newline) {
            if (line.size() < limit) {
                newline = "\n";
            } else {
                // Exactly `limit` bytes, ending with (the end of) the trailer.
                cut.assign(line, 0, static_cast<std::size_t>(limit) - trailer);
                cut.append(kTruncatedTrailer.substr(kTruncatedTrailer.size() - trailer));
                piece = cut;
            }
        }
        const std::uint64_t length = piece.size() + newline.size();
        if (length > max_bytes_) {
            target.close();
            return false;
        }
        if (size + length > max_bytes_) {
            if (!target.close() || !rotate()) return false;
            size = 0;
        }
        target.add(piece);
        target.add(newline);
        size += length;
    }
    return target.close();
}

bool RotatingLogFile::valid_paths() const {
    auto usable = [](const std::filesystem::path& path) {
        const EntryKind kind = entry_kind(path);
        return kind == EntryKind::Missing || kind == EntryKind::Regular;
    };
    if (!usable(path_)) return false;
    for (std::uint64_t i = 1; i <= backups_; ++i) {
        if (!usable(backup_path(i))) return false;
    }
    return true;
}

bool RotatingLogFile::trim_legacy_file(const std::filesystem::path& file) const {
    std::uint64_t size = 0;
    switch (entry_kind(file, &size)) {
        case EntryKind::Missing:
            return true;
        case EntryKind::Regular:
            break;
        default:
            return false;
    }
    if (size <= max_bytes_) return true;

    std::string tail(static_cast<std::size_t>(max_bytes_), '\0');
    {
        const int fd = open_no_follow(file, O_RDONLY);
        if (fd < 0) return false;
        std::size_t got = 0;
        const off_t start = static_cast<off_t>(size - max_bytes_);
        while (got < tail.size()) {
            const ssize_t n =
                ::pread(fd, tail.data() + got, tail.size() - got, start + static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        ::close(fd);
        if (got < tail.size()) return false;
    }
    // Start at a line boundary unless the only newline ends the tail.
    const std::size_t newline = tail.find('\n');
    if (newline != std::string::npos && newline + 1 < tail.size()) tail.erase(0, newline + 1);

    const int fd = open_no_follow(file, O_WRONLY | O_TRUNC);
    if (fd < 0) return false;
    const bool written = write_all(fd, tail);
    return ::close(fd) == 0 && written;
}

bool RotatingLogFile::rotate() const {
    if (!valid_paths()) return false;
    if (backups_ == 0) {
        const int fd = open_no_follow(path_, O_WRONLY | O_TRUNC | O_CREAT);
        return fd >= 0 && ::close(fd) == 0;
    }
    if (::unlink(backup_path(backups_).c_str()) != 0 && errno != ENOENT) return false;
    for (std::uint64_t k = backups_ - 1; k >= 1; --k) {
        const auto from = backup_path(k);
        if (entry_kind(from) == EntryKind::Missing) continue;
        if (std::rename(from.c_str(), backup_path(k + 1).c_str()) != 0) return false;
    }
    if (std::rename(path_.c_str(), backup_path(1).c_str()) != 0 && errno != ENOENT) return false;
    return true;
}

}  // namespace tolm::logging
