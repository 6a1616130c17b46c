#pragma once

#include <cstdint>
#include <string>

namespace tolm::host {

// What registration confirmed and what discovery found; owned by the host
// service for the life of the service.
struct BackendRegistration {
    std::string host_id;
    std::string remote_id;
    std::string public_address;
    std::uint16_t public_port = 0;
    std::uint16_t local_port = 0;
    std::string fingerprint;      // host certificate, set by the caller
    std::string bud_fingerprint;  // transport identity, set by the caller
    std::string nat_type;
    bool registered = false;
    bool udp_punch_hole_available = false;
    std::uint8_t stun_probe_successes = 0;
    std::uint16_t stun_best_rtt_ms = 0;
    std::uint8_t tier = 0;
};

}  // namespace tolm::host
