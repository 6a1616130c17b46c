#pragma once

#include <atomic>
#include <mutex>

#include "base/power/sleep_prevention.h"

namespace tolm::platform {

// Keeps the display switched on while video streams to a client: switching
// on wakes the display at once and holds an idle inhibitor (the screen
// neither blanks nor locks) on the sleep-prevention holder's own thread,
// which exists exactly while the request is on; switching off lifts it and
// joins that thread. Repeating the current state does nothing; callers take
// turns.
//
// Wiring: HostService's `display_awake` member; every running tick with
// video on and a client calls set(true), a client attach with video on
// calls set(true), stop and destruction call set(false).
class WindowsDisplayAwake {
  public:
    WindowsDisplayAwake();
    explicit WindowsDisplayAwake(integration::SleepPreventionHolder::Backend backend);
    ~WindowsDisplayAwake();
    WindowsDisplayAwake(const WindowsDisplayAwake&) = delete;
    WindowsDisplayAwake& operator=(const WindowsDisplayAwake&) = delete;

    void set(bool on);
    bool active() const { return active_.load(); }

  private:
    std::mutex set_mutex_;
    integration::SleepPreventionHolder holder_;
    std::atomic<bool> active_{false};
};

// Wakes the display (X screen saver reset, DPMS on) and holds logind's
// "idle" inhibitor while held.
integration::SleepPreventionHolder::Backend display_awake_backend();

}  // namespace tolm::platform
