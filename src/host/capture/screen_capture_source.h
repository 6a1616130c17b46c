#pragma once

// The primary capture source as the host service sees it. The platform
// capture back ends fill the factory; until one does, there is no source and
// the host runs without video.

#include <memory>
#include <string>
#include <vector>

#include "app/settings/records/host_config.h"
#include "host/capture/host_display_snapshot.h"
#include "host/factory_seam.h"

namespace tolm::host {

class VddKeepaliveWorker;

class ScreenCaptureSource {
  public:
    virtual ~ScreenCaptureSource() = default;
    virtual std::string backend_name() const = 0;
    // Gives the source the virtual display keep-alive worker (not owned).
    virtual void set_vdd_keepalive_worker(VddKeepaliveWorker* worker) { (void)worker; }
    // Describes the display being captured; false with a reason.
    virtual bool display_snapshot(HostDisplaySnapshot& snapshot, std::string& error) = 0;
    // Lists the displays the source can see; false with a reason (may stay empty).
    virtual bool enumerate_displays(std::vector<HostDisplaySnapshot>& displays,
                                    std::string& error) = 0;
    // True when the captured virtual display has no frame producer.
    virtual bool virtual_display_producer_unavailable() const { return false; }
    virtual void stop() = 0;
};

using ScreenCaptureSourceFactory = FactorySeam<ScreenCaptureSource, const HostConfig&>;

// The seam that create_platform_screen_capture_source asks.
ScreenCaptureSourceFactory& screen_capture_source_factory();

// Creates (does not start) the platform capture source; none without one.
std::unique_ptr<ScreenCaptureSource> create_platform_screen_capture_source(
    const HostConfig& config);

}  // namespace tolm::host
