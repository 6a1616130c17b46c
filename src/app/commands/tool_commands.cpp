#include "app/commands/command_handlers.h"
#include "app/runtime/command_line.h"
#include "app/runtime/unavailable_role.h"
#include "platform/process/unavailable.h"

namespace tolm::app {

bool handle_app_info_cli(int argc, char** argv, int& exit_code) {
    return claim_unavailable_role(
        argc, argv,
        {"--version", "--windows-ffmpeg-codec-probe", "--macos-permission-check", "--check-update"},
        "the application information command", exit_code);
}

bool handle_app_status_cli(int argc, char** argv, int& exit_code) {
    return claim_unavailable_role(argc, argv,
                                  {"--client-captures-status", "--remote-printer-inbox-status",
                                   "--remote-terminal-audit-status"},
                                  "the status command", exit_code);
}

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

bool handle_network_diagnostics_cli(int argc, char** argv, int& exit_code) {
    return claim_unavailable_role(argc, argv, {"--print-route-summary"},
                                  "the network diagnostics command", exit_code);
}

}  // namespace tolm::app
