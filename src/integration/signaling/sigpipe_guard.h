#pragma once

#include <pthread.h>
#include <signal.h>
#include <time.h>

namespace tolm::integration {

// TLS writes go through write(2), which raises SIGPIPE when the peer has gone
// away and would end the process. While a guard lives, SIGPIPE is blocked on
// this thread, and one raised meanwhile is taken off again; the write itself
// reports EPIPE as an ordinary error.
class SigpipeGuard {
  public:
    SigpipeGuard() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        pending_before_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
    }
    ~SigpipeGuard() {
        if (!pending_before_) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                const timespec none{};
                sigtimedwait(&pipe_, nullptr, &none);
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  private:
    sigset_t pipe_;
    sigset_t previous_;
    bool pending_before_ = false;
};

}  // namespace tolm::integration
