#pragma once

// One encrypted conversation with one peer: the handshake pump, resumption, the
// receive dispatch, keep-alive and close, and the reliable and unreliable lanes.
// Every entry point is safe from any thread.

#include <cstdint>

#include "transport/congestion/video_congestion.h"
#include "transport/net/bud_socket.h"
#include "transport/packet/packet_policy.h"
#include "transport/security/bud_crypto.h"
#include "transport/security/bud_identity.h"
#include "transport/video/video_header.h"

extern "C" {

struct TolmBudSession;

struct TolmBudSessionOptions {
    int32_t role;  // TOLM_BUD_ROLE_INITIATOR or TOLM_BUD_ROLE_RESPONDER
    const TolmBudIdentity* identity;
    const uint8_t* pinned_peer_key;  // 32-byte peer public key, or null
    const char* bind_host;
    uint16_t bind_port;
    TolmBudEndpoint remote;
    TolmBudEndpoint secondary;
    uint32_t secondary_delay_ms;
    const TolmBudEndpoint* alternates;
    const uint32_t* alternate_delays_ms;
    uint32_t alternate_count;
    TolmBudSocket* shared_socket;  // retained for the session's life, or null to open one
    const char* psk_cache_dir;     // kept by pointer: the caller keeps it alive
    const uint8_t* ticket_key;     // 32 bytes, responder only
    const uint8_t* binding_id;     // 32 bytes, with binding_key
    const uint8_t* binding_key;
    uint32_t connection_index;
    uint32_t sender_budget_bytes;
    uint32_t sender_budget_window_us;
};

int tolm_bud_session_open(const TolmBudSessionOptions* options, TolmBudSession** out);
TolmBudSession* tolm_bud_session_retain(TolmBudSession* session);
void tolm_bud_session_release(TolmBudSession* session);
void tolm_bud_session_close(TolmBudSession* session);

int tolm_bud_session_local_port(const TolmBudSession* session, uint16_t* port);
TolmBudSocket* tolm_bud_session_socket(const TolmBudSession* session);
uint64_t tolm_bud_session_local_routing_connection_id(const TolmBudSession* session);
int tolm_bud_session_set_connection_index(TolmBudSession* session, uint32_t index);
int tolm_bud_session_update_sender_budget(TolmBudSession* session, uint32_t bytes,
                                          uint32_t window_us);

int tolm_bud_session_poll(TolmBudSession* session);
int tolm_bud_session_tick(TolmBudSession* session);
int tolm_bud_session_ingest_datagram(TolmBudSession* session, const TolmBudEndpoint* from,
                                     const uint8_t* data, uint64_t length);
int tolm_bud_session_ingest_datagram_at(TolmBudSession* session, const TolmBudEndpoint* from,
                                        const uint8_t* data, uint64_t length, uint64_t arrival_us);
int tolm_bud_session_process_datagram(TolmBudSession* session, const TolmBudEndpoint* from,
                                      const uint8_t* data, uint64_t length);
uint32_t tolm_bud_session_wait_timeout_ms(TolmBudSession* session, uint32_t requested_ms);

int tolm_bud_session_send_keepalive(TolmBudSession* session);
int tolm_bud_session_send_close(TolmBudSession* session, uint8_t reason);

int tolm_bud_session_is_ready(TolmBudSession* session);
int tolm_bud_session_is_early_ready(TolmBudSession* session);
int tolm_bud_session_negotiated_cipher(TolmBudSession* session);
int tolm_bud_session_is_resumed(const TolmBudSession* session);
int tolm_bud_session_is_peer_closed(TolmBudSession* session);
uint8_t tolm_bud_session_peer_close_reason(TolmBudSession* session);
int tolm_bud_session_matches_session_binding(const TolmBudSession* session,
                                             const uint8_t binding_id[32]);
// Whether a datagram from this source belongs to the session's current path (the primary
// endpoint, or during an initiator's race an alternate its flight went to).
int tolm_bud_session_matches_endpoint(TolmBudSession* session, const TolmBudEndpoint* endpoint);
// The peer endpoint the session settled on; -6 until the keys are ready and any race
// over alternate addresses has ended.
int tolm_bud_session_selected_endpoint(TolmBudSession* session, TolmBudEndpoint* out);
int tolm_bud_session_matches_handshake(TolmBudSession* session, const uint8_t* datagram,
                                       uint64_t length);

// Reliable lanes: ordered, acknowledged, retransmitted; at most 1,173 bytes each.
int tolm_bud_session_send_control(TolmBudSession* session, const uint8_t* data, uint64_t length);
int tolm_bud_session_send_input_reliable(TolmBudSession* session, const uint8_t* data,
                                         uint64_t length);
int tolm_bud_session_send_bulk(TolmBudSession* session, const uint8_t* data, uint64_t length);
// Receive the next message into buffer; -6 when none, -3 when the buffer is too small
// (the message stays queued and its length is reported).
int tolm_bud_session_recv_control(TolmBudSession* session, uint8_t* buffer, uint64_t capacity,
                                  uint64_t* length);
int tolm_bud_session_recv_input_reliable(TolmBudSession* session, uint8_t* buffer,
                                         uint64_t capacity, uint64_t* length);
int tolm_bud_session_recv_bulk(TolmBudSession* session, uint8_t* buffer, uint64_t capacity,
                               uint64_t* length);

// Unreliable lanes: one datagram per message, bounded receive queues.
int tolm_bud_session_send_audio(TolmBudSession* session, const uint8_t* data, uint64_t length);
int tolm_bud_session_send_input_realtime(TolmBudSession* session, const uint8_t* data,
                                         uint64_t length);
int tolm_bud_session_recv_audio(TolmBudSession* session, uint8_t* buffer, uint64_t capacity,
                                uint64_t* length);
int tolm_bud_session_recv_input_realtime(TolmBudSession* session, uint8_t* buffer,
                                         uint64_t capacity, uint64_t* length);
int tolm_bud_session_recv_video(TolmBudSession* session, uint8_t* buffer, uint64_t capacity,
                                uint64_t* length);
int tolm_bud_session_has_pending_receive(TolmBudSession* session, int include_bulk);

// A received payload handed over without a copy; owner must be null when handed in,
// and the record goes back through tolm_bud_received_packet_release.
struct TolmBudReceivedPacket {
    const uint8_t* data;
    uint64_t length;
    void* owner;
    uint64_t arrival_us;
};
void tolm_bud_received_packet_release(TolmBudReceivedPacket* packet);
int tolm_bud_session_take_video(TolmBudSession* session, TolmBudReceivedPacket* out);
int tolm_bud_session_take_audio(TolmBudSession* session, TolmBudReceivedPacket* out);
int tolm_bud_session_take_input_realtime(TolmBudSession* session, TolmBudReceivedPacket* out);

// Video: chunks of encoded frames (header + payload of at most 1,160 bytes), queued with
// delivery deadlines and sent in paced bursts.
struct TolmQuicVideoDatagramPart {
    const TolmVideoHeader* header;
    const uint8_t* payload;
    uint64_t payload_length;
    uint32_t admission_budget_us;  // how long the caller may wait for the session; 0 = no bound
    uint32_t delivery_budget_us;   // deadline from the batch call; 0 = none
    uint8_t flush;                 // a keyframe start here supersedes older queued frames
};
int tolm_bud_session_send_video_datagram_parts_batch(TolmBudSession* session,
                                                     const TolmQuicVideoDatagramPart* parts,
                                                     uint32_t count);
int tolm_bud_session_send_video_datagram_parts(TolmBudSession* session,
                                               const TolmVideoHeader* header,
                                               const uint8_t* payload, uint64_t length);
int tolm_bud_session_send_video(TolmBudSession* session, const uint8_t* datagram, uint64_t length);

// Endpoints: the hub asks whether an address is the session's and whether a datagram
// from a new address proves it belongs here (the peer's address changed).
int tolm_bud_session_add_learned_endpoint(TolmBudSession* session, const TolmBudEndpoint* endpoint);
int tolm_bud_session_can_accept_endpoint_rebind(TolmBudSession* session,
                                                const TolmBudEndpoint* source,
                                                const uint8_t* datagram, uint64_t length);
int tolm_bud_session_can_accept_endpoint_rebind_with_path(TolmBudSession* session,
                                                          const TolmBudEndpoint* source,
                                                          const uint8_t* datagram, uint64_t length,
                                                          const TolmBudReceivePathDecision* path);

// The received-bytes total (for idle time-outs) and a few counters for tests and
// diagnostics.
struct TolmBudSessionCounters {
    uint64_t bytes_received;
    uint64_t bytes_sent;
    uint64_t handshake_sends;
    uint64_t handshake_retransmissions;
    uint64_t handshake_received;
    uint64_t handshake_dropped;
    uint64_t open_failures;
    uint64_t keepalives_received;
    uint64_t early_input_refused;
    uint64_t resumption_refused;
    uint64_t input_received;  // realtime input packets opened and queued
    uint64_t input_replaced;  // realtime input dropped for a newer one or the queue bound
    uint64_t input_expired;   // realtime input past its deadline before it was read
    uint64_t wire_bytes;      // bytes charged to the wire pacers (UDP/IP headers included)
    uint64_t video_queued, video_queue_dropped, audio_queued, audio_queue_dropped;
    uint64_t audio_sent, input_realtime_sent, media_packets_sent;
    uint64_t input_reliable_sent, input_reliable_received, control_sent, control_received;
    uint64_t bulk_sent, bulk_received, bulk_bytes, bulk_pacer_waits;
    uint64_t video_chunks_sent, video_packets_sent, video_bytes, video_retransmissions;
    uint64_t video_pacer_waits, video_pending_dropped, video_superseded;
    uint64_t repair_requests_sent, repair_requests_received;
    uint64_t rebinds;
    uint64_t coalesced_sent, coalesced_inner_sent, coalesce_bytes_saved, coalesce_age_flushes;
    uint64_t coalesced_received, coalesced_inner_received;
    uint64_t audio_repair_requests, audio_resends, audio_resend_expired, audio_resend_bytes;
    // Packet feedback (type 24) sent: batches and video acknowledgements, failed sends,
    // entries lost to a full batch, and why batches were flushed.
    uint64_t feedback_sent, feedback_bytes_sent, feedback_send_failures, feedback_entries_lost;
    uint64_t feedback_flush_aux, feedback_flush_not_calm, feedback_flush_full, feedback_flush_count,
        feedback_flush_span;
    uint64_t video_acks_sent, video_arrival_duplicates, video_arrival_reordered;
    // Packet feedback received: packets, receipts, what they reported, and payloads that
    // did not decode (video acknowledgements while they are off count here too).
    uint64_t feedback_received, feedback_receipts, feedback_received_ok, feedback_lost,
        feedback_late, feedback_failures, ack_floors_received;
    uint64_t feedback_largest_gap, feedback_largest_jitter_us;
    uint64_t video_unconfirmed_dropped;  // chunks the socket could not confirm, dropped as lost
    uint64_t upload_requests_sent, upload_requests_received, upload_grants_sent,
        upload_grants_received, upload_revokes_sent, upload_revokes_received, upload_acks_sent,
        upload_acks_received;
    uint64_t video_upload_holds;  // video batches refused while an uploader had the link
    // STUN binding messages on the session's socket: requests (those with the punch
    // attribute, from the primary endpoint, with the attribute's first flag), answers sent,
    // success responses (and those from the primary endpoint).
    uint64_t stun_requests, stun_requests_with_attribute, stun_requests_from_primary,
        stun_requests_flagged, stun_answers, stun_responses, stun_responses_from_primary;
    // Sender budget outcomes: the decision's marks, data packets over budget (sent all the
    // same), refused packets and their bytes.
    uint64_t budget_urgent, budget_immediate, budget_paced, budget_bypass, budget_deadline,
        budget_over, budget_refused, budget_refused_bytes;
    // Bytes of reliable and unreliable lane packets sent, by data channel 0 to 6.
    uint64_t channel_bytes_sent[7];
    // Clear-text repair requests that came before the keys (dropped).
    uint64_t repair_requests_before_keys;
    // Packets not delivered because their deadline had passed on arrival.
    uint64_t stale_drops;
};
int tolm_bud_session_counters(TolmBudSession* session, TolmBudSessionCounters* out);

// Statistics: the counter block and figures filled at copy time.
struct TolmBudSessionStats {
    TolmBudSessionCounters counters;
    uint64_t pending_video;
    uint64_t oldest_pending_us;
    uint32_t video_rate_kbps;
    TolmBudSocketBatchStats socket;
    uint64_t srtt_us, rttvar_us, rto_us;  // first reliable lane with a sample
    uint32_t max_in_flight, max_window;   // across the three reliable lanes
    uint32_t windows_send_high, windows_receive_high, windows_send_pressure,
        windows_receive_pressure;
};
int tolm_bud_session_stats(TolmBudSession* session, TolmBudSessionStats* out);

// Media controls. The try-lock calls return -4 when the session is busy: ask again.
int tolm_bud_session_set_media_blocked(TolmBudSession* session, int video_blocked,
                                       int audio_blocked);
int tolm_bud_session_set_link_group(TolmBudSession* session, const uint64_t group[2]);
int tolm_bud_session_set_link_weight(TolmBudSession* session, uint32_t weight);
// Whether the sender takes the receiver's video acknowledgements (off when a session is
// opened): acknowledged chunks are not sent again, a gap they show is repaired at once,
// and the acknowledged floor goes back to the receiver.
int tolm_bud_session_set_video_acknowledgements(TolmBudSession* session, int on);
int tolm_bud_session_video_congestion_configure(TolmBudSession* session, uint32_t min_kbps,
                                                uint32_t max_kbps, uint32_t setting);
int tolm_bud_session_video_congestion_snapshot(TolmBudSession* session,
                                               TolmBudVideoCongestionSnapshot* out);
struct TolmBudCaptureAdmission {
    uint32_t pending_chunks;
    uint32_t wire_rate_kbps;
    uint64_t oldest_pending_us;
};
// 0: capture the next frame; -4: skip it (the pending video would not fit the pacer's
// share of one frame interval) or busy; -1: bad arguments.
int tolm_bud_session_video_capture_admission(TolmBudSession* session, uint32_t frames_per_second,
                                             TolmBudCaptureAdmission* out);
struct TolmBudBulkFeedback {
    uint64_t rtt_us;
    uint64_t unacked_bytes;  // upper bound: in-flight slots at the largest message size
    uint64_t retransmissions;
    uint32_t window;
    uint32_t may_run_free;
};
int tolm_bud_session_bulk_feedback(TolmBudSession* session, TolmBudBulkFeedback* out);
int tolm_bud_session_peer_rtt_us(TolmBudSession* session, uint32_t* out);
// 1 when bulk must yield to video (video queued, sent or received lately, the session
// just became ready, a host session while any host session wants video, or a client
// without the host's leave to upload).
int tolm_bud_session_video_activity(TolmBudSession* session, int* active);
// Host sessions only: whether this session's viewer wants video (1, the state after open)
// or not (0). Clients upload at full speed only while no host session of the process wants
// video. -1 for bad arguments, -6 for a client session.
int tolm_bud_session_set_video_subscription(TolmBudSession* session, int subscribed);

}  // extern "C"
