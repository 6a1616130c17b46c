#pragma once

#include <string>
#include <string_view>

namespace tolm::app {

// The backend origin the tools talk to when "--backend" is not given.
inline constexpr const char* kDefaultBackendUrl = "https://api.pellaro.com";

// Writes the text and a newline to standard output and flushes it.
void print_line(std::string_view text);

// A tool's text value: escaped as the machine-readable lines expect (tab,
// newline, quote and backslash escaped, carriage return dropped) and quoted.
std::string quoted_field(std::string_view text);

}  // namespace tolm::app
