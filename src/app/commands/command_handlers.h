#pragma once

#include <string>

namespace tolm::client {
struct ClientStatus;
}

namespace tolm::app {

// Command handlers of the process entry. Each claims the arguments when its
// trigger option is present anywhere after argv[0], runs its command and sets
// the exit code.

// "--version", "--windows-ffmpeg-codec-probe", "--macos-permission-check", "--check-update".
bool handle_app_info_cli(int argc, char** argv, int& exit_code);

// "--client-captures-status", "--remote-printer-inbox-status", "--remote-terminal-audit-status".
bool handle_app_status_cli(int argc, char** argv, int& exit_code);

// The status commands: one machine-readable line each; they only read files.
int run_client_captures_status(int argc, char** argv);
int run_remote_printer_inbox_status(int argc, char** argv);
int run_remote_terminal_audit_status(int argc, char** argv);

// "--forget-host-trust" with a non-empty value, or "--reset-host-certificate".
bool handle_security_cli(int argc, char** argv, int& exit_code);

// "--rotate-host-cert".
bool handle_host_certificate_rotation_cli(int argc, char** argv, int& exit_code);

// "--print-route-summary".
bool handle_network_diagnostics_cli(int argc, char** argv, int& exit_code);

// One JSON line: the first seven members of the route summary, or all ten.
std::string route_summary_json(const client::ClientStatus& status, bool full);

// "--remote-print-helper" or "--remote-terminal-helper".
bool handle_remote_terminal_helper_cli(int argc, char** argv, int& exit_code);

// The remote-printer tools.
bool handle_remote_printer_cli(int argc, char** argv, int& exit_code);

// The product-feature permission tools.
bool handle_product_feature_cli(int argc, char** argv, int& exit_code);

// "--stream-session": the stream-session child.
bool handle_stream_session_cli(int argc, char** argv, int& exit_code);

// "--two-process-host": the host child.
bool handle_two_process_session_cli(int argc, char** argv, int& exit_code);

// Hands a deep link to an already running interface; true when it was taken.
bool route_oauth_deep_link(int argc, char** argv);

struct DesktopActivation {
    bool activated = false;      // a running interface was activated
    bool start_in_tray = false;  // "--start-in-tray", or a Windows service child
};

// Activates an already running interface instead of starting a second one.
DesktopActivation activate_existing_desktop_instance(int argc, char** argv);

}  // namespace tolm::app
