// Media fan-out on the host: the per-peer and per-batch decisions for one media packet
// sent to several viewers, from the send path decision and each peer's congestion state.
#pragma once

#include <cstdint>

#include "transport/packet/packet_feedback.h"
#include "transport/packet/packet_policy.h"

// Peer ids are the caller's, never 0.
struct TolmBudFanoutMediaMarks {
    std::uint8_t realtime, droppable, video_or_audio, media_flag_unfragmented, sealed;
};

struct TolmBudPeerSendPlan {
    std::uint64_t peer_id;
    std::uint32_t packet_bytes;
    std::uint8_t type, channel, sequence_space, priority;
    std::uint64_t timestamp, deadline;
    TolmBudFanoutMediaMarks marks;
    std::uint8_t send, eligible, sendable;
};

struct TolmBudFanoutBatchPlan {
    std::uint32_t packet_bytes;
    std::uint8_t type, channel, sequence_space;
    std::uint32_t peer_count;
    std::uint32_t peers_to_send;
    std::uint64_t batch_bytes;
    TolmBudFanoutMediaMarks marks;
    std::uint8_t sendable;
    std::uint8_t split;  // one shared send serves every peer of the batch
};

struct TolmBudFanoutBatchSummary {
    std::uint32_t peers_to_send;
    std::uint32_t reported_bytes;
    std::uint8_t sendable, split, single;
};

struct TolmBudPeerCongestionPlan {
    std::uint64_t peer_id;
    std::uint32_t packet_bytes;
    std::uint8_t type, channel, sequence_space;
    TolmBudCongestionState state;
    std::uint32_t rate_percent;
    std::uint32_t pacing_quantum_us;
    TolmBudFanoutMediaMarks marks;
    std::uint8_t degrade_media, drop;
};

struct TolmBudFanoutPeerDecision {
    std::uint64_t peer_id;
    std::uint32_t packet_bytes;
    std::uint8_t type, channel, sequence_space;
    TolmBudFanoutMediaMarks marks;
    std::uint32_t rate_percent;
    std::uint32_t pacing_quantum_us;
    std::uint8_t send, shared_send, individual_send, drop, degrade_media;
};

int tolm_bud_packet_peer_send_plan(std::uint64_t peer_id, const TolmBudSendPathDecision* path,
                                   TolmBudPeerSendPlan* plan);
int tolm_bud_packet_fanout_batch_plan(const TolmBudSendPathDecision* path, std::uint32_t peer_count,
                                      TolmBudFanoutBatchPlan* plan);
int tolm_bud_packet_fanout_batch_summary(const TolmBudFanoutBatchPlan* batch,
                                         TolmBudFanoutBatchSummary* summary);
int tolm_bud_packet_peer_congestion_plan(std::uint64_t peer_id, const TolmBudSendPathDecision* path,
                                         const TolmBudCongestionState* state,
                                         TolmBudPeerCongestionPlan* plan);
int tolm_bud_packet_fanout_peer_decision(const TolmBudFanoutBatchPlan* batch,
                                         const TolmBudPeerSendPlan* peer,
                                         const TolmBudPeerCongestionPlan* congestion,
                                         TolmBudFanoutPeerDecision* decision);
