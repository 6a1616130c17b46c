#include "host/service/codec_gate.h"

#include <cstdlib>
#include <string_view>

#include "app/settings/records/client_config.h"

namespace tolm {
namespace {

bool av1_streaming_enabled() {
    const char* value = std::getenv("TOLM_ENABLE_AV1_STREAMING");
    if (value == nullptr) return false;
    const std::string_view text(value);
    return !text.empty() && text != "0";
}

}  // namespace

bool normalize_supported_stream_video_codec(std::string& codec, std::string& error) {
    const std::string canonical = normalize_video_codec_name(codec);
    if (canonical == "av1") {
        if (!av1_streaming_enabled()) {
            error =
                "AV1 hardware streaming is not active yet; set TOLM_ENABLE_AV1_STREAMING=1 to "
                "opt in";
            return false;
        }
    } else if (canonical != "h264" && canonical != "hevc") {
        // The caller's own spelling, so the message names what was configured.
        error = "unsupported video codec: " + codec;
        return false;
    }
    codec = canonical;
    error.clear();
    return true;
}

std::string path_utf8(const std::filesystem::path& path) {
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace tolm
