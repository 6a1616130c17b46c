#include "host/service/status_platform_fields.h"

namespace tolm::host {

void append_platform_host_encoder_probe_status(std::string&, const HostStatus&) {}
void append_platform_host_encoder_hdr_status(std::string&, const HostStatus&) {}
void append_platform_host_display_mode_status(std::string&, const HostStatus&) {}
void append_platform_host_capture_status(std::string&, const HostStatus&) {}
void append_platform_host_audio_status(std::string&, const HostStatus&) {}
void append_platform_host_virtual_display_packet_status(std::string&, const HostStatus&) {}
void append_platform_host_display_restore_status(std::string&, const HostStatus&) {}

}  // namespace tolm::host
