#pragma once

// The primary video encoder as the host service sees it. The encoder back
// ends fill the factory; until one does, there is no encoder.

#include <cstdint>
#include <memory>
#include <string>

#include "host/factory_seam.h"

namespace tolm::host {

struct HostStatus;

struct VideoEncoderStats {
    std::uint64_t frames_encoded = 0;
    std::uint64_t bytes_encoded = 0;
    std::uint64_t key_frames = 0;
    std::uint32_t bitrate_kbps = 0;
    std::uint16_t fps = 0;
};

class VideoEncoder {
  public:
    virtual ~VideoEncoder() = default;
    virtual std::string backend_name() const = 0;
    virtual VideoEncoderStats stats() const = 0;
    // An error text containing "action=rebuild-pipeline" asks for a new encoder.
    virtual bool reconfigure_bitrate(std::uint32_t kbps, std::string& error) = 0;
    virtual bool reconfigure_fps(std::uint16_t fps, std::string& error) = 0;
    virtual bool request_idr(std::string& error) = 0;
    virtual void stop() = 0;
};

using VideoEncoderFactory = FactorySeam<VideoEncoder>;

VideoEncoderFactory& video_encoder_factory();

// Creates (does not start) the platform video encoder; none without one.
std::unique_ptr<VideoEncoder> create_platform_video_encoder();

// Copies the encoder figures the status keeps (its per-label figures).
void copy_host_encoder_stats(HostStatus& status, const VideoEncoderStats& stats);

}  // namespace tolm::host
