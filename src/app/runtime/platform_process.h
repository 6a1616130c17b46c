#pragma once

#include <string>
#include <string_view>

namespace tolm {
class App;
}

namespace tolm::app {

// Process facilities as the operating system provides them.

bool platform_current_executable_path(std::string& path, std::string& error);

bool platform_debug_console_available();
std::string platform_debug_console_hint();
bool platform_open_debug_console(std::string& error);

bool platform_open_external_url(std::string_view url, std::string& error);

void platform_register_app_activation_observer(App& app);
void platform_clear_app_activation_observer();

}  // namespace tolm::app
