#pragma once

#include <cstdint>
#include <string>

namespace tolm::host {

// What the host's backend client and its heartbeat worker keep about the
// host's own endpoint, the current route attempt, the peer and the backend
// link. Written only on the backend heartbeat worker; plain values so the
// host status copies them as one block.
struct HostBackendStatus {
    std::uint16_t bound_udp_port = 0;  // 0 before the transport is bound

    // Own public endpoint.
    std::string public_address;
    std::uint16_t public_port = 0;
    std::string nat_type;
    std::uint16_t stun_rtt_ms = 0;
    std::uint8_t stun_probe_successes = 0;
    std::uint16_t route_rtt_ms = 0;
    std::uint64_t stun_refresh_count = 0;
    std::uint64_t route_change_count = 0;

    // Route attempt.
    std::string route_kind;
    std::string punch_state;
    std::string punch_failure_reason;
    std::uint32_t punch_attempt_id = 0;
    bool relay_required = false;
    std::uint8_t punch_retry_count = 0;
    std::uint8_t punch_max_retries = 0;
    std::uint8_t punch_probe_count = 0;
    bool punch_simultaneous = false;
    std::uint16_t punch_timeout_ms = 0;
    std::uint16_t punch_retry_delay_ms = 0;
    std::uint64_t route_preflight_attempts = 0;
    std::uint64_t preflight_count = 0;
    std::uint64_t preflight_failure_count = 0;
    std::uint64_t check_request_sent_count = 0;
    std::uint64_t birthday_spray_sent_count = 0;
    std::string ipv6_preflight_signature;

    // Peer.
    std::string peer_route_kind;
    std::string peer_punch_state;
    std::string peer_punch_failure_reason;
    std::uint16_t peer_estimated_rtt_ms = 0;
    std::string peer_address;
    std::uint16_t peer_port = 0;
    std::uint16_t peer_local_port = 0;
    std::string peer_nat_type;
    std::string attempt_peer_address;
    std::uint16_t attempt_peer_port = 0;
    std::string attempt_session_token;

    // Identity and devices.
    std::string fingerprint;      // host certificate
    std::string bud_fingerprint;  // transport identity
    bool virtual_display_available = false;
    std::uint32_t display_count = 0;
    bool reserved_client_port_listeners_ready = false;

    // Backend link.
    std::uint8_t backend_session_flag = 0;
    std::string last_backend_error;
    std::uint64_t mqtt_heartbeats_sent = 0;
    std::uint64_t mqtt_heartbeat_failures = 0;
    std::string heartbeat_transport;  // "offline", "mqtt" or "mqtt-offline"
};

}  // namespace tolm::host
