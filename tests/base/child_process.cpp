#include "base/child_process.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace tolm::testing {

namespace {
constexpr const char* kRoleVariable = "PELLARO_TEST_CHILD_ROLE";
}

ChildRole::ChildRole(const char* name, int (*role)()) {
    const char* wanted = std::getenv(kRoleVariable);
    if (wanted != nullptr && std::strcmp(wanted, name) == 0) std::exit(role());
}

ChildProcess::ChildProcess(const std::string& role) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, kRoleVariable, std::strlen(kRoleVariable)) != 0) {
            env.emplace_back(*entry);
        }
    }
    env.push_back(std::string(kRoleVariable) + "=" + role);
    std::vector<char*> envp;
    for (auto& item : env) envp.push_back(item.data());
    envp.push_back(nullptr);
    char program[] = "/proc/self/exe";
    char* argv[] = {program, nullptr};
    if (posix_spawn(&pid_, program, nullptr, nullptr, argv, envp.data()) != 0) pid_ = -1;
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) wait();
}

int ChildProcess::wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    pid_t done;
    do {
        done = ::waitpid(pid_, &status, 0);
    } while (done < 0 && errno == EINTR);
    pid_ = -1;
    if (done < 0 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace tolm::testing
