#include "platform/process/unavailable.h"

#include <cstdio>
#include <string>

namespace tolm::platform {

int report_not_available(std::string_view what) {
    const std::string line = "Pellaro: " + std::string(what) + " is not available in this build.\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return kNotAvailableExitCode;
}

}  // namespace tolm::platform
