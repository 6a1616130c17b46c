// The per-type packet policy table and the pure decisions built on it: channels,
// budgets, routing hints, schedule, pacing and receive-side dispatch.
#pragma once

#include <cstdint>

#include "transport/packet/packet_header.h"
#include "transport/packet/packet_type_policy.h"

enum TolmBudChannel : std::uint8_t {
    TOLM_BUD_CHANNEL_VIDEO = 0,
    TOLM_BUD_CHANNEL_AUDIO = 1,
    TOLM_BUD_CHANNEL_INPUT_REALTIME = 2,
    TOLM_BUD_CHANNEL_INPUT_RELIABLE = 3,
    TOLM_BUD_CHANNEL_CONTROL = 4,
    TOLM_BUD_CHANNEL_BULK = 5,
    TOLM_BUD_CHANNEL_TRANSPORT = 6,
    TOLM_BUD_CHANNEL_COUNT = 7,
};

struct TolmBudChannelPolicy {
    std::uint8_t channel;
    std::uint8_t packet_class;
    std::uint8_t priority;
    std::uint8_t budget_share;
    std::uint32_t pacing_quantum_us;
    std::uint32_t reliable;
    std::uint32_t unreliable_media;
    std::uint32_t realtime;
    std::uint32_t fragmentable;
    std::uint32_t transport_control;
};

struct TolmBudChannelBudgetPlan {
    std::uint32_t window_bytes;
    std::uint32_t video;
    std::uint32_t audio;
    std::uint32_t others[5];  // channels 2 to 6
};

struct TolmBudBudgetWindow {
    std::uint64_t start_us;
    std::uint32_t length_us;
    std::uint32_t window_bytes;
    std::uint32_t used[TOLM_BUD_CHANNEL_COUNT];
};

struct TolmBudSendPlan {
    std::uint8_t type, channel, packet_class, sequence_space, default_signal, priority;
    std::uint32_t pacing_quantum_us;
    std::uint32_t deadline_us;
    std::uint32_t budget_bytes;
    std::uint8_t reliable_channel, unreliable_media, droppable, fragmentable, transport_control,
        media_metadata_allowed;
};

struct TolmBudRoutingHint {
    std::uint8_t type, channel, packet_class, sequence_space, media_signal, priority;
    std::uint32_t sequence;
    std::uint64_t timestamp;
    std::uint64_t deadline;
    std::uint8_t sealed, reliable, auxiliary, fragment, media_metadata, media_flag, realtime,
        droppable, expired, reliable_channel, fragmentable_channel, transport_control, handshake,
        needs_session, close;
};

struct TolmBudPacketPeek {
    TolmBudHeader header;
    TolmBudRoutingHint hint;
    const std::uint8_t* payload;
    std::uint64_t payload_len;
    std::uint32_t header_len;
};

struct TolmBudBudgetDecision {
    std::uint32_t budget;
    std::uint32_t used;
    std::uint32_t remaining;
    std::uint32_t overflow;
    std::uint8_t over_budget;
    std::uint8_t drop_for_budget;
};

struct TolmBudScheduleHint {
    TolmBudRoutingHint hint;
    TolmBudSendPlan plan;
    TolmBudBudgetDecision budget;
    std::uint32_t packet_bytes;
    std::uint8_t urgent, immediate, drop, media_flag;
};

struct TolmBudPacerDecision {
    std::uint8_t bypass, pace, expired, realtime, droppable, deadline_pending;
    std::uint64_t time_left_us;
    std::uint32_t time_left_quanta;
};

struct TolmBudFanoutPlan {
    std::uint32_t packet_bytes;
    std::uint32_t pacing_quantum_us;
    std::uint8_t eligible, video_or_audio, media_flag_unfragmented, sealed, droppable, send, drop,
        urgent, immediate;
};

struct TolmBudSendPathDecision {
    std::uint32_t packet_bytes;
    std::uint8_t type, channel, packet_class, sequence_space, signal, priority;
    std::uint32_t sequence;
    std::uint64_t timestamp, deadline;
    std::uint8_t send, drop, urgent, immediate, media_flag, realtime, droppable;
    TolmBudBudgetDecision budget;
    TolmBudFanoutPlan fanout;
    std::uint8_t pace, bypass, deadline_pending;
    std::uint64_t time_left_us;
    std::uint32_t time_left_quanta;
};

struct TolmBudReceiveDecision {
    std::uint8_t accept, stale_drop, urgent, immediate, media_flag;
};

struct TolmBudPeerRouteDecision {
    std::uint8_t session_path, needs_session, no_session, authenticated, media_delivery,
        ordered_path, close;
};

struct TolmBudReceivePathDecision {
    TolmBudHeader header;
    TolmBudRoutingHint hint;
    TolmBudReceiveDecision receive;
    TolmBudPeerRouteDecision route;
    const std::uint8_t* payload;
    std::uint64_t payload_len;
    std::uint32_t header_len;
};

enum TolmBudDispatchTarget : std::uint8_t {
    TOLM_BUD_DISPATCH_NONE = 0,
    TOLM_BUD_DISPATCH_VIDEO,
    TOLM_BUD_DISPATCH_AUDIO,
    TOLM_BUD_DISPATCH_INPUT_REALTIME,
    TOLM_BUD_DISPATCH_INPUT_RELIABLE,
    TOLM_BUD_DISPATCH_CONTROL,
    TOLM_BUD_DISPATCH_BULK,
    TOLM_BUD_DISPATCH_ACK,
    TOLM_BUD_DISPATCH_FEEDBACK,
    TOLM_BUD_DISPATCH_KEEPALIVE,
    TOLM_BUD_DISPATCH_CLOSE,
    TOLM_BUD_DISPATCH_SESSION_CONTROL,
    TOLM_BUD_DISPATCH_COALESCED,
};

struct TolmBudReceiveDispatchPlan {
    std::uint8_t target;
    std::uint8_t media, reliable, transport_control, has_handler;
};

struct TolmBudReceiveFeedbackPlan {
    std::uint8_t channel, sequence_space;
    std::uint8_t accept, stale_drop, needs_session, media_flag;
    std::uint8_t report_drop, record_arrival, send_arrival_feedback;
};

int tolm_bud_channel_policy(std::uint8_t channel, TolmBudChannelPolicy* policy);
int tolm_bud_channel_budget_bytes(std::uint32_t window_bytes, std::uint8_t channel,
                                  std::uint32_t* budget);
int tolm_bud_channel_budget_plan(std::uint32_t window_bytes, TolmBudChannelBudgetPlan* plan);
int tolm_bud_packet_send_plan(std::uint8_t type, std::uint32_t window_bytes, TolmBudSendPlan* plan);
int tolm_bud_packet_routing_hint(const TolmBudHeader* header, std::uint64_t now,
                                 TolmBudRoutingHint* hint);
int tolm_bud_packet_peek(const std::uint8_t* datagram, std::uint64_t len, std::uint64_t now,
                         TolmBudPacketPeek* peek);

int tolm_bud_packet_budget_window_reset(TolmBudBudgetWindow* window, std::uint32_t bytes,
                                        std::uint64_t start, std::uint32_t length);
int tolm_bud_packet_budget_decision(std::uint8_t type, std::uint32_t window_bytes,
                                    std::uint32_t used, std::uint32_t packet_bytes,
                                    TolmBudBudgetDecision* decision);
int tolm_bud_packet_budget_window_try_consume(TolmBudBudgetWindow* window, std::uint8_t type,
                                              std::uint64_t now, std::uint32_t packet_bytes,
                                              TolmBudBudgetDecision* decision);
int tolm_bud_packet_budget_window_try_consume_header(TolmBudBudgetWindow* window,
                                                     const TolmBudHeader* header, std::uint64_t now,
                                                     std::uint32_t packet_bytes,
                                                     TolmBudScheduleHint* hint);

int tolm_bud_packet_schedule_hint(const TolmBudHeader* header, std::uint64_t now,
                                  std::uint32_t window_bytes, std::uint32_t used,
                                  std::uint32_t packet_bytes, TolmBudScheduleHint* hint);
int tolm_bud_packet_fanout_plan(const TolmBudScheduleHint* hint, TolmBudFanoutPlan* plan);
int tolm_bud_packet_pacer_decision(const TolmBudScheduleHint* hint, std::uint64_t now,
                                   TolmBudPacerDecision* decision);
int tolm_bud_packet_send_path_decision(TolmBudBudgetWindow* window, const TolmBudHeader* header,
                                       std::uint64_t now, std::uint32_t packet_bytes,
                                       TolmBudSendPathDecision* decision);

int tolm_bud_packet_receive_path_decision(const std::uint8_t* datagram, std::uint64_t len,
                                          std::uint64_t now, TolmBudReceivePathDecision* decision);
int tolm_bud_packet_receive_decision(const TolmBudRoutingHint* hint,
                                     TolmBudReceiveDecision* decision);
int tolm_bud_packet_peer_route_decision(const TolmBudRoutingHint* hint,
                                        TolmBudPeerRouteDecision* decision);
int tolm_bud_packet_receive_dispatch_plan(const TolmBudReceivePathDecision* path,
                                          TolmBudReceiveDispatchPlan* plan);
// order_observed: whether an order observation (packet feedback) was given.
int tolm_bud_packet_receive_feedback_plan(const TolmBudReceivePathDecision* path,
                                          int order_observed, TolmBudReceiveFeedbackPlan* plan);

// A datagram of a peer the hub may or may not know yet (peer_known 1 or 0).
struct TolmBudPeerReceivePlan {
    std::uint8_t peer_known, accept, stale_drop, needs_session, session_path, authenticated,
        media_flag, accept_and_dispatch;
};

struct TolmBudPeerDispatchPlan {
    TolmBudReceiveDispatchPlan dispatch;  // every target gated by accept_and_dispatch
    std::uint8_t accept_and_dispatch, session_dispatch, media_delivery, ordered_path;
};

struct TolmBudPeerLifecyclePlan {
    std::uint8_t handshake, resumption, resumption_reject, new_session_ticket, close, keepalive,
        session_path, authenticated, peer_known;
};

int tolm_bud_packet_peer_receive_plan(const TolmBudReceivePathDecision* path, int peer_known,
                                      TolmBudPeerReceivePlan* plan);
int tolm_bud_packet_peer_dispatch_plan(const TolmBudReceivePathDecision* path, int peer_known,
                                       TolmBudPeerDispatchPlan* plan);
// Takes the whole receive path decision: the route record alone does not carry the type.
int tolm_bud_packet_peer_lifecycle_plan(const TolmBudReceivePathDecision* path, int peer_known,
                                        TolmBudPeerLifecyclePlan* plan);
