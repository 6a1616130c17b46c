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
    // The encoders' figures reach the status with the media pipeline, which
    // owns their labels; an encoder that is only prepared has none to copy.
    (void)status;
    (void)stats;
}

}  // namespace tolm::host
