#pragma once

#include <string>

namespace tolm::platform {

// Full path of the running executable (on Linux the target of /proc/self/exe).
// False with a reason in `error` when it cannot be resolved.
bool current_executable_path(std::string& path, std::string& error);

}  // namespace tolm::platform
