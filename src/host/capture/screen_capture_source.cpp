#include "host/capture/screen_capture_source.h"

namespace tolm::host {

ScreenCaptureSourceFactory& screen_capture_source_factory() {
    static ScreenCaptureSourceFactory seam;
    return seam;
}

std::unique_ptr<ScreenCaptureSource> create_platform_screen_capture_source(
    const HostConfig& config) {
    return screen_capture_source_factory().create(config);
}

}  // namespace tolm::host
