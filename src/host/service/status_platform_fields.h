#pragma once

#include <string>

#include "app/settings/records/host_status.h"

namespace tolm::host {

// The platform's own fields of the host status line, each appended complete
// (" | key=...") at its fixed point. This platform has no NVIDIA driver
// preferences, desktop duplication or Windows display configuration to
// report, so all of them append nothing here.
void append_platform_host_encoder_probe_status(std::string& out, const HostStatus& status);
void append_platform_host_encoder_hdr_status(std::string& out, const HostStatus& status);
void append_platform_host_display_mode_status(std::string& out, const HostStatus& status);
void append_platform_host_capture_status(std::string& out, const HostStatus& status);
void append_platform_host_audio_status(std::string& out, const HostStatus& status);
void append_platform_host_virtual_display_packet_status(std::string& out, const HostStatus& status);
void append_platform_host_display_restore_status(std::string& out, const HostStatus& status);

}  // namespace tolm::host
