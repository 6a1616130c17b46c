#include "app/runtime/unavailable_role.h"

#include "app/runtime/command_line.h"
#include "platform/process/unavailable.h"

namespace tolm::app {

bool claim_unavailable_role(int argc, char** argv, std::initializer_list<std::string_view> triggers,
                            std::string_view role, int& exit_code) {
    for (std::string_view trigger : triggers) {
        if (has_argument(argc, argv, trigger)) {
            exit_code = platform::report_not_available(role);
            return true;
        }
    }
    return false;
}

}  // namespace tolm::app
