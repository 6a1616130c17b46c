#include "host/display_config/virtual_display_control.h"

#include "integration/cert_bundle/certificate_bundle.h"

namespace tolm::host {
namespace {
constexpr const char* kDriverMissing = "virtual display driver is not installed";
}  // namespace

bool VddKeepaliveWorker::ensure_keepalive(std::string& error) {
    error = kDriverMissing;
    return false;
}

bool VddKeepaliveWorker::reclaim_orphaned_displays(std::string& error) {
    error = kDriverMissing;
    return false;
}

void VddKeepaliveWorker::stop() {
    running_ = false;
}

bool VddKeepaliveWorker::wait_for_virtual_display_ready(std::uint32_t, std::string& error) {
    error = kDriverMissing;
    return false;
}

bool pellarovdd_driver_missing() {
    return true;
}

void clear_platform_host_offline_runtime_status(HostStatus&) {}

bool ensure_platform_host_certificate_bundle(const TolmHostCertificatePaths& paths,
                                             const std::string& host_name, std::string& error) {
    return platform::ensure_windows_self_signed_certificate_bundle(paths, host_name, error);
}

}  // namespace tolm::host
