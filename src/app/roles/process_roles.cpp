#include "app/roles/process_roles.h"

#include "app/runtime/unavailable_role.h"
#include "platform/process/unavailable.h"

namespace tolm::app {

int run_stream_session(int, char**) {
    return platform::report_not_available("the stream session");
}

int run_two_process_host(int, char**) {
    return platform::report_not_available("the host child process");
}

bool handle_windows_input_helper_cli(int argc, char** argv, int& exit_code) {
    return claim_unavailable_role(argc, argv, {"--windows-input-helper"}, "the input helper",
                                  exit_code);
}

bool handle_startup_session_cli(int argc, char** argv, App&, int& exit_code) {
    return claim_unavailable_role(argc, argv, {"--host", "--client", "--headless"},
                                  "the command-line session", exit_code);
}

}  // namespace tolm::app
