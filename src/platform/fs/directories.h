#pragma once

#include <filesystem>

namespace tolm::platform {

// Creates the folder and every missing parent with mode 0700 (existing
// folders keep their mode). Returns true when the folder exists afterwards.
bool create_private_directories(const std::filesystem::path& folder);

}  // namespace tolm::platform
