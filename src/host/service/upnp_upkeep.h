#pragma once

// Keeps the UDP port mapping of the host's transport port on the local
// Internet gateway. The control loop only starts the work: at most one job
// at a time runs on the background executor, at least one second apart, and
// its outcome comes back through a result slot that the next tick copies
// into the status (asking for a heartbeat when it changed). Only a public
// unicast IPv4 external address is published.
//
// Wiring (HostService):
//   construction: UpnpUpkeep(hooks): `submit` queues the job on
//     "tolm-host-bg" with the task name "upnp-maintenance";
//     `request_backend_heartbeat` is the heartbeat worker's request.
//   start: reset_stop(), then with host.enableUpnp arm() (and the status's
//     UPnP text "mapping") before the first maintain_upnp_mapping.
//   tick: maintain_upnp_mapping(config, now, transport local port, status)
//     on every running tick, with the service's status lock held.
//   stop: request_stop() at the first stage, drop_pending() with the queue
//     clean-up, unmap() at the unmap stage.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "app/settings/records/host_config.h"
#include "app/settings/records/host_status.h"
#include "host/service/heartbeat_backoff.h"
#include "integration/upnp_mapper/upnp_port_mapper.h"

namespace tolm::host {

struct UpnpResult {
    bool mapped = false;
    std::string status;
    std::string external_address;  // dotted IPv4, or empty
    std::uint16_t external_port = 0;
};

inline constexpr std::uint32_t kUpnpLeaseSeconds = 3600;
inline constexpr const char* kUpnpMappingDescription = "ToLM Host BUD";

// Exactly four decimal numbers (each at most 255, the first at most 223)
// with nothing after them, outside 0/8, 10/8, 127/8, 169.254/16, 172.16/12,
// 192.168/16 and 100.64/10.
bool upnp_public_ipv4_address(const std::string& address);

struct UpnpUpkeepHooks {
    std::function<bool()> stopping;
    // Queues the job; false when the executor refused it.
    std::function<bool(std::function<void()> job)> submit;
    std::function<void()> request_backend_heartbeat;
    // The local IPv4 address of the default route; empty uses the system's.
    std::function<std::string()> default_route_address;
};

class UpnpUpkeep {
  public:
    explicit UpnpUpkeep(UpnpUpkeepHooks hooks);
    UpnpUpkeep(const UpnpUpkeep&) = delete;
    UpnpUpkeep& operator=(const UpnpUpkeep&) = delete;

    // The next job maps anew, and may start at once.
    void arm();
    void maintain_upnp_mapping(const HostConfig& config, SteadyNs now, std::uint16_t local_port,
                               HostStatus& status);
    // Clears the job flag and drops an unread result.
    void drop_pending();

    void reset_stop() { upnp_mapper.reset_stop(); }
    void request_stop() { upnp_mapper.request_stop(); }
    void unmap() { upnp_mapper.unmap(); }
    integration::UpnpPortMapper& mapper() { return upnp_mapper; }
    bool job_in_flight() const { return upnp_job_in_flight.load(); }

  private:
    void run_job(integration::UpnpMapping request, bool first_attempt);
    bool stopping() const;

    UpnpUpkeepHooks hooks_;
    integration::UpnpPortMapper upnp_mapper;
    std::atomic<bool> upnp_job_in_flight{false};
    std::mutex upnp_result_mutex;
    std::optional<UpnpResult> upnp_result;
    SteadyNs upnp_next_attempt = 0;
    bool upnp_first_attempt = true;
};

}  // namespace tolm::host
