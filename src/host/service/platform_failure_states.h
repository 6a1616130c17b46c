#pragma once

#include <string>
#include <string_view>

namespace tolm::host {

// What the platform adds to the failure classifiers; each takes the error
// text already lowered. An empty state means the platform has nothing to say.
std::string platform_host_capture_permission_state_from_lower_error(std::string_view lower);
std::string platform_host_audio_permission_state_from_lower_error(std::string_view lower);
std::string platform_host_input_permission_state_from_lower_error(std::string_view lower);

bool platform_host_capture_failure_recoverable_from_lower_error(std::string_view lower,
                                                                std::string_view state);
// True for the audio endpoint changes the audio back end recovers from by
// opening its stream again.
bool platform_host_audio_failure_recoverable_from_lower_error(std::string_view lower,
                                                              std::string_view state);
bool platform_host_input_failure_recoverable_from_lower_error(std::string_view lower,
                                                              std::string_view state);

}  // namespace tolm::host
