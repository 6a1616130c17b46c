#pragma once

#include <cstdint>
#include <vector>

struct TolmBudTransport;
struct TolmQuicSession;

namespace tolm::host {

// A client transport open queued by a transport callback. The open queue holds
// at most one per connection id.
struct PendingClientTransportOpen {
    std::uint32_t connection_id = 0;
    TolmQuicSession* session = nullptr;     // not owned
    TolmBudTransport* transport = nullptr;  // not owned
    std::uint16_t port = 0;                 // local port of the listener the peer reached
    std::uint64_t ticket = 0;
    std::uint64_t incarnation = 0;  // 0 = any
};

// Virtual-display ownership of a cancelled or failed open, to be released.
struct PendingDeferredVddOwnerCleanup {
    std::uint32_t connection_id = 0;
    std::uint64_t ticket = 0;

    bool operator==(const PendingDeferredVddOwnerCleanup&) const = default;
};

enum class PendingClientTransportPayloadLane : std::uint8_t { datagram = 0, stream = 1 };

// One queued client payload: held for a pending attach (ticket set) or queued
// for an attached connection (generation set); a bulk reset marker has no bytes.
struct PendingClientTransportPayload {
    std::uint32_t connection_id = 0;
    std::uint64_t ticket = 0;
    std::uint64_t generation = 0;
    PendingClientTransportPayloadLane lane_kind = PendingClientTransportPayloadLane::datagram;
    std::uint32_t stream_lane = 0;
    bool bulk_reset_marker = false;
    bool stream_flag = false;
    std::uint64_t incarnation = 0;
    std::vector<std::uint8_t> bytes;
};

// The fields of a client's latest frame-presented report.
struct ClientFramePresentedView {
    std::uint32_t frame_id = 0;
    std::uint64_t presentation_time = 0;
    std::uint32_t decode_time_us = 0;
    std::uint16_t queue_depth = 0;
    std::uint16_t report_kind = 0;
    std::uint32_t drop_count = 0;
    std::uint32_t frame_interval_us = 0;
};

}  // namespace tolm::host
