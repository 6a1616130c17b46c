#include "app/commands/command_handlers.h"
#include "app/runtime/command_line.h"
#include "integration/windows_service.h"

namespace tolm::app {

// There is no running-instance channel in this build yet, so a deep link is
// never handed over and no running interface is activated: this process
// starts its own interface.
bool route_oauth_deep_link(int, char**) {
    return false;
}

DesktopActivation activate_existing_desktop_instance(int argc, char** argv) {
    DesktopActivation result;
    result.start_in_tray =
        has_argument(argc, argv, "--start-in-tray") || integration::windows_service_child_mode();
    return result;
}

}  // namespace tolm::app
