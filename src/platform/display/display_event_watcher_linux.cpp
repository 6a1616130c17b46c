#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

#include "platform/display/display_event_watcher.h"
#include "platform/display/x_display.h"
#include "platform/thread/thread_name.h"

namespace tolm::platform {
namespace {

class RandrDisplayEventWatcher : public DisplayEventWatcher {
  public:
    ~RandrDisplayEventWatcher() override { stop(); }

    bool start(Callback callback, std::string& error) override {
        if (thread_.joinable()) return true;
        Display* display = open_x_display("display event watcher", error);
        if (display == nullptr) return false;
        int error_base = 0;
        if (!XRRQueryExtension(display, &event_base_, &error_base)) {
            XCloseDisplay(display);
            error = "display event watcher: the X display has no RandR extension";
            return false;
        }
        const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0) {
            XCloseDisplay(display);
            error = "display event watcher: cannot create its wake-up event";
            return false;
        }
        XRRSelectInput(
            display, DefaultRootWindow(display),
            RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
        XSync(display, False);
        display_ = display;
        wake_ = wake;
        // From here on only the watcher thread touches the connection.
        thread_ = std::thread([this, callback = std::move(callback)] { run(callback); });
        return true;
    }

    void stop() override {
        if (!thread_.joinable()) return;
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
        thread_.join();
        XCloseDisplay(display_);
        ::close(wake_);
        display_ = nullptr;
        wake_ = -1;
    }

  private:
    void run(const Callback& callback) {
        set_current_thread_name("tolm-display-ev");
        pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_, POLLIN, 0}};
        for (;;) {
            // Events already read into Xlib's queue would not wake poll.
            bool changed = drain_events();
            if (changed && callback) callback("display-change");
            if (::poll(fds, 2, -1) < 0) continue;
            if ((fds[1].revents & POLLIN) != 0) return;
            // The server went away: nothing more will come.
            if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
        }
    }

    bool drain_events() {
        bool changed = false;
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == event_base_ + RRScreenChangeNotify) {
                XRRUpdateConfiguration(&event);
                changed = true;
            } else if (event.type == event_base_ + RRNotify) {
                changed = true;
            }
        }
        return changed;
    }

    Display* display_ = nullptr;
    int wake_ = -1;
    int event_base_ = 0;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<DisplayEventWatcher> make_system_display_event_watcher() {
    return std::make_unique<RandrDisplayEventWatcher>();
}

}  // namespace tolm::platform
