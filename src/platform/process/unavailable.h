#pragma once

#include <string_view>

namespace tolm::platform {

// Exit code of a role or tool that this build does not provide.
inline constexpr int kNotAvailableExitCode = 2;

// Says on standard error that `what` is not available in this build and
// returns kNotAvailableExitCode.
int report_not_available(std::string_view what);

}  // namespace tolm::platform
