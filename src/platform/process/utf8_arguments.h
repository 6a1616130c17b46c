#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolm::platform {

// The process's arguments as UTF-8, read again from the operating system
// (on Linux /proc/self/cmdline). False when they cannot be read or one of them
// is not valid UTF-8; `out` is then left empty.
bool windows_utf8_arguments(std::vector<std::string>& out);

// Splits a NUL-separated command line (each argument NUL-terminated) and
// refuses any argument that is not valid UTF-8.
bool split_utf8_command_line(std::string_view raw, std::vector<std::string>& out);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

}  // namespace tolm::platform
