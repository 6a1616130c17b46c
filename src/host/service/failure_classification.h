#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/settings/records/host_status.h"

namespace tolm::host {

// The capture, audio and input back ends report failures as free text. These
// turn such a text into the small vocabulary the host status carries and the
// recovery paths act on. Any text is accepted, the empty one included; key
// words match in any ASCII letter case.

// The token after "portalStage=" (letter case kept as written), or "none".
std::string host_capture_portal_stage_from_error(std::string_view error);

// The token after "permission=", else "permission-denied" for a denial, else
// the platform's state, else "unknown".
std::string host_capture_permission_state_from_error(std::string_view error);
bool host_capture_failure_recoverable_from_error(std::string_view error);

// As for capture; a denial reads "audio-permission-required" and a text that
// mentions audio without a known phrase reads "audio-unavailable".
std::string host_audio_permission_state_from_error(std::string_view error);
bool host_audio_failure_recoverable_from_error(std::string_view error);

// The token after "permission=", else the platform's state, else "unknown".
std::string host_input_permission_state_from_error(std::string_view error);
bool host_input_failure_recoverable_from_error(std::string_view error);

// Counts one accepted input packet by its type word into the host-wide input
// figures ("inputKbd=", "inputMouseP=", "inputCtl=") and, for a client of 1
// to 8, into that client's slot. The caller holds what keeps the status
// consistent (the control loop or the input path).
void record_host_input_signal(HostStatus& status, std::uint32_t packet_type, std::uint32_t client);

}  // namespace tolm::host
