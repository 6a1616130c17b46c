#include "app/commands/command_handlers.h"
#include "app/runtime/command_line.h"
#include "app/single_instance/deep_link.h"
#include "app/single_instance/tray_channel.h"
#include "base/debug_mode/debug_mode.h"
#include "base/log/event_log.h"
#include "integration/windows_service.h"

namespace tolm::app {
namespace {

void debug_log(std::string_view line) {
    if ((debug_trace_logging_state.load() & 1) != 0) event_log(line);
}

}  // namespace

bool route_oauth_deep_link(int argc, char** argv) {
    if (argv == nullptr) return false;
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == nullptr || !is_oauth_callback_argument(argv[i])) continue;
        const std::string_view url = argv[i];
        if (forward_url_to_running_system_tray(url)) return true;
        // No interface took it: this process becomes the interface and
        // handles the link itself.
        if (is_mcp_connect_url(url)) {
            note_mcp_connect_request();
            debug_log("Pellaro opened for an approved dizeze DEZ client (pellaro://mcp/connect)");
        } else if (deliver_oauth_callback_url(url)) {
            debug_log("OAuth callback received via pellaro:// deep link");
        } else {
            debug_log("Ignored unsupported pellaro:// URL");
        }
        return false;
    }
    return false;
}

DesktopActivation activate_existing_desktop_instance(int argc, char** argv) {
    DesktopActivation result;
    result.start_in_tray =
        has_argument(argc, argv, "--start-in-tray") || integration::windows_service_child_mode();
    const bool plain_start = argc == 1 || (argc == 2 && result.start_in_tray);
    if (!plain_start) return result;
    // Service children of a log-on session do not exist here, so the running
    // interface is the only one to ask.
    result.activated = activate_running_system_tray(!result.start_in_tray);
    return result;
}

}  // namespace tolm::app
