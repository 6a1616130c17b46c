#include "host/backend/media_capabilities.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "app/settings/records/client_config.h"
#include "host/backend/route_candidates.h"
#include "integration/transport_policy/transport_policy.h"

namespace tolm::integration {
namespace {

constexpr std::size_t kMaxIpv6Candidates = 2;

}  // namespace

// Read at every call so a changed environment takes effect at once.
bool av1_streaming_enabled() {
    const char* value = std::getenv("TOLM_ENABLE_AV1_STREAMING");
    return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

std::string canonical_stream_codec(std::string_view codec) {
    const auto name = normalize_video_codec_name(std::string(codec));
    if (name == "h264" || name == "hevc") return name;
    if (name == "av1" && av1_streaming_enabled()) return name;
    return "hevc";
}

std::vector<std::string> supported_stream_video_codecs() {
    std::vector<std::string> codecs{"hevc", "h264"};
    if (av1_streaming_enabled()) codecs.emplace_back("av1");
    return codecs;
}

std::vector<std::string> codec_aliases_for_backend(std::string_view codec) {
    const auto canonical = canonical_stream_codec(codec);
    if (canonical == "h264") return {"avc"};
    if (canonical == "av1") return {"av1"};
    return {"h265"};
}

std::string primary_codec_alias_for_backend(std::string_view codec) {
    return codec_aliases_for_backend(codec).front();
}

MediaCapabilities host_media_capabilities(std::string_view requested_codec,
                                          std::string_view encoder_backend, bool yuv444_requested,
                                          bool ten_bit_requested) {
    MediaCapabilities caps;
    caps.role = "host";
    caps.preferred_codec = "hevc";
    caps.low_latency = true;
    caps.requested_codec = canonical_stream_codec(requested_codec);
    caps.supported_video_codecs = supported_stream_video_codecs();
    caps.codec_aliases = codec_aliases_for_backend(caps.requested_codec);
    caps.encoder_backends = host_encoder_backends();
    const auto capability_backend = host_encoder_capability_backend(encoder_backend);
    if (!capability_backend.empty() &&
        std::find(caps.encoder_backends.begin(), caps.encoder_backends.end(), capability_backend) ==
            caps.encoder_backends.end()) {
        caps.encoder_backends.push_back(capability_backend);
    }
    caps.hardware_encode = host_media_capability_hardware_encode(encoder_backend);
    caps.h264_encode = true;
    caps.hevc_encode = true;
    caps.yuv444 = host_media_capability_yuv444(encoder_backend, yuv444_requested);
    caps.ten_bit = host_media_capability_ten_bit(encoder_backend, ten_bit_requested);
    return caps;
}

nlohmann::json media_capabilities_to_json(const MediaCapabilities& c) {
    return nlohmann::json{
        {"role", c.role},
        {"requestedCodec", c.requested_codec},
        {"preferredCodec", c.preferred_codec},
        {"codecAliases", c.codec_aliases},
        {"supportedVideoCodecs", c.supported_video_codecs},
        {"videoCodecs", c.supported_video_codecs},
        {"encoderBackends", c.encoder_backends},
        {"decoderBackends", c.decoder_backends},
        {"rendererBackends", c.renderer_backends},
        {"rendererCapabilityTags", c.renderer_capability_tags},
        {"hardwareEncode", c.hardware_encode},
        {"hardwareDecode", c.hardware_decode},
        {"h264Encode", c.h264_encode},
        {"h264Decode", c.h264_decode},
        {"hevcEncode", c.hevc_encode},
        {"hevcDecode", c.hevc_decode},
        {"lowLatency", c.low_latency},
        {"yuv444", c.yuv444},
        {"tenBit", c.ten_bit},
    };
}

void write_hardware_media_probe(nlohmann::json& target, const HardwareMediaProbe& probe) {
    const auto state = [](std::int32_t value) -> nlohmann::json {
        if (value < 0) return nullptr;
        return value == 1;
    };
    target["hardwareProbe"] = nlohmann::json{{"h264Encode", state(probe.h264_encode)},
                                             {"h264Decode", state(probe.h264_decode)},
                                             {"source", "startup-initialization"}};
}

nlohmann::json local_ipv6_candidates_from(std::string_view bind_address, std::uint16_t port,
                                          const std::vector<std::string>& machine_addresses) {
    auto out = nlohmann::json::array();
    if (port == 0) return out;
    std::vector<std::string> texts;
    if (!bind_address.empty() && bind_address != "::" && bind_address != "0.0.0.0") {
        texts.emplace_back(bind_address);
    } else {
        texts = machine_addresses;
    }
    for (const auto& text : texts) {
        if (out.size() >= kMaxIpv6Candidates) break;
        TolmBudEndpoint endpoint{};
        if (!global_ipv6_candidate(text, port, endpoint)) continue;
        out.push_back({{"type", "host"}, {"protocol", "udp"}, {"address", text}, {"port", port}});
    }
    return out;
}

nlohmann::json local_ipv6_candidates(std::string_view bind_address, std::uint16_t port) {
    const bool bound = !bind_address.empty() && bind_address != "::" && bind_address != "0.0.0.0";
    return local_ipv6_candidates_from(
        bind_address, port,
        bound ? std::vector<std::string>{} : platform_local_global_ipv6_addresses());
}

}  // namespace tolm::integration
