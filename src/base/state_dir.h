#pragma once

#include <filesystem>

namespace tolm {

// The per-user folder that holds the program's durable state. Computed afresh
// on every call from the environment and the folders on disk; not created.
std::filesystem::path state_dir();

// The state folder under a base application-data folder ("Pellaro/state" on
// a fresh machine; see state_dir.cpp for the marker and the older layout).
std::filesystem::path windows_user_state_dir(const std::filesystem::path& base);

}  // namespace tolm
