#pragma once

#include <string>
#include <string_view>

namespace tolm {
class App;
}

namespace tolm::app {

// Prepares the crypto library; false when it could not be initialised.
bool initialize_runtime_crypto();

// One executable plays every role, so all three give the running executable.
bool current_executable_path(std::string& path, std::string& error);
bool helper_process_executable_path(std::string& path, std::string& error);
bool main_executable_path(std::string& path, std::string& error);

bool debug_console_available();
std::string debug_console_hint();
bool open_debug_console(std::string& error);

bool open_external_url(std::string_view url, std::string& error);

void register_app_activation_observer(App& app);
void clear_app_activation_observer();

// The text after the last '/' or '\' of a path, ASCII letters lowered.
std::string executable_file_name_lowered(std::string_view path);

// Whether a lowered executable file name is the room viewer's.
bool is_room_viewer_executable_name(std::string_view lowered_name);

}  // namespace tolm::app
