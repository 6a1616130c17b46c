#pragma once

// What the host's encoder side tells the backend about itself: back-end names,
// their capability names and the cached hardware probe.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolm::integration {

// Each state: negative = no result, 0 = unsupported, 1 = supported.
struct HardwareMediaProbe {
    std::int32_t h264_encode = -1;
    std::int32_t h264_decode = -1;
};

// Probed once per process, then answered from the cache.
HardwareMediaProbe hardware_media_probe();

std::vector<std::string> host_encoder_backends();

// "" for automatic and unknown names; otherwise "nvenc", "qsv", "amf" or
// "mediafoundation".
std::string host_encoder_capability_backend(std::string_view backend);

bool host_media_capability_hardware_encode(std::string_view backend);
bool host_media_capability_yuv444(std::string_view backend, bool requested);
bool host_media_capability_ten_bit(std::string_view backend, bool requested);

}  // namespace tolm::integration
