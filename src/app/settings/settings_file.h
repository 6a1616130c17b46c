#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

// Small file helpers shared by the settings readers and the state files
// that processes hand to each other.
namespace tolm::settings_file {

inline constexpr std::size_t kMaxLineBytes = 65536;
inline constexpr std::size_t kMaxFileBytes = 1048576;

// The state directory, created when missing (failure ignored).
std::filesystem::path state_directory();
// settings.conf inside the state directory (which is created when missing).
std::filesystem::path settings_path();

// Reads a whole file untranslated; fails when it is missing, larger than
// `limit` bytes, or cannot be read.
bool read_whole_file(const std::filesystem::path& path, std::string& text,
                     std::size_t limit = kMaxFileBytes);

// Writes `text` to a unique temporary file beside `target` (fsynced, with
// the given permission bits) and renames it over the target, so readers see
// the old or the new file, never a half one.
bool write_file_atomically(const std::filesystem::path& target, std::string_view text,
                           unsigned mode = 0644);

// Creates the folder (and parents) and restricts it to its owner.
bool ensure_private_directory(const std::filesystem::path& dir);

// Lines of a settings text: split at LF, one trailing CR dropped.
template <typename Fn>
void for_each_line(std::string_view text, Fn&& fn) {
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        auto line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!fn(line)) return;
    }
}

}  // namespace tolm::settings_file

namespace tolm::settings_file {

// An environment switch is on when set to anything but empty, "0",
// "false", "no" or "off" (any letter case).
bool env_flag_enabled(const char* name);

}  // namespace tolm::settings_file
