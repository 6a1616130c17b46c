#pragma once

#include <string_view>

namespace tolm::app {

// Claims "--terminal-popup" and runs the terminal popup process.
bool handle_terminal_popup_cli(int argc, char** argv, int& exit_code, std::string_view text);

}  // namespace tolm::app
