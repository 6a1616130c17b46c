#include "platform/process/open_url.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;

namespace tolm::platform {

bool open_external_url(std::string_view url, std::string& error) {
    error.clear();
    // A leading "-" would be read as an option by the opener.
    if (url.empty() || url.front() == '-' || url.find('\0') != std::string_view::npos) {
        error = "Failed to open browser";
        return false;
    }
    std::string program = "xdg-open";
    std::string address(url);
    char* args[] = {program.data(), address.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, args, environ) != 0) {
        error = "Failed to open browser";
        return false;
    }
    // xdg-open hands the address to the browser and returns at once.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = "Failed to open browser";
        return false;
    }
    return true;
}

}  // namespace tolm::platform
