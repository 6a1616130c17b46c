#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings/records/remote_host.h"
#include "transport/net/bud_socket.h"

namespace tolm::integration {

// The first two distinct, global, UDP "host"/"srflx" entries of the value's
// "ipv6Candidates" array.
std::vector<Ipv6Candidate> ipv6_candidates_from_json(const nlohmann::json& value);

// True for a global unicast (2000::/3) IPv6 text without zone and a non-zero
// port; fills `endpoint` on the way.
bool global_ipv6_candidate(std::string_view address, std::uint16_t port, TolmBudEndpoint& endpoint);

// Why the peer's NAT may need a birthday spray: "unknown", "natType",
// "probes", or none.
std::optional<std::string_view> birthday_punch_peer_symmetric_reason(std::string_view peer_nat_type,
                                                                     long successful_probes);

// Exactly four dotted decimal fields of at most 255, nothing else.
bool parse_dotted_ipv4(std::string_view address, std::uint32_t& host_order);

// A dotted IPv4 text outside private, loopback, link-local, shared and
// multicast/reserved ranges.
bool birthday_punch_public_ipv4(std::string_view address);

bool host_should_spray_birthday_ports(std::string_view peer_address, std::string_view peer_nat_type,
                                      long successful_probes, std::string_view host_nat_type);

}  // namespace tolm::integration
