#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "transport/turn/enterprise_relay.h"

namespace tolm::integration {

// The backend side of an enterprise relay session: a grant, the own relayed
// endpoint, and the peer's. Every reply is verified before the transport sees it.
bool request_enterprise_relay(const EnterpriseRelayRequest& request, EnterpriseRelayGrant& grant,
                              std::string& error);
bool publish_enterprise_relay_endpoint(const EnterpriseRelayRequest& request,
                                       const EnterpriseRelayGrant& grant,
                                       const TolmBudEndpoint& endpoint, std::string& error);
bool poll_enterprise_relay_peer(const EnterpriseRelayRequest& request,
                                const EnterpriseRelayGrant& grant, TolmBudEndpoint& peer,
                                bool& ready, std::string& error);

// Installs the three calls above into the transport's relay carrier.
void install_enterprise_relay_exchanges();

// Reply checks, separate from the requests so they can be tested alone.
bool verify_enterprise_relay_grant(const nlohmann::json& reply,
                                   const EnterpriseRelayRequest& request, std::int64_t now_ms,
                                   const std::string& turn_host, EnterpriseRelayGrant& grant);
bool verify_enterprise_relay_peer(const nlohmann::json& reply, std::int64_t now_ms,
                                  TolmBudEndpoint& peer, bool& ready);
// "expiresAt" accepted: after now and at most 7260 s ahead; -1 otherwise.
std::int64_t enterprise_relay_expiration(const nlohmann::json& value, std::int64_t now_ms);
bool enterprise_relay_public_endpoint(const std::string& address, std::uint16_t port,
                                      TolmBudEndpoint* out);
bool enterprise_relay_grant_current(const EnterpriseRelayRequest& request,
                                    const EnterpriseRelayGrant& grant, std::int64_t now_ms);
std::string enterprise_relay_url(const std::string& backend_url, const std::string& computer_id,
                                 const std::string& suffix);

}  // namespace tolm::integration
