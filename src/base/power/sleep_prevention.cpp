#include "base/power/sleep_prevention.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

extern char** environ;

namespace tolm::integration {

SleepPreventionHolder::SleepPreventionHolder(Backend backend) : backend_(std::move(backend)) {}

SleepPreventionHolder::~SleepPreventionHolder() {
    set(false);
}

void SleepPreventionHolder::set(bool prevent) {
    std::thread finished;
    {
        std::lock_guard lock(mutex_);
        if (prevent && !thread_.joinable()) {
            release_ = false;
            thread_ = std::thread([this] { hold(); });
            return;
        }
        if (prevent || !thread_.joinable()) return;
        release_ = true;
        finished = std::move(thread_);
    }
    // Joined outside the lock so the holder can see the release flag.
    wake_.notify_all();
    finished.join();
}

bool SleepPreventionHolder::held() const {
    std::lock_guard lock(mutex_);
    return thread_.joinable();
}

void SleepPreventionHolder::hold() {
    if (backend_.begin) backend_.begin();
    {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return release_; });
    }
    if (backend_.end) backend_.end();
}

SleepPreventionHolder::Backend logind_inhibitor_backend(const char* what, const char* why) {
    // The inhibitor lasts as long as systemd-inhibit's "cat" reads our pipe:
    // closing the pipe ends both, without signalling anything.
    struct Inhibitor {
        pid_t pid = -1;
        int pipe_in = -1;
    };
    auto inhibitor = std::make_shared<Inhibitor>();
    SleepPreventionHolder::Backend backend;
    backend.begin = [inhibitor, what = std::string("--what=") + what,
                     why = std::string("--why=") + why] {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        char* const args[] = {const_cast<char*>("systemd-inhibit"),
                              const_cast<char*>(what.c_str()),
                              const_cast<char*>("--who=Pellaro"),
                              const_cast<char*>(why.c_str()),
                              const_cast<char*>("--mode=block"),
                              const_cast<char*>("cat"),
                              nullptr};
        pid_t pid = -1;
        const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[0]);
        if (rc != 0) {
            ::close(fds[1]);
            return;
        }
        inhibitor->pid = pid;
        inhibitor->pipe_in = fds[1];
    };
    backend.end = [inhibitor] {
        if (inhibitor->pid <= 0) return;
        ::close(inhibitor->pipe_in);
        int status = 0;
        ::waitpid(inhibitor->pid, &status, 0);
        inhibitor->pid = -1;
        inhibitor->pipe_in = -1;
    };
    return backend;
}

SleepPreventionHolder::Backend system_sleep_backend() {
    return logind_inhibitor_backend("sleep", "Keep the computer awake");
}

bool prevent_system_sleep_supported() {
    return true;
}

bool set_prevent_system_sleep(bool prevent) {
    static SleepPreventionHolder holder(system_sleep_backend());
    holder.set(prevent);
    return true;
}

}  // namespace tolm::integration
