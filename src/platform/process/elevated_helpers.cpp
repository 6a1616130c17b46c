#include "platform/process/elevated_helpers.h"

#include <unistd.h>

#include "platform/process/unavailable.h"

namespace tolm::platform {
namespace {

constexpr int kNotElevated = 5;
constexpr int kBadDriverName = 87;

bool process_is_elevated() {
    return ::geteuid() == 0;
}

}  // namespace

int run_optional_driver_install_helper(std::string_view driver) {
    if (!process_is_elevated()) return kNotElevated;
    if (driver != "gamepad" && driver != "printer" && driver != "tablet") return kBadDriverName;
    // Linux has no such driver packages; the install fails as a whole.
    report_not_available("installing optional drivers");
    return 2;
}

int run_wake_on_lan_fix_helper() {
    if (!process_is_elevated()) return kNotElevated;
    report_not_available("the Wake-on-LAN system fix");
    return 1;
}

}  // namespace tolm::platform
