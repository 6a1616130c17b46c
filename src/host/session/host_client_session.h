#pragma once

#include <cstdint>
#include <string>

struct TolmBudTransport;
struct TolmQuicSession;

namespace tolm::host {

// Who controls a connected session, as the session binding announced it.
struct SessionControllerIdentity {
    std::string user_id;
    std::string computer_id;
    std::string computer_name;
    std::string account;
    bool mcp_session = false;

    // The names shown are not part of who it is.
    bool operator==(const SessionControllerIdentity& other) const {
        return user_id == other.user_id && computer_id == other.computer_id &&
               mcp_session == other.mcp_session;
    }
};

// One client connection slot of the registry. Copies leave the registry's lock;
// the transport and session handles are not owned.
struct HostClientSession {
    bool active = false;
    std::uint32_t connection_id = 0;  // 1..8
    std::uint64_t generation = 0;     // 0 = none
    std::uint16_t port = 0;
    TolmBudTransport* transport = nullptr;
    TolmQuicSession* session = nullptr;
    std::uint64_t incarnation = 0;  // 0 = any

    std::string authenticated_binding_id;  // raw bytes, empty when none
    bool controller_identity_set = false;
    SessionControllerIdentity controller_identity;

    std::uint64_t last_receive_us = 0;
    bool last_receive_was_input = false;

    // Receiver quality reports and what the registry derived from them.
    std::uint64_t presented_frames = 0;
    std::uint32_t last_frame_id = 0;
    std::uint16_t receiver_queue_depth = 0;
    std::uint16_t report_kind = 0;
    std::uint32_t frame_interval_us = 0;
    std::uint32_t decode_time_us = 0;
    std::uint64_t drop_total = 0;
    std::uint64_t drop_increase = 0;
    std::uint32_t pressure_score = 0;
};

}  // namespace tolm::host
