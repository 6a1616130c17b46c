#include "terminal/terminal_popup_cli.h"

#include "app/runtime/unavailable_role.h"

namespace tolm::app {

bool handle_terminal_popup_cli(int argc, char** argv, int& exit_code, std::string_view) {
    return claim_unavailable_role(argc, argv, {"--terminal-popup"}, "the terminal popup",
                                  exit_code);
}

}  // namespace tolm::app
