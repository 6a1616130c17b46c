#pragma once

// The session record shared by the session's source files, and the few helpers they
// share. Not part of the public interface.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "transport/congestion/link_budget.h"
#include "transport/congestion/video_congestion.h"
#include "transport/packet/packet_feedback.h"
#include "transport/packet/packet_policy.h"
#include "transport/packet/reliability.h"
#include "transport/session/bud_session.h"
#include "transport/session/latency_guard.h"
#include "transport/session/latest_input.h"
#include "transport/session/video_burst.h"
#include "transport/video/video_ack.h"
#include "transport/video/video_channel.h"

namespace tolm::bud {

inline constexpr uint64_t kMaxDatagram = 1229;
inline constexpr uint64_t kMaxReliablePayload = 1173;
inline constexpr uint64_t kFlightMax = 270;
inline constexpr uint64_t kOpeningMax = 256;
inline constexpr size_t kVideoQueueMax = 4096;
inline constexpr size_t kAudioQueueMax = 32;
inline constexpr size_t kRealtimeInputQueueMax = 64;
inline constexpr size_t kBulkWaitingMax = 64;
inline constexpr uint32_t kVideoPendingMax = 4000;
inline constexpr uint32_t kVideoBatchMax = 64;
inline constexpr uint64_t kNoDeadline = ~uint64_t{0};

enum Reliable { kRelInput = 0, kRelControl = 1, kRelBulk = 2 };

// One received payload waiting for its reader.
struct Datagram {
    std::vector<uint8_t> bytes;
    TolmBudInputKey key{};
    uint64_t expires_us = 0;  // realtime input only; 0 never expires
    uint64_t arrival_us = 0;
    uint32_t sequence = 0;  // packet sequence (realtime input ordering)
    uint32_t mark = 0;      // last reliable input sent before it
    bool has_mark = false;
};

// A bulk packet the reliability layer asked to have sent, waiting for the pacers.
struct BulkPacket {
    uint32_t sequence = 0;
    std::vector<uint8_t> bytes;  // unsealed packet as the reliability layer built it
};

// A video chunk (or a header-less video datagram) waiting for the drain.
struct VideoEntry {
    uint64_t deadline_us = kNoDeadline;
    uint64_t queued_us = 0;
    uint32_t sequence = 0;
    uint32_t frame_id = 0;
    uint8_t stream = 0;
    bool has_header = false;
    std::vector<uint8_t> bytes;  // what is sealed: channel encoding or the datagram
};

struct StreamState {
    bool superseded = false;
    uint32_t superseded_id = 0;
    bool needs_keyframe = false;
    bool has_last = false;
    uint32_t last_id = 0;
};

inline constexpr uint32_t kAudioRingSlots = 16;
inline constexpr uint32_t kAudioTrackers = 8;

// A sent audio frame kept for a resend on request.
struct AudioSlot {
    bool valid = false;
    bool resent = false;
    TolmBudHeader header{};
    std::vector<uint8_t> payload;
};

// A received-audio gap the receiver may still ask to have filled.
struct AudioTracker {
    uint32_t sequence = 0;
    uint64_t first_missing_us = 0;
    uint64_t last_request_us = 0;
    uint32_t requests = 0;
    bool active = false;
};

struct Alternate {
    TolmBudEndpoint endpoint{};
    uint32_t delay_ms = 0;
    uint64_t sent_us = 0;
};

// Audio repair (session_audio.cpp); all but request_missing_audio need state_mu held.
void remember_audio(TolmBudSession* s, const TolmBudHeader& h, const uint8_t* p, uint64_t len);
void clear_audio_ring(TolmBudSession* s);
void observe_audio(TolmBudSession* s, uint32_t sequence, const uint8_t* p, uint64_t len);
void request_missing_audio(TolmBudSession* s);
// Takes state_mu itself.
void handle_audio_request(TolmBudSession* s, const uint8_t* p, uint64_t len);

}  // namespace tolm::bud

struct TolmBudSession {
    std::atomic<uint32_t> refs{1};
    TolmBudSocket* socket = nullptr;
    TolmBudCrypto* crypto = nullptr;

    // Order when nested: recv -> state -> crypto -> pacer; path is innermost.
    std::mutex recv_mu, state_mu, crypto_mu, path_mu, pacer_mu, coalesce_mu;

    int role = 0;
    TolmBudEndpoint endpoint{};
    bool has_endpoint = false;
    std::atomic<uint64_t> local_id{0}, peer_id{0};
    std::atomic<uint32_t> peer_caps{0};

    // Alternates of an initiator (under path_mu).
    std::vector<tolm::bud::Alternate> alternates;
    bool alternates_active = false;
    uint64_t race_start_us = 0;
    uint32_t learned_count = 0;

    TolmBudIdentity identity{};
    bool has_identity = false;
    uint8_t pinned[32] = {};
    uint8_t pinned_fingerprint[32] = {};
    bool has_pinned = false;
    TolmBudSessionBinding binding{};
    bool has_binding = false;
    uint8_t ticket_key[32] = {};
    bool issues_tickets = false;
    uint8_t resume_ticket_id[16] = {};
    bool has_resume_ticket_id = false;
    const char* psk_dir = nullptr;
    std::atomic<uint32_t> connection_index{0};
    bool budget_on = false;
    TolmBudBudgetWindow budget{};
    // First bytes of the last clear-text repair request that came before the keys, kept
    // for diagnostics (under recv_mu).
    uint8_t early_repair_bytes[3] = {};

    bool ready_noted = false;
    bool resumed = false;
    uint64_t resume_start_us = 0;
    std::atomic<uint64_t> ready_us{0};
    uint8_t flight[tolm::bud::kFlightMax] = {};
    uint64_t flight_len = 0;
    uint64_t flight_sent_us = 0;
    uint8_t retransmits = 0;
    uint64_t late_deadline_us = 0;
    uint8_t late_count = 0;
    uint8_t opening[tolm::bud::kOpeningMax] = {};
    uint8_t opening_type = 0;
    uint64_t opening_len = 0;

    bool closed = false;
    uint8_t close_reason = 0;
    uint32_t sequence[9] = {};
    uint64_t control_probe_us = 0;

    TolmBudReliability* rel[3] = {};
    // A delivered message the reader's buffer could not take yet.
    std::vector<uint8_t> held[3];
    bool has_held[3] = {};
    std::deque<tolm::bud::Datagram> video_queue;
    std::deque<tolm::bud::Datagram> audio_queue;
    std::deque<tolm::bud::Datagram> input_queue;

    // Ordering of the two input lanes.
    uint32_t last_reliable_input_sent = 0;
    uint32_t last_reliable_input_delivered = 0;
    uint32_t last_marked_input_delivered = 0;
    bool marked_input_delivered = false;

    // Bulk send queue and pacing against video (pacers under pacer_mu).
    std::deque<tolm::bud::BulkPacket> bulk_queue;
    TolmBudWirePacer video_pacer{};
    TolmBudWirePacer saved_pacer{};
    TolmBudWirePacer bulk_pacer{};
    TolmBudWirePacer burst_pacer{};
    bool bulk_free = false;

    // Upload arbitration (session_upload.cpp). Responder fields under the registry mutex,
    // initiator fields under state_mu; times from the arbitration clock.
    TolmBudSession* upload_next = nullptr;
    bool upload_registered = false;
    bool upload_unsubscribed = false;
    uint64_t upload_hold_until_us = 0;
    uint64_t upload_acked_generation = 0;
    uint64_t upload_last_revoke_us = 0;
    uint64_t upload_request_counter = 0;
    uint64_t upload_request_expiry_us = 0;
    uint64_t upload_grant_until_us = 0;
    uint64_t upload_known_generation = 0;
    uint64_t upload_next_request_us = 0;
    uint64_t upload_active_until_us = 0;

    // Video send side (under state_mu).
    std::deque<tolm::bud::VideoEntry> video_pending;
    tolm::bud::StreamState streams[256];
    uint64_t video_min_deadline_us = tolm::bud::kNoDeadline;
    uint64_t next_video_us = 0;
    TolmBudVideoChannel* send_channel = nullptr;
    TolmBudVideoCongestion* congestion = nullptr;
    uint32_t congestion_min_kbps = 0, congestion_max_kbps = 0, congestion_setting = 0;
    int congestion_mode = 0;
    tolm::bud::LatencyGuard guard;
    uint32_t acked_floor = 0;
    uint64_t retransmit_interval_us = 0;
    uint64_t retry_backoff_us = 0;
    // The send channel's whole-window scans (floor, retry search, recovery pressure) run
    // at most once a millisecond; their results change no faster than acknowledgements
    // and retry waits (at least 2 ms) move them.
    uint64_t floor_scan_us = 0, repair_scan_us = 0, pressure_scan_us = 0;
    uint32_t recovery_pressure = 0;
    // Sender side of feedback (under state_mu). Video acknowledgements are off unless
    // switched on (the hub does for its peers); while off, received acknowledgements only
    // count as failures and no ack floor goes out.
    bool video_acks_on = false;
    uint32_t video_ack_highest = 0;
    uint32_t ack_floor_reported = 0;
    uint64_t ack_floor_sent_us = 0;
    TolmBudVideoBurstState burst_state{};
    std::shared_ptr<struct TolmBudBurstTrace> burst_trace;
    std::atomic<uint64_t> burst_trace_missed{0};  // trace calls that found the session busy
    // The socket's batch send; tests replace it to see how datagrams of unknown fate go.
    int (*batch_send)(TolmBudSocket*, const TolmBudEndpoint*, const void* const*, const uint64_t*,
                      uint64_t, uint64_t*, uint64_t, uint64_t*,
                      TolmBudBatchTrace*) = tolm_bud_socket_send_batch_until_traced_ex;
    std::atomic<uint64_t> last_video_send_us{0};
    std::atomic<uint64_t> driver_woken_us{0};  // last reliable send that woke the driver
    std::atomic<uint64_t> last_video_arrival_us{0};
    bool video_blocked = false;
    // Latest congestion pressure reported by the peer's packet feedback (under state_mu);
    // the sender budget reads it.
    TolmBudCongestionState congestion_pressure{};
    bool has_congestion_pressure = false;
    bool audio_blocked = false;

    // Audio repair (under state_mu): the sender's ring and the receiver's gap trackers.
    tolm::bud::AudioSlot audio_ring[tolm::bud::kAudioRingSlots];
    tolm::bud::AudioTracker audio_trackers[tolm::bud::kAudioTrackers];
    bool audio_seen = false;
    uint32_t last_audio_sequence = 0;

    // Shared link budget seat (under pacer_mu).
    TolmBudLinkMember* link_seat = nullptr;
    uint64_t link_group[2] = {};

    // Video receive side (under recv_mu).
    TolmBudVideoChannel* recv_channel = nullptr;
    uint64_t metadata_request_us = 0;
    // Receiver feedback (under recv_mu): the packet feedback batch, arrival bookkeeping
    // of video packets and the video acknowledgement cadence.
    TolmBudFeedbackBatch feedback_batch{};
    TolmBudFeedbackCadenceConfig feedback_cadence =
        tolm_bud_packet_feedback_default_cadence_config();
    bool has_newest_video_sequence = false;
    uint32_t newest_video_sequence = 0;
    bool has_video_timestamp = false;
    uint64_t video_timestamp = 0, video_timestamp_arrival_us = 0;
    uint32_t inter_arrival_us = 0, timestamp_delta_us = 0, arrival_jitter_us = 0;
    bool has_arrival_entry = false;
    TolmBudFeedbackEntry arrival_entry{};
    uint64_t arrival_entries = 0;
    uint64_t arrival_echo_us = 0;
    std::atomic<uint64_t> last_compact_video_us{0};
    TolmBudVideoAckReceiver ack_receiver{};
    uint32_t ack_receipts = 0;
    bool ack_due = false, ack_gap = false, ack_sent = false;
    uint32_t ack_sent_floor = 0;
    uint64_t ack_sent_us = 0;
    // Order observers of the peer's packets, one per sequence space (under recv_mu).
    TolmBudOrderState arrival_order[9]{};

    // Small sealed packets waiting to share one datagram (under coalesce_mu).
    std::vector<uint8_t> coalesce[4];
    uint32_t coalesce_count = 0;
    uint64_t coalesce_since_us = 0;

    uint64_t arrival_us = 0;
    TolmBudSessionCounters counters{};
};

namespace tolm::bud {

uint64_t now_us();
// The send channel's recovery pressure, scanned at most once a millisecond (state mutex held).
uint32_t video_recovery_pressure(TolmBudSession* s, uint64_t now);
// Serial comparison of 32-bit sequences: a comes after b.
inline bool sequence_newer(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - b) > 0;
}
bool crypto_ready(TolmBudSession* s);
bool crypto_early_ready(TolmBudSession* s);
bool current_endpoint(TolmBudSession* s, TolmBudEndpoint* out);
void set_endpoint(TolmBudSession* s, const TolmBudEndpoint& e);
uint32_t next_sequence(TolmBudSession* s, uint8_t type);
int send_to(TolmBudSession* s, const TolmBudEndpoint& to, const uint8_t* data, uint64_t len);
// Sends to the primary endpoint; small control packets may wait to be coalesced.
int send_raw(TolmBudSession* s, const uint8_t* data, uint64_t len);
// Sends to the primary endpoint at once.
int send_raw_now(TolmBudSession* s, const uint8_t* data, uint64_t len);
// Builds, seals and sends one packet of the given type carrying the peer's routing id.
int send_sealed(TolmBudSession* s, uint8_t type, const uint8_t* payload, uint64_t len,
                bool early = false);
// Seals header+payload into out (at most kMaxDatagram); returns the datagram length or 0.
uint64_t seal_into(TolmBudSession* s, const TolmBudHeader& h, const uint8_t* payload, uint64_t len,
                   bool early, uint8_t* out);
// Seals a packet the reliability layer built (peer routing id, sealed flag); 0 on failure.
uint64_t seal_reliable_packet(TolmBudSession* s, const uint8_t* datagram, uint64_t len,
                              uint8_t* out);
// Wire size of a datagram of len bytes to the current endpoint (UDP/IP headers included).
uint64_t wire_size(TolmBudSession* s, uint64_t len);
// Charges the wire pacers with a datagram that went out; pacer_mu must not be held.
void charge_wire(TolmBudSession* s, uint64_t len);

// Media metadata of a data packet (timestamp, deadline, signal); -1 when not allowed.
int fill_media_metadata(uint8_t type, const uint8_t* payload, uint64_t len, TolmBudHeader* h);

// Lanes (session_lanes.cpp); the caller holds state_mu.
void push_video(TolmBudSession* s, const uint8_t* p, uint64_t len);
void push_audio(TolmBudSession* s, const uint8_t* p, uint64_t len);
void push_realtime_input(TolmBudSession* s, const TolmBudHeader& h, const uint8_t* p, uint64_t len);
void drop_expired_input(TolmBudSession* s);
void clear_lanes(TolmBudSession* s);
int bulk_intercept(TolmBudSession* s, const uint8_t* datagram, uint64_t len);
void drain_bulk(TolmBudSession* s);
bool video_active_for_bulk(TolmBudSession* s);

// Video (session_video.cpp).
void drain_video(TolmBudSession* s, uint64_t bound_us);
void handle_video_packet(TolmBudSession* s, const TolmBudHeader& h, const uint8_t* p, uint64_t len);
void handle_repair_request(TolmBudSession* s, const uint8_t* p, uint64_t len);
void video_periodic(TolmBudSession* s);
void clear_video(TolmBudSession* s);
void destroy_video(TolmBudSession* s);
// Sends prepared datagrams to the primary endpoint; returns how many went out.
uint64_t send_batch(TolmBudSession* s, const uint8_t* const* datagrams, const uint64_t* lengths,
                    uint64_t count, uint64_t deadline_us);

// Coalescing (session_coalesce.cpp).
int coalesce_or_send(TolmBudSession* s, const uint8_t* data, uint64_t len);
int flush_coalesced(TolmBudSession* s);
// How long the oldest waiting packet has waited; false when nothing waits.
bool coalesce_age(TolmBudSession* s, uint64_t now, uint64_t* age);
int decode_coalesced(const TolmBudHeader& outer, const uint8_t* payload, uint64_t len,
                     std::vector<std::vector<uint8_t>>* inner);

// Endpoints (session_path.cpp).
void add_alternate(TolmBudSession* s, const TolmBudEndpoint& e, uint32_t delay_ms);
void race_alternates(TolmBudSession* s, const uint8_t* flight, uint64_t len);
bool admit_initiator_handshake(TolmBudSession* s, const TolmBudEndpoint* from);
// 1 when a packet from a new source proves it belongs to this session; recv_mu held.
int rebind_decision(TolmBudSession* s, const TolmBudEndpoint* source, const uint8_t* datagram,
                    const TolmBudReceivePathDecision& path);

}  // namespace tolm::bud
