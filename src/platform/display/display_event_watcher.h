#pragma once

#include <functional>
#include <memory>
#include <string>

namespace tolm::platform {

// Tells the host when the display layout changed. The callback runs on the
// watcher's own thread with a reason ("display-change", "device-change",
// "session-unlock" or "console-connect"); several changes that arrive
// together are reported once. `start` fails with a reason when there is
// nothing to watch; `stop` joins the thread and may be called again.
class DisplayEventWatcher {
  public:
    using Callback = std::function<void(const std::string& reason)>;
    virtual ~DisplayEventWatcher() = default;
    virtual bool start(Callback callback, std::string& error) = 0;
    virtual void stop() = 0;
};

// Linux: RandR screen, CRTC and output changes of the X display named by
// DISPLAY, reported as "display-change"; fails to start without an X
// display or without RandR.
std::unique_ptr<DisplayEventWatcher> make_system_display_event_watcher();

}  // namespace tolm::platform
