#include <cstdlib>
#include <mutex>

#include "platform/display/x_display.h"

namespace tolm::platform {
namespace {

// Xlib calls this in place of exit() when a connection breaks; Xlib then
// marks the display, and its later calls return at once.
void keep_running_after_io_error(Display*, void*) {}

}  // namespace

Display* open_x_display(const std::string& purpose, std::string& error) {
    static std::once_flag threads_ready;
    std::call_once(threads_ready, [] { XInitThreads(); });
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        const char* name = std::getenv("DISPLAY");
        error = purpose + ": cannot open the X display \"" + (name ? name : "") + "\"";
        return nullptr;
    }
    XSetIOErrorExitHandler(display, keep_running_after_io_error, nullptr);
    return display;
}

}  // namespace tolm::platform
