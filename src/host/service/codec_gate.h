#pragma once

#include <filesystem>
#include <string>

namespace tolm {

// The video codecs a stream may use: "h264" and "hevc" always, "av1" only
// while TOLM_ENABLE_AV1_STREAMING holds a value other than empty or "0".
// On success `codec` becomes the canonical name and `error` is cleared; on
// refusal `codec` is left as the caller wrote it and `error` says why. Shared
// by the host's start and encoder plan and by the client's session start.
bool normalize_supported_stream_video_codec(std::string& codec, std::string& error);

// The path as UTF-8 text, unchanged otherwise.
std::string path_utf8(const std::filesystem::path& path);

}  // namespace tolm
