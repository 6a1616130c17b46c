#include "host/service/upnp_upkeep.h"

#include <cstdio>
#include <utility>

#include "base/log/event_log.h"
#include "base/runtime_timer/runtime_trace.h"

namespace tolm::host {

bool upnp_public_ipv4_address(const std::string& address) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    char tail = 0;
    if (std::sscanf(address.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4) return false;
    if (a > 223 || b > 255 || c > 255 || d > 255) return false;
    if (a == 0 || a == 10 || a == 127) return false;
    if (a == 169 && b == 254) return false;
    if (a == 172 && b >= 16 && b <= 31) return false;
    if (a == 192 && b == 168) return false;
    if (a == 100 && b >= 64 && b <= 127) return false;
    return true;
}

UpnpUpkeep::UpnpUpkeep(UpnpUpkeepHooks hooks) : hooks_(std::move(hooks)) {
    if (!hooks_.default_route_address) {
        hooks_.default_route_address = integration::upnp_default_ipv4_route_address;
    }
}

bool UpnpUpkeep::stopping() const {
    return hooks_.stopping && hooks_.stopping();
}

void UpnpUpkeep::arm() {
    upnp_first_attempt = true;
    upnp_next_attempt = 0;
}

void UpnpUpkeep::drop_pending() {
    upnp_job_in_flight = false;
    std::lock_guard lock(upnp_result_mutex);
    upnp_result.reset();
}

void UpnpUpkeep::maintain_upnp_mapping(const HostConfig& config, SteadyNs now,
                                       std::uint16_t local_port, HostStatus& status) {
    if (!config.enable_upnp || stopping()) return;
    bool changed = false;
    {
        std::lock_guard lock(upnp_result_mutex);
        if (upnp_result) {
            const UpnpResult& r = *upnp_result;
            changed = r.mapped != status.upnp_active || r.status != status.upnp_state ||
                      r.external_address != status.upnp_external_address ||
                      r.external_port != status.upnp_external_port;
            if (changed && app::debug_trace_enabled()) {
                event_log(std::string("HostService::UPnP mapped=") + (r.mapped ? "1" : "0") +
                          " status=" + r.status);
            }
            status.upnp_active = r.mapped;
            status.upnp_state = r.status;
            status.upnp_external_address = r.external_address;
            status.upnp_external_port = r.external_port;
            upnp_result.reset();
        }
    }
    if (changed && hooks_.request_backend_heartbeat) hooks_.request_backend_heartbeat();
    if (now < upnp_next_attempt) return;
    if (local_port == 0) return;
    if (upnp_job_in_flight.exchange(true)) return;
    upnp_next_attempt = now + kNsPerSecond;

    integration::UpnpMapping request;
    request.internal_port = local_port;
    request.external_port = local_port;
    request.lease_seconds = kUpnpLeaseSeconds;
    request.protocol = "UDP";
    request.description = kUpnpMappingDescription;
    request.allow_another_external_port = true;
    if (!config.bind_address.empty() && config.bind_address != "0.0.0.0") {
        request.local_address = config.bind_address;
        request.bind_to_local_address = true;
    }
    const bool first = upnp_first_attempt;
    const bool submitted =
        hooks_.submit && hooks_.submit([this, request, first] { run_job(request, first); });
    if (submitted) {
        upnp_first_attempt = false;
        return;
    }
    upnp_job_in_flight = false;
    status.upnp_active = false;
    status.upnp_state = "background-executor-unavailable";
    status.upnp_external_address.clear();
    status.upnp_external_port = 0;
}

void UpnpUpkeep::run_job(integration::UpnpMapping request, bool first_attempt) {
    if (stopping()) {
        upnp_job_in_flight = false;
        return;
    }
    if (!request.bind_to_local_address) request.local_address = hooks_.default_route_address();
    std::string error;
    const bool mapped = first_attempt ? upnp_mapper.map_udp(request, error)
                                      : upnp_mapper.refresh_if_due(request, error);
    UpnpResult result;
    result.mapped = mapped;
    result.status = mapped ? upnp_mapper.status() : error;
    const std::string address = mapped ? upnp_mapper.external_wan_address() : std::string();
    if (upnp_public_ipv4_address(address)) {
        result.external_address = address;
        result.external_port = upnp_mapper.external_port();
    }
    if (!stopping()) {
        std::lock_guard lock(upnp_result_mutex);
        upnp_result = std::move(result);
    }
    upnp_job_in_flight = false;
}

}  // namespace tolm::host
