#pragma once

// The documents a host embeds in its registration and every heartbeat: media
// capabilities, network information, product capabilities and the fixed
// runtime members. They only build JSON; nothing is sent here.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings/records/host_config.h"

namespace tolm::host {

enum class HostRemoteTerminalPolicy : std::uint8_t {
    unavailable = 0,  // restricted host, or the AI remote-access terms not accepted
    switched_off = 1,
    switched_on = 2,
};

// The configuration fields these documents read under their backend names.
inline bool host_restricted_mode(const HostConfig& config) {
    return config.service_prelogon;
}
inline const std::string& host_backend_credential(const HostConfig& config) {
    return config.auth_token;
}
inline bool host_hdr_output(const HostConfig& config) {
    return config.display_hdr_signal;
}

// The policy of a caller without a live host service.
HostRemoteTerminalPolicy host_remote_terminal_policy(const HostConfig& config);

// Non-empty texts, in order.
nlohmann::json lan_addresses_json(const std::vector<std::string>& addresses);

nlohmann::json host_media_capabilities_json(const HostConfig& config,
                                            std::string_view selected_encoder_backend);

struct NetworkInfoInput {
    std::vector<std::string> lan_addresses;
    std::string public_address;  // STUN result
    std::uint16_t public_port = 0;
    std::uint16_t local_port = 0;
    std::string nat_type;
    bool udp_punch_hole = false;
    bool mdns_enabled = false;
    bool mdns_advertised = false;
    bool upnp_enabled = false;
    bool upnp_mapped = false;
    std::string upnp_status;
    std::string upnp_external_address;
    std::uint16_t upnp_external_port = 0;
};

nlohmann::json network_info_json(const NetworkInfoInput& input);

// A UPnP mapping worth advertising: active, public IPv4, and the same address
// STUN saw (when STUN saw one).
bool usable_upnp_endpoint(bool mapped, std::string_view external_address,
                          std::uint16_t external_port, std::string_view stun_public_address);

nlohmann::json product_capabilities_json(const HostConfig& config, HostRemoteTerminalPolicy policy,
                                         bool terminal_connected, bool virtual_display_available);

// Adds or replaces the nine fixed runtime members.
void append_runtime_metadata(nlohmann::json& report);

}  // namespace tolm::host
