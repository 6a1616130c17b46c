#pragma once

// Control of the virtual display driver as the host service uses it. No
// driver exists on this platform yet: the keep-alive worker reports it
// missing, and nothing it answers makes the host depend on it.

#include <cstdint>
#include <string>

#include "transport/trust/trust_store.h"

namespace tolm::host {

struct HostStatus;

class VddKeepaliveWorker {
  public:
    // Opens the driver's control interface; false with a reason.
    bool ensure_keepalive(std::string& error);
    bool reclaim_orphaned_displays(std::string& error);
    bool supports_incremental_monitors() const { return false; }
    // 0 unknown, 1 no physical monitor, 2 a physical monitor is present.
    std::uint8_t physical_monitor_presence() const { return 0; }
    void stop();
    bool running() const { return running_; }

    static bool virtual_display_active() { return false; }
    static bool wait_for_virtual_display_ready(std::uint32_t timeout_ms, std::string& error);

  private:
    bool running_ = false;
};

// Whether the virtual display driver is not installed.
bool pellarovdd_driver_missing();

// The platform's part of the offline status reset (nothing of its own here).
void clear_platform_host_offline_runtime_status(HostStatus& status);

// Makes sure the host certificate and key exist at the paths, creating them
// for the host name when needed; false with a reason.
bool ensure_platform_host_certificate_bundle(const TolmHostCertificatePaths& paths,
                                             const std::string& host_name, std::string& error);

}  // namespace tolm::host
