// The process entry: prepares the process, picks the role from the command
// line and the executable's name, and hands the arguments to the first
// command handler that claims them; otherwise the process becomes the interface.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/commands/command_handlers.h"
#include "app/roles/process_roles.h"
#include "app/runtime/command_line.h"
#include "app/runtime/process_entry.h"
#include "app/runtime/ui_entry.h"
#include "base/debug_mode/debug_mode.h"
#include "base/runtime_timer/runtime_ui_apartment.h"
#include "client/room_identity.h"
#include "files/file_transfer_popup_cli.h"
#include "integration/sentry_runtime.h"
#include "integration/windows_service.h"
#include "mcp/mcp_cli.h"
#include "platform/process/elevated_helpers.h"
#include "platform/process/library_search.h"
#include "platform/process/utf8_arguments.h"
#include "terminal/terminal_popup_cli.h"

namespace {

constexpr int kUsageError = 64;
constexpr int kEmptyControllerIdentity = 66;
constexpr int kStartupFailure = 70;
constexpr int kServiceStateDirFailure = 72;
constexpr int kUiApartmentFailure = 1;

void write_stderr(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// The argument count and a null-terminated pointer array over owned strings,
// valid as long as this object lives.
class ArgumentVector {
  public:
    explicit ArgumentVector(std::vector<std::string> strings) : strings_(std::move(strings)) {
        pointers_.reserve(strings_.size() + 1);
        for (std::string& s : strings_) pointers_.push_back(s.data());
        pointers_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(strings_.size()); }
    char** argv() { return pointers_.data(); }

  private:
    std::vector<std::string> strings_;
    std::vector<char*> pointers_;
};

int run_room_viewer(int argc, char** argv) {
    if (argc < 2) return kUsageError;
    const std::string_view option = argv[1];
    if (option == "--terminal-popup") {
        int exit_code = kUsageError;
        return tolm::app::handle_terminal_popup_cli(argc, argv, exit_code, "") ? exit_code
                                                                               : kUsageError;
    }
    if (option == "--room-v2-stream-session") {
        tolm::app::RuntimeDebugLogging debug_logging;
        return tolm::app::run_stream_session(argc, argv);
    }
    if (option == "--room-v2-controller-identity" && argc == 2) {
        const std::string identity = tolm::client::room_v2_controller_identity_json();
        if (identity.empty()) return kEmptyControllerIdentity;
        std::fwrite(identity.data(), 1, identity.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
        return 0;
    }
    return kUsageError;
}

int run_elevated_helper(int argc, char** argv) {
    const std::string_view request = argv[2];
    if (request == "optional-driver" && argc == 5 && std::string_view(argv[3]) == "--driver") {
        return tolm::platform::run_optional_driver_install_helper(argv[4]);
    }
    if (request == "wake-on-lan" && argc == 3) {
        return tolm::platform::run_wake_on_lan_fix_helper();
    }
    return kUsageError;
}

using Handler = bool (*)(int, char**, int&);

bool terminal_popup_handler(int argc, char** argv, int& exit_code) {
    return tolm::app::handle_terminal_popup_cli(argc, argv, exit_code, "");
}

// Roles that run before error reporting starts.
constexpr Handler kEarlyHandlers[] = {
    tolm::app::handle_file_transfer_popup_cli,
    terminal_popup_handler,
    tolm::app::handle_remote_terminal_helper_cli,
    tolm::app::handle_mcp_server_cli,
    tolm::app::handle_mcp_bridge_cli,
};

// Roles that run with error reporting.
constexpr Handler kReportedHandlers[] = {
    tolm::app::handle_app_status_cli,
    tolm::integration::handle_windows_service_cli,
    tolm::app::handle_remote_printer_cli,
    tolm::app::handle_product_feature_cli,
    tolm::app::handle_app_info_cli,
    tolm::app::handle_security_cli,
    tolm::app::handle_host_certificate_rotation_cli,
    tolm::app::handle_network_diagnostics_cli,
    tolm::app::handle_windows_input_helper_cli,
    tolm::app::handle_stream_session_cli,
    tolm::app::handle_two_process_session_cli,
};

template <std::size_t N>
std::optional<int> offer(const Handler (&handlers)[N], int argc, char** argv) {
    for (Handler handler : handlers) {
        int exit_code = 0;
        if (handler(argc, argv, exit_code)) return exit_code;
    }
    return std::nullopt;
}

}  // namespace

int main() {
    if (!tolm::app::initialize_runtime_crypto()) {
        write_stderr("Unable to initialize cryptography\n");
        return kStartupFailure;
    }

    std::vector<std::string> utf8_arguments;
    if (!tolm::platform::windows_utf8_arguments(utf8_arguments)) {
        write_stderr("Unable to decode Windows command line as UTF-8\n");
        return kStartupFailure;
    }
    ArgumentVector arguments(std::move(utf8_arguments));
    const int argc = arguments.argc();
    char** argv = arguments.argv();

    tolm::platform::configure_windows_native_library_search();

    std::string executable_path;
    std::string path_error;
    if (!tolm::app::current_executable_path(executable_path, path_error) && argc >= 1) {
        executable_path = argv[0];
    }
    const std::string executable_name = tolm::app::executable_file_name_lowered(executable_path);
    if (tolm::app::is_room_viewer_executable_name(executable_name)) {
        return run_room_viewer(argc, argv);
    }

    if (!tolm::integration::prepare_windows_service_state_dir(argc, argv)) {
        write_stderr("Unable to select Windows service state directory\n");
        return kServiceStateDirFailure;
    }

    if (argc >= 3 && std::string_view(argv[1]) == "--elevated-helper") {
        return run_elevated_helper(argc, argv);
    }

    tolm::app::RuntimeDebugLogging debug_logging;

    if (tolm::app::is_developer_only_command(argc, argv)) {
        write_stderr("This command requires a developer testing build (BUILD_TESTING=ON).\n");
        return kUsageError;
    }

    if (auto exit_code = offer(kEarlyHandlers, argc, argv)) return *exit_code;

    tolm::integration::SentryRuntime error_reporting(argc, argv);

    if (auto exit_code = offer(kReportedHandlers, argc, argv)) return *exit_code;
    if (tolm::app::route_oauth_deep_link(argc, argv)) return 0;
    const tolm::app::DesktopActivation activation =
        tolm::app::activate_existing_desktop_instance(argc, argv);
    if (activation.activated) return 0;

    tolm::app::RuntimeUiApartment ui_apartment;
    if (!ui_apartment.initialized()) {
        write_stderr("ToLM UI apartment initialization failed: " + ui_apartment.error() + "\n");
        return kUiApartmentFailure;
    }

    tolm::App app(false, std::string(), false);
    int exit_code = 0;
    if (tolm::app::ui::handle_flutter_gui_bridge_cli(argc, argv, app, exit_code)) {
        return exit_code;
    }
    exit_code = 0;
    if (tolm::app::handle_startup_session_cli(argc, argv, app, exit_code)) return exit_code;
    return tolm::app::ui::run_slint_gui(app, activation.start_in_tray);
}
