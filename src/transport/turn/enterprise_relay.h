#pragma once

// The enterprise relay carrier: when direct UDP fails, allocate a relayed address on
// the relay provider's TURN servers, exchange relayed addresses through the backend
// and hand the transport an adapter socket that travels over the TURN client.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "transport/net/bud_socket.h"

namespace tolm::integration {

struct EnterpriseRelayRequest {
    std::string backend_base;
    std::string access_token;
    std::string computer_id;
    std::string session_token;
    std::string role;  // "host" or "client"
    std::string session_binding;
    // Which connection of the binding the relay carries (1..32; a host
    // serves 1..8, its connection slots).
    std::uint64_t connection_index = 0;
    std::function<bool()> keep_going;
};

struct EnterpriseRelayIceServer {
    std::vector<std::string> urls;
    std::string user_name;
    std::string credential;
};

struct EnterpriseRelayGrant {
    bool enabled = false;
    std::string provider;
    std::string session_token;
    std::string role;
    int64_t expires_at_ms = 0;
    int64_t relay_generation = 0;
    std::vector<EnterpriseRelayIceServer> ice_servers;
};

// The provider name a grant must carry.
inline constexpr const char* kEnterpriseRelayProvider = "cloudflare-turn";
// The relay provider's TURN host name that every relay URL must name.
inline constexpr const char* kEnterpriseRelayTurnHost = "turn.cloudflare.com";

// The backend exchanges of a relay session. They belong to the signalling layer,
// which installs them at start-up; the transport holds only this table so that it
// does not depend on that layer. Until installed, each exchange fails with
// "Enterprise relay request is unavailable or cancelled.".
struct EnterpriseRelayExchanges {
    std::function<bool(const EnterpriseRelayRequest&, EnterpriseRelayGrant&, std::string&)> request;
    std::function<bool(const EnterpriseRelayRequest&, const EnterpriseRelayGrant&,
                       const TolmBudEndpoint&, std::string&)>
        publish;
    std::function<bool(const EnterpriseRelayRequest&, const EnterpriseRelayGrant&, TolmBudEndpoint&,
                       bool&, std::string&)>
        poll_peer;
};

void set_enterprise_relay_exchanges(EnterpriseRelayExchanges exchanges);

bool open_enterprise_relay_carrier(const EnterpriseRelayRequest& request, uint16_t local_port,
                                   const std::function<bool()>& keep_going, TolmBudSocket** out,
                                   TolmBudEndpoint* peer, std::string* error);

std::string enterprise_relay_endpoint_host(const TolmBudEndpoint& endpoint);
uint16_t enterprise_relay_endpoint_port(const TolmBudEndpoint& endpoint);

// Test seams: the TURN host that relay URLs must name, and a rewrite of each target's
// host and port just before connecting (the relay ports are fixed well-known ones).
void set_enterprise_relay_turn_host_for_test(const std::string& host);
void set_enterprise_relay_target_rewrite_for_test(
    std::function<void(std::string& host, uint16_t& port)> rewrite);

}  // namespace tolm::integration
