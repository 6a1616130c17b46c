#include "app/runtime/process_entry.h"

#include "app/runtime/platform_process.h"
#include "transport/crypto_init.h"

namespace tolm::app {

bool initialize_runtime_crypto() {
    return tolm_bud_crypto_initialize() == 0;
}

bool current_executable_path(std::string& path, std::string& error) {
    return platform_current_executable_path(path, error);
}

bool helper_process_executable_path(std::string& path, std::string& error) {
    return current_executable_path(path, error);
}

bool main_executable_path(std::string& path, std::string& error) {
    return current_executable_path(path, error);
}

bool debug_console_available() {
    return platform_debug_console_available();
}
std::string debug_console_hint() {
    return platform_debug_console_hint();
}
bool open_debug_console(std::string& error) {
    return platform_open_debug_console(error);
}

bool open_external_url(std::string_view url, std::string& error) {
    return platform_open_external_url(url, error);
}

void register_app_activation_observer(App& app) {
    platform_register_app_activation_observer(app);
}
void clear_app_activation_observer() {
    platform_clear_app_activation_observer();
}

std::string executable_file_name_lowered(std::string_view path) {
    const std::size_t separator = path.find_last_of("/\\");
    std::string name(separator == std::string_view::npos ? path : path.substr(separator + 1));
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return name;
}

bool is_room_viewer_executable_name(std::string_view lowered_name) {
    // Linux executables carry no ".exe", so the bare name counts too.
    return lowered_name == "pellaroroomviewer.exe" || lowered_name == "pellaroroomviewer";
}

}  // namespace tolm::app
