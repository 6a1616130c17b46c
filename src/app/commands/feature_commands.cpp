#include "app/commands/command_handlers.h"
#include "app/commands/command_output.h"
#include "app/roles/process_roles.h"
#include "app/runtime/command_line.h"
#include "app/runtime/unavailable_role.h"
#include "platform/process/unavailable.h"

namespace tolm::app {

bool handle_remote_terminal_helper_cli(int argc, char** argv, int& exit_code) {
    return claim_unavailable_role(argc, argv, {"--remote-print-helper", "--remote-terminal-helper"},
                                  "the remote print and terminal helper", exit_code);
}

bool handle_remote_printer_cli(int argc, char** argv, int& exit_code) {
    return claim_unavailable_role(
        argc, argv,
        {"--remote-printer-status", "--remote-printer-deploy-preflight",
         "--remote-printer-builtin-spool-preflight", "--remote-printer-pdf-handler-preflight",
         "--remote-printer-capture-preflight", "--install-remote-printer",
         "--uninstall-remote-printer", "--remote-printer-jobs-status"},
        "the remote printer tool", exit_code);
}

bool handle_product_feature_cli(int argc, char** argv, int& exit_code) {
    if (claim_unavailable_role(
            argc, argv,
            {"--remote-terminal-service-preflight", "--product-feature-permissions-status"},
            "the product feature tool", exit_code)) {
        return true;
    }
    if (!has_argument(argc, argv, "--approve-product-feature-session") &&
        !has_argument(argc, argv, "--revoke-product-feature-session") &&
        !has_argument(argc, argv, "--reject-product-feature-session")) {
        return false;
    }
    const std::uint64_t session_id = argument_u64(argc, argv, "--session-id", 0);
    if (session_id == 0 || session_id > 0xFFFFFFFFULL) {
        print_line(
            "TOLM_PRODUCT_FEATURE_PERMISSION ok=0 error=\"--session-id must be a non-zero "
            "uint32\"");
        exit_code = 2;
        return true;
    }
    exit_code = platform::report_not_available("the product feature tool");
    return true;
}

bool handle_stream_session_cli(int argc, char** argv, int& exit_code) {
    if (!has_argument(argc, argv, "--stream-session")) return false;
    exit_code = run_stream_session(argc, argv);
    return true;
}

bool handle_two_process_session_cli(int argc, char** argv, int& exit_code) {
    if (!has_argument(argc, argv, "--two-process-host")) return false;
    exit_code = run_two_process_host(argc, argv);
    return true;
}

}  // namespace tolm::app
