#include "host/service/platform_failure_states.h"

namespace tolm::host {

std::string platform_host_capture_permission_state_from_lower_error(std::string_view) {
    return {};
}

std::string platform_host_audio_permission_state_from_lower_error(std::string_view) {
    return {};
}

std::string platform_host_input_permission_state_from_lower_error(std::string_view) {
    return {};
}

bool platform_host_capture_failure_recoverable_from_lower_error(std::string_view,
                                                                std::string_view) {
    return false;
}

bool platform_host_audio_failure_recoverable_from_lower_error(std::string_view lower,
                                                              std::string_view) {
    for (std::string_view phrase :
         {"audio endpoint changed", "reinitialize wasapi", "getnextpacketsize failed"})
        if (lower.find(phrase) != std::string_view::npos) return true;
    return false;
}

bool platform_host_input_failure_recoverable_from_lower_error(std::string_view, std::string_view) {
    return false;
}

}  // namespace tolm::host
