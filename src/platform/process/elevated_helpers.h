#pragma once

#include <string_view>

namespace tolm::platform {

// Elevated helper roles started by the interface. Both need administrator
// rights (exit 5 without them).

// Installs the optional driver "gamepad", "printer" or "tablet" (87 for any
// other name); 2 when the installation fails.
int run_optional_driver_install_helper(std::string_view driver);

// Turns off fast start-up and enables wake on magic packet; 1 on failure.
int run_wake_on_lan_fix_helper();

}  // namespace tolm::platform
