#include "platform/process/executable_path.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace tolm::platform {

bool current_executable_path(std::string& path, std::string& error) {
    path.clear();
    error.clear();
    // readlink does not say when it cut the path, so grow until it fits.
    constexpr std::size_t kLimit = 32 * 1024;
    for (std::size_t size = 256; size <= kLimit; size *= 2) {
        std::vector<char> buffer(size);
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) {
            error = std::string("readlink /proc/self/exe failed: ") + std::strerror(errno);
            return false;
        }
        if (static_cast<std::size_t>(n) < buffer.size()) {
            path.assign(buffer.data(), static_cast<std::size_t>(n));
            return true;
        }
    }
    error = "executable path is too long";
    return false;
}

}  // namespace tolm::platform
