#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tolm::app::gaming_diagnostics_ipc {

// One snapshot file, byte for byte: "pellaro-gaming-v1", a space, the
// publication time (steady-clock microseconds, never 0), a space, the text's
// length (1 to 16384), a line feed, then exactly that many bytes of text and
// nothing after them.
inline constexpr std::string_view kMarker = "pellaro-gaming-v1";
inline constexpr std::size_t kMaxTextBytes = 16384;
// Header and text of the largest valid file stay below this.
inline constexpr std::size_t kMaxFileBytes = 16480;
// A snapshot older than this is stale for readers.
inline constexpr std::uint64_t kFreshUs = 5000000;

// At most 16384 bytes, each 0x20 or above, a tab, a line feed or a carriage return.
bool valid_text(std::string_view text);

// Writes `text` to path + ".tmp" and renames it over `path`, so a reader sees
// the old or the new file whole. An empty text withdraws the file (true with
// a nonzero time). False for an empty path, an invalid text, a time of 0, or
// a failed write or rename; a failed rename leaves no file at all.
bool publish(const std::filesystem::path& path, std::string_view text, std::uint64_t published_us);

// Removes the file and its ".tmp"; missing files and errors are ignored.
void clear(const std::filesystem::path& path);

// The text of a valid file published at most 5 s before `now_us` (and not
// after it); false for anything else.
bool read(const std::filesystem::path& path, std::string& text, std::uint64_t now_us);

}  // namespace tolm::app::gaming_diagnostics_ipc
