#include "base/power/display_awake.h"

#include <string>

#include "platform/display/display_wake.h"

namespace tolm::platform {

integration::SleepPreventionHolder::Backend display_awake_backend() {
    auto idle = integration::logind_inhibitor_backend("idle", "Keep the display on while hosting");
    integration::SleepPreventionHolder::Backend backend;
    backend.begin = [begin = idle.begin] {
        // Without an X display there is nothing to wake; the inhibitor
        // still keeps the session from going idle.
        std::string error;
        wake_display(error);
        begin();
    };
    backend.end = idle.end;
    return backend;
}

WindowsDisplayAwake::WindowsDisplayAwake() : WindowsDisplayAwake(display_awake_backend()) {}

WindowsDisplayAwake::WindowsDisplayAwake(integration::SleepPreventionHolder::Backend backend)
    : holder_(std::move(backend)) {}

WindowsDisplayAwake::~WindowsDisplayAwake() {
    set(false);
}

void WindowsDisplayAwake::set(bool on) {
    std::lock_guard lock(set_mutex_);
    if (active_.load() == on) return;
    holder_.set(on);
    active_.store(on);
}

}  // namespace tolm::platform
