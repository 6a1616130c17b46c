#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/settings_store/settings_store.h"

// Small file helpers shared by the settings readers and writers and the
// state files that processes hand to each other.
namespace tolm::settings_file {

inline constexpr std::size_t kMaxLineBytes = kSettingsMaxLineBytes;
inline constexpr std::size_t kMaxFileBytes = kSettingsMaxTotalBytes;

// The state directory, created when missing (failure ignored).
std::filesystem::path state_directory();
// settings.conf inside the state directory (which is created when missing).
std::filesystem::path settings_path();

// Reads a whole file untranslated; fails when it is missing, larger than
// `limit` bytes, or cannot be read.
bool read_whole_file(const std::filesystem::path& path, std::string& text,
                     std::size_t limit = kMaxFileBytes);

// Reads a file that may be missing: a missing file gives the empty text and
// true; any other failure to query or read it gives false.
bool read_optional_file(const std::filesystem::path& path, std::string& text,
                        std::size_t limit = kMaxFileBytes);

// Writes `text` to a unique temporary file beside `target` (0600, flushed)
// and moves it over the target, so readers see the old or the new file.
bool write_file_atomically(const std::filesystem::path& target, std::string_view text);

// Under the settings file's update lock: reads settings.conf (missing = empty
// text), asks `produce` for the new text and replaces the file with it.
// Nothing is written when the lock is not had, the read fails or the
// producer returns nothing.
using SettingsRewrite = std::function<std::optional<std::string>(std::string_view current)>;
bool rewrite_settings_locked(const SettingsRewrite& produce);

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

// Raw lines (a CR kept) under the store's limits: false when a line is
// longer than 64 KiB or the running total exceeds 1 MiB.
bool for_each_raw_line(std::string_view text, const std::function<void(std::string_view)>& fn);

// An environment switch is on when set to anything but empty, "0",
// "false", "no" or "off" (any letter case).
bool env_flag_enabled(const char* name);

// True when a text value cannot break a "key=value" line.
bool safe_line_value(std::string_view value);

}  // namespace tolm::settings_file

namespace tolm::settings_file {

// ASCII letters A to Z lowered; every other byte unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace tolm::settings_file
