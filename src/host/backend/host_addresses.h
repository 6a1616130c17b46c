#pragma once

// Where viewers can reach this host: its display name, the LAN addresses its
// UDP listener answers on, and its public UDP endpoint found through STUN or
// reported back by the backend.

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings/records/host_config.h"
#include "host/backend/backend_registration.h"
#include "transport/net/bud_socket.h"
#include "transport/stun/stun.h"

namespace tolm::host {

// Machine facts.
std::string local_hostname();  // at most 15 characters, empty when unreadable
std::string local_mac_address();
const char* platform_os_name();
bool host_remote_terminal_supported_on_current_platform();
// Private IPv4 addresses of operational non-loopback adapters, those with a
// default route first, then by route metric, then in system order.
std::vector<std::string> local_lan_ipv4_addresses();

std::string host_display_name(const HostConfig& config, const std::string& machine_name);
// The machine's LAN addresses as the listener sees them.
std::vector<std::string> local_lan_ipv4_addresses(const HostConfig& config);

namespace backend_endpoint_detail {
std::vector<std::string> lan_ipv4_for_listener(const std::vector<std::string>& addresses,
                                               const std::string& bind_address);
}  // namespace backend_endpoint_detail

// The two public servers asked after the configured one.
const std::vector<std::string>& builtin_public_stun_servers();

using StunProbe = std::function<int(const TolmStunProbeRequest&, TolmStunProbeResult&)>;

// Probes the configured server, then `public_servers`, until one answers.
bool discover_public_endpoint_with(const HostConfig& config, BackendRegistration& registration,
                                   std::string& error,
                                   const std::vector<std::string>& public_servers,
                                   const StunProbe& probe);

// A probe on the transport's socket when one is given, else on a socket of its own.
StunProbe stun_probe_for(TolmBudSocket* transport_socket);

// Through the transport's socket when one is given, else a socket of its own.
bool discover_public_endpoint(const HostConfig& config, BackendRegistration& registration,
                              std::string& error, TolmBudSocket* transport_socket);

// Live refresh on the listening transport's own socket, so the mapping seen
// is that of the transport.
bool discover_public_endpoint_with_bud_transport(const HostConfig& config,
                                                 BackendRegistration& registration,
                                                 std::string& error,
                                                 TolmBudSocket* transport_socket);

// Takes a public endpoint that a backend reply reports (top level, then
// "computer", "host", "data").
void apply_public_endpoint_from_response(const nlohmann::json& reply,
                                         BackendRegistration& registration);

// Text test: "localhost", 127.*, 10.*, 192.168.*, 172.16.* to 172.31.*.
bool private_or_loopback_ipv4(std::string_view address);

}  // namespace tolm::host
