#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolm {

// Limits of the raw line readers of settings.conf: a longer line, or a larger
// running total (each line counted with one byte for its line end), fails the
// whole operation.
inline constexpr std::size_t kSettingsMaxLineBytes = 65536;
inline constexpr std::size_t kSettingsMaxTotalBytes = 1048576;

// Creates the state directory (and missing parents, 0700) when missing,
// ignoring a failure, and returns it.
std::filesystem::path ensure_state_dir();

// settings.conf in the state directory (not created).
std::filesystem::path settings_file_path();

// The lines of a settings text in file order. A line with "=" is a setting:
// key before the first "=", value after it; any other line keeps its whole
// text in `key`.
struct SettingsLines {
    struct Line {
        bool has_value = false;
        std::string key;
        std::string value;
    };
    std::vector<Line> lines;

    // Every line in order as key, "=" and value when it has one, then LF.
    std::string to_text() const;
};

// Splits at LF and drops one CR before it; a non-empty remainder after the
// last LF is the last line.
SettingsLines parse_settings_lines(std::string_view text);

// A unique temporary name beside the target: target "." R "." T "." N ".tmp"
// (R random per process, T the steady clock, N a process-wide counter).
std::filesystem::path temporary_settings_path(const std::filesystem::path& target);

// Text mode and untranslated output are the same on this platform: LF stays LF.
enum class SettingsWriteMode { Text, Binary };

// Writes the text to a fresh temporary file (0600) and moves it over the
// target in one step. The caller holds the target's update lock.
bool write_settings_text_locked(const std::filesystem::path& target, std::string_view text,
                                SettingsWriteMode mode);

// Produces the lines to append (whole lines, each ending in LF) from the
// file's current text, or nothing to leave the file as it is.
using SettingsLinesProducer = std::function<std::optional<std::string>(std::string_view)>;

// The single-setting line editor: under the settings file's lock, removes
// every line that starts with one of `keys` directly followed by "=", keeps
// the other lines in order (each ending in LF) and appends what the producer
// returns. Fails, writing nothing, when the file is missing or too large,
// the lock is not had within 2 s or the producer returns nothing.
bool edit_settings_lines(const std::vector<std::string>& keys,
                         const SettingsLinesProducer& producer);

}  // namespace tolm
