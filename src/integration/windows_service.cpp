#include "integration/windows_service.h"

#include <string_view>

#include "app/runtime/command_line.h"
#include "platform/process/unavailable.h"

namespace tolm::integration {
namespace {

bool is_windows_service_option(std::string_view arg) {
    // Service children come in several variants, all spelled after the base option.
    return arg == "--windows-system-host" || arg == "--install-windows-service" ||
           arg == "--uninstall-windows-service" || arg == "--windows-service" ||
           arg == "--windows-service-system-host" || arg.starts_with("--windows-service-child");
}

}  // namespace

bool handle_windows_service_cli(int argc, char** argv, int& exit_code) {
    for (int i = 1; i < argc && argv != nullptr; ++i) {
        if (argv[i] != nullptr && is_windows_service_option(argv[i])) {
            exit_code = platform::report_not_available("the Windows service");
            return true;
        }
    }
    return false;
}

// The service roles do not exist in this build, so no role needs a state
// directory of its own.
bool prepare_windows_service_state_dir(int, char**) {
    return true;
}

bool windows_service_child_mode() {
    return false;
}

}  // namespace tolm::integration
