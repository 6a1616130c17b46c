#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tolm::app {

// Option readers shared by every command handler. They look at argv[1] to
// argv[argc-1] only and compare whole arguments byte for byte.

// "name value" (name not last) or "name=value"; the first match wins.
std::string argument_value(int argc, char** argv, std::string_view name, std::string_view fallback);

// A positive base-10 number; the fallback for anything else (empty, trailing
// characters, zero, negative, out of range).
int argument_int(int argc, char** argv, std::string_view name, int fallback);

// An unsigned 64-bit base-10 number (0 accepted); the fallback otherwise.
std::uint64_t argument_u64(int argc, char** argv, std::string_view name, std::uint64_t fallback);

bool has_argument(int argc, char** argv, std::string_view name);

// The state root of a tool: "--state-dir" when given a non-empty value,
// otherwise the state directory, created (0700) when missing.
std::filesystem::path state_root_from_cli(int argc, char** argv);

// Options that only a developer testing build serves.
bool is_developer_only_command(int argc, char** argv);

}  // namespace tolm::app
