#pragma once

// The one JSON shape in which hosts and clients describe their video codecs,
// coder back-ends and picture features to the backend, and the codec names the
// backend knows.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "host/encode/encoder_capabilities.h"

namespace tolm::integration {

struct MediaCapabilities {
    std::string role;
    std::string requested_codec;
    std::string preferred_codec;
    std::vector<std::string> supported_video_codecs;
    std::vector<std::string> codec_aliases;
    std::vector<std::string> encoder_backends;
    std::vector<std::string> decoder_backends;
    std::vector<std::string> renderer_backends;
    std::vector<std::string> renderer_capability_tags;
    bool hardware_encode = false;
    bool hardware_decode = false;
    bool h264_encode = false;
    bool h264_decode = false;
    bool hevc_encode = false;
    bool hevc_decode = false;
    bool yuv444 = false;
    bool ten_bit = false;
    bool low_latency = false;
};

// TOLM_ENABLE_AV1_STREAMING set, not empty and not exactly "0".
bool av1_streaming_enabled();

// "h264", "hevc", or "av1" while TOLM_ENABLE_AV1_STREAMING is on; every other
// name becomes "hevc".
std::string canonical_stream_codec(std::string_view codec);
std::vector<std::string> supported_stream_video_codecs();
std::vector<std::string> codec_aliases_for_backend(std::string_view codec);
std::string primary_codec_alias_for_backend(std::string_view codec);

MediaCapabilities host_media_capabilities(std::string_view requested_codec,
                                          std::string_view encoder_backend, bool yuv444_requested,
                                          bool ten_bit_requested);

nlohmann::json media_capabilities_to_json(const MediaCapabilities& capabilities);

// Sets (replaces) target["hardwareProbe"].
void write_hardware_media_probe(nlohmann::json& target, const HardwareMediaProbe& probe);

// At most two global unicast IPv6 "host" candidates for the transport's port:
// the bind address alone when one is set, else the machine's global addresses.
nlohmann::json local_ipv6_candidates(std::string_view bind_address, std::uint16_t port);
// The same over a given list of machine addresses.
nlohmann::json local_ipv6_candidates_from(std::string_view bind_address, std::uint16_t port,
                                          const std::vector<std::string>& machine_addresses);

}  // namespace tolm::integration
