#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tolm::host {

// The planned video encoder backends of a host. `kind` starts at the
// unsupported kind, which has no usable backend.
struct HostEncoderBackendPlan {
    static constexpr std::int32_t kUnsupportedKind = 8;

    std::int32_t kind = kUnsupportedKind;
    std::string backend;
    std::vector<std::string> candidates;  // in order of preference
    bool supports_h264 = false;
    bool supports_hevc = false;
    bool supports_av1 = false;
    bool av1_hardware = false;
    bool supports_yuv444 = false;
    bool supports_ten_bit = false;
    bool hevc_main10_hardware = false;
    bool supports_hdr = false;
    bool reference_frame_invalidation = false;
    bool async_teardown = false;
    bool active_display_probe = false;
};

}  // namespace tolm::host
