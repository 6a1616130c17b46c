#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/settings/records/remote_host.h"

namespace tolm::integration {

// Text test only: "localhost", "::1", 127.*, 10.*, 192.168.*, 172.16.*–172.31.*.
bool is_private_or_loopback_address(const std::string& address);
// True when a dotted IPv4 address lies on one of this machine's subnets.
bool is_same_lan_address(const std::string& address);
std::vector<std::string> local_ipv4_subnets();

// Adapter views of the platform, read fresh on every call.
bool platform_is_same_lan_address(const std::string& address);
std::vector<std::string> platform_local_ipv4_subnets();
std::vector<std::string> platform_local_global_ipv6_addresses();

struct LocalIpv4Address {
    std::uint32_t address = 0;  // host order
    std::uint32_t prefix = 0;
};
// The same-LAN test against a given adapter list (the platform call passes the real one).
bool same_lan_with(const std::string& address, const std::vector<LocalIpv4Address>& adapters);
std::vector<std::string> subnets_of(const std::vector<LocalIpv4Address>& adapters);

enum class TransportRoute : std::uint8_t { P2p = 0 };

struct TransportPolicyInput {
    client::RemoteHost host;
    bool allow_udp_hole_punching = false;
    std::uint16_t port = 0;
};

struct TransportPolicyDecision {
    TransportRoute route = TransportRoute::P2p;
    std::string route_name;
    std::string endpoint;
    std::uint16_t port = 0;
    bool connectable = false;
    bool udp_hole_punching = false;
};

struct TransportPolicy {
    static TransportPolicyDecision choose(const TransportPolicyInput& input);
};

}  // namespace tolm::integration
