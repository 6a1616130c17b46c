#include "app/runtime/platform_process.h"

#include "platform/process/executable_path.h"
#include "platform/process/open_url.h"

namespace tolm::app {

bool platform_current_executable_path(std::string& path, std::string& error) {
    return platform::current_executable_path(path, error);
}

// A Linux process has no console window of its own to open: its output goes
// to the terminal it was started from.
bool platform_debug_console_available() {
    return false;
}

std::string platform_debug_console_hint() {
    return "Start Pellaro from a terminal to see its console output.";
}

bool platform_open_debug_console(std::string& error) {
    error = "A debug console window is not available on Linux.";
    return false;
}

bool platform_open_external_url(std::string_view url, std::string& error) {
    return platform::open_external_url(url, error);
}

// A second start reaches the running interface through the single-instance
// path, not through an activation event.
void platform_register_app_activation_observer(App&) {}
void platform_clear_app_activation_observer() {}

}  // namespace tolm::app
