#include "platform/fs/directories.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace tolm::platform {

bool create_private_directories(const std::filesystem::path& folder) {
    if (folder.empty()) return false;
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec)) return true;
    const std::filesystem::path parent = folder.parent_path();
    if (!parent.empty() && parent != folder && !create_private_directories(parent)) return false;
    if (::mkdir(folder.c_str(), 0700) == 0) return true;
    // Another process may have created it in the meantime.
    return errno == EEXIST && std::filesystem::is_directory(folder, ec);
}

}  // namespace tolm::platform
