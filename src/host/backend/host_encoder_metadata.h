#pragma once

// The encoder facts a host reports to the backend, derived from the settings'
// encoder back-end plan: the planned back-end, its encoder names for the
// requested codec and its capability flags.

#include <string>
#include <string_view>
#include <vector>

#include "app/settings/records/host_config.h"

namespace tolm::host {

struct HostEncoderMetadataPlan {
    bool unsupported = true;
    std::string backend = "unsupported";
    std::vector<std::string> candidates;  // encoder names, e.g. "hevc_nvenc"
    bool supports_h264 = false;
    bool supports_hevc = false;
    bool supports_av1 = false;
    bool av1_streaming = false;
    bool av1_hardware = false;
    bool supports_yuv444 = false;
    bool supports_ten_bit = false;
    bool hevc_main10_hardware = false;
    bool supports_hdr = false;
    bool reference_frame_invalidation = false;
    bool async_teardown = false;
    bool active_display_probe = false;
};

// The plan for `backend` (the configuration's encoder back-end when empty)
// and the configuration's stream codec.
HostEncoderMetadataPlan host_encoder_metadata_plan(const HostConfig& config,
                                                   std::string_view backend);

// True when a candidate encoder name contains `text`; never for an
// unsupported plan, an empty plan or an empty text.
bool encoder_plan_has_candidate(const HostEncoderMetadataPlan& plan, const char* text);

std::vector<std::string> host_encoder_backend_capability_tags(const HostEncoderMetadataPlan& plan);

}  // namespace tolm::host
