#include "host/encode/encoder_capabilities.h"

#include <algorithm>
#include <cctype>
#include <mutex>

namespace tolm::integration {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool is_media_foundation(std::string_view backend) {
    return lower(backend) == "mediafoundation";
}

}  // namespace

HardwareMediaProbe hardware_media_probe() {
    static std::once_flag once;
    static HardwareMediaProbe cached;
    // This build has no hardware H.264 encoder or decoder to open, so the one
    // probe answers "unsupported" for both.
    std::call_once(once, [] { cached = HardwareMediaProbe{0, 0}; });
    return cached;
}

std::vector<std::string> host_encoder_backends() {
    return {"auto", "nvenc", "qsv", "amf", "mediafoundation"};
}

std::string host_encoder_capability_backend(std::string_view backend) {
    const auto name = lower(backend);
    if (name == "nvenc" || name == "nvidia") return "nvenc";
    if (name == "qsv" || name == "intel" || name == "quicksync") return "qsv";
    if (name == "amf" || name == "amd") return "amf";
    if (name == "mf" || name == "mediafoundation" || name == "qualcomm" || name == "qcom")
        return "mediafoundation";
    return {};
}

bool host_media_capability_hardware_encode(std::string_view) {
    return true;
}

bool host_media_capability_yuv444(std::string_view backend, bool requested) {
    return requested && !is_media_foundation(backend);
}

bool host_media_capability_ten_bit(std::string_view backend, bool requested) {
    return requested && !is_media_foundation(backend);
}

}  // namespace tolm::integration
