// The interface binding replaces this file with the real entry points
// (run_slint_gui now lives in src/app/ui/gui_launch.cpp).
#include "app/runtime/ui_entry.h"
#include "app/runtime/unavailable_role.h"
#include "platform/process/unavailable.h"

namespace tolm::app::ui {

bool handle_flutter_gui_bridge_cli(int argc, char** argv, App&, int& exit_code) {
    return claim_unavailable_role(argc, argv, {"--flutter-gui-bridge"},
                                  "the external interface bridge", exit_code);
}

}  // namespace tolm::app::ui
