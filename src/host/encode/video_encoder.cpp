#include "host/encode/video_encoder.h"

#include "app/settings/records/host_status.h"

namespace tolm::host {

VideoEncoderFactory& video_encoder_factory() {
    static VideoEncoderFactory seam;
    return seam;
}

std::unique_ptr<VideoEncoder> create_platform_video_encoder() {
    return video_encoder_factory().create();
}

void copy_host_encoder_stats(HostStatus& status, const VideoEncoderStats& stats) {
    // The record keeps encoder figures by their status label.
    auto& figures = status.diagnostics.figures;
    figures["encodedFrames"] = {stats.frames_encoded};
    figures["encoderBitrateKbps"] = {stats.bitrate_kbps};
}

}  // namespace tolm::host
