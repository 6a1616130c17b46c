#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tolm::integration {

// The user's "keep the computer awake" preference for the whole system.
bool prevent_system_sleep_supported();

// On starts the holder thread (once), off ends and joins it. Returns true.
bool set_prevent_system_sleep(bool prevent);

// The request lives on a thread of its own that exists exactly while it is on.
class SleepPreventionHolder {
  public:
    // What the holder thread does with the system: begin when it starts,
    // end before it returns, both on the holder thread.
    struct Backend {
        std::function<void()> begin;
        std::function<void()> end;
    };

    explicit SleepPreventionHolder(Backend backend);
    ~SleepPreventionHolder();
    SleepPreventionHolder(const SleepPreventionHolder&) = delete;
    SleepPreventionHolder& operator=(const SleepPreventionHolder&) = delete;

    void set(bool prevent);
    bool held() const;

  private:
    void hold();

    Backend backend_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
    bool release_ = false;
};

// Holds a logind inhibitor lock of kind `what` ("sleep", "idle", ...) through
// systemd-inhibit for as long as the holder holds; a system without it
// simply stays as it is.
SleepPreventionHolder::Backend logind_inhibitor_backend(const char* what, const char* why);

// Asks logind to block sleep while held.
SleepPreventionHolder::Backend system_sleep_backend();

}  // namespace tolm::integration
