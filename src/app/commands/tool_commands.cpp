#include "app/commands/command_handlers.h"
#include "app/runtime/command_line.h"
#include "app/runtime/unavailable_role.h"
#include "platform/process/unavailable.h"

namespace tolm::app {

// The trust store and the host certificate bundle these commands work on are
// not part of this build yet: the commands are recognised and reported as not
// available.

bool handle_security_cli(int argc, char** argv, int& exit_code) {
    if (argument_value(argc, argv, "--forget-host-trust", "").empty() &&
        !has_argument(argc, argv, "--reset-host-certificate")) {
        return false;
    }
    exit_code = platform::report_not_available("the security command");
    return true;
}

bool handle_host_certificate_rotation_cli(int argc, char** argv, int& exit_code) {
    return claim_unavailable_role(argc, argv, {"--rotate-host-cert"}, "host certificate rotation",
                                  exit_code);
}

}  // namespace tolm::app
