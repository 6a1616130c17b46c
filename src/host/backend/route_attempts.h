#pragma once

// The host's side of a peer-to-peer route attempt: the peer's pushed endpoint
// becomes a candidate pair, a punch schedule, bounded UDP preflights from the
// transport's socket, a birthday port spray toward unpredictable NATs and one
// round of IPv6 preflights.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings/records/host_backend_status.h"
#include "transport/codec/route/route_candidates.h"
#include "transport/net/bud_socket.h"
#include "transport/stun/reachability.h"

namespace tolm::host {

// Probes over many ports of the peer's public address.
struct PortSprayRequest {
    const char* peer_host = nullptr;
    const char* session_text = nullptr;
    std::uint32_t punch_id = 0;
    std::uint32_t seed = 0;
    std::uint16_t center_port = 0;
    std::uint16_t radius = 0;
    std::uint16_t port_count = 0;
    std::uint16_t ports_per_round = 0;    // 0: the transport's default
    std::uint16_t round_interval_ms = 0;  // 0: the transport's default
    std::uint8_t role = 0;
};

// What a route attempt asks of the host's listening transport.
class RouteProbeTransport {
  public:
    virtual ~RouteProbeTransport() = default;
    // 0 when the transport sent the probes, negative otherwise.
    virtual int udp_punch_preflight(const TolmUdpPunchRequest& request,
                                    TolmUdpPunchResult& result) = 0;
    virtual int udp_port_spray(const PortSprayRequest& request, std::uint32_t& sent) = 0;
    virtual bool supports_ipv6() const = 0;
};

// Over the transport's socket. The socket has no port spray, which reports -6.
class BudSocketRouteTransport final : public RouteProbeTransport {
  public:
    explicit BudSocketRouteTransport(TolmBudSocket* socket) : socket_(socket) {}
    int udp_punch_preflight(const TolmUdpPunchRequest& request,
                            TolmUdpPunchResult& result) override;
    int udp_port_spray(const PortSprayRequest& request, std::uint32_t& sent) override;
    bool supports_ipv6() const override;

  private:
    TolmBudSocket* socket_;
};

// 0 "unknown" (and any other text), 1 "blocked", 2 "open_internet",
// 3 "port_preserving", 4 "stable_mapped", 5 "symmetric".
std::uint32_t nat_type_from_name(std::string_view name);

// FNV-1a of "host|address|port|token"; never 0.
std::uint32_t route_attempt_id(std::string_view host_id, std::string_view peer_address,
                               std::uint16_t port, std::string_view session_token);

// Appends one validated candidate for a dotted IPv4 text and a non-zero port.
void add_route_candidate(std::vector<TolmRouteCandidateView>& list, std::string_view address,
                         std::uint16_t port, std::uint16_t base_port, std::uint8_t kind,
                         std::uint8_t quality, std::uint16_t rtt_ms);

void consume_peer_route_quality(const nlohmann::json& document, HostBackendStatus& status);

// `transport` may be null (no preflight, no IPv6 round).
void consume_peer_endpoint(const nlohmann::json& document, const std::string& host_id,
                           std::uint16_t local_port, const std::string& bind_address,
                           RouteProbeTransport* transport, HostBackendStatus& status);

}  // namespace tolm::host
