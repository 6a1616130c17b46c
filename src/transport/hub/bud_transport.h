#pragma once

// The transport hub: one UDP endpoint that serves up to eight peer sessions (server
// mode) or one session to a host over a socket shared by up to 32 client transports
// (client mode). Its poll thread drives every session and calls the application's
// callbacks; host and client code reach it through the operations table that the
// session facade holds.

#include <cstdint>

#include "transport/net/bud_socket.h"
#include "transport/security/bud_ticket.h"
#include "transport/session/bud_session.h"
#include "transport/session/video_burst.h"
#include "transport/stun/reachability.h"
#include "transport/stun/stun.h"
#include "transport/video/video_header.h"

extern "C" {

struct TolmBudTransport;

enum : uint32_t {
    TOLM_BUD_TRANSPORT_MAX_PEERS = 8,
    TOLM_BUD_HUB_MAX_MEMBERS = 32,
    TOLM_BUD_MAX_SESSION_BINDINGS = 32,
    TOLM_BUD_MAX_ALTERNATES = 5,
};

// Stream lanes as the stream callbacks report them.
enum TolmBudStreamLane : uint32_t {
    TOLM_BUD_STREAM_LANE_CONTROL = 0,
    TOLM_BUD_STREAM_LANE_INPUT_RELIABLE = 1,
    TOLM_BUD_STREAM_LANE_BULK = 2,
};

// Stream kinds as senders name them.
enum TolmReliableStreamKind : uint32_t {
    TOLM_STREAM_KIND_CONTROL = 0,
    TOLM_STREAM_KIND_BULK = 1,
    TOLM_STREAM_KIND_INPUT = 2,
};

// The closed callbacks' reason when the transport closed the peer itself (idle,
// revoked, replaced).
inline constexpr uint32_t TOLM_BUD_CLOSE_LOCAL = static_cast<uint32_t>(-5);
// The closed callbacks' reason when the far side closed with reason byte 3.
inline constexpr uint32_t TOLM_BUD_CLOSE_PEER_REASON_3 = 0x42550003u;

struct TolmBudTransportConfig {
    uint32_t server_mode;
    void* context;
    void (*on_connected)(void* context);
    void (*on_closed)(void* context, uint32_t reason);
    void (*on_datagram)(void* context, const uint8_t* data, uint64_t length);
    void (*on_datagram_packet)(void* context, TolmBudReceivedPacket* packet);
    void (*on_stream_data)(void* context, const uint8_t* data, uint64_t length, int flag);
    void (*on_connected_ex)(void* context, uint32_t index);
    void (*on_closed_ex)(void* context, uint32_t index, uint32_t reason);
    void (*on_datagram_ex)(void* context, uint32_t index, const uint8_t* data, uint64_t length);
    void (*on_datagram_packet_ex)(void* context, uint32_t index, TolmBudReceivedPacket* packet);
    void (*on_stream_data_ex)(void* context, uint32_t index, const uint8_t* data, uint64_t length,
                              int flag);
    void (*on_stream_data_lane)(void* context, uint32_t index, uint32_t lane, const uint8_t* data,
                                uint64_t length, int flag);
    uint32_t fixed_connection_index;
    uint32_t peer_slots;
    const char* bind_address;
    const TolmBudEndpoint* first_alternate;
    uint32_t first_alternate_delay_ms;
    TolmBudSocket* hub_socket;
    TolmBudTransport* hub_of;
    TolmBudSocket* listen_socket;  // owned by the transport from creation on
    const uint8_t* identity;       // 64 bytes: public key then private seed
    const uint8_t* pinned_peer_key;
    TolmBudPskCache* resumption_cache;
    const uint8_t* ticket_key;
    const uint8_t* binding_id;
    const uint8_t* binding_key;
    uint8_t require_session_binding;
};

struct TolmBudTransportPeerCallbacks {
    void (*on_connected_peer)(void* context, uint32_t index, uint64_t incarnation);
    void (*on_closed_peer)(void* context, uint32_t index, uint64_t incarnation, uint32_t reason);
    void (*on_datagram_peer)(void* context, uint32_t index, uint64_t incarnation,
                             const uint8_t* data, uint64_t length);
    void (*on_stream_data_peer)(void* context, uint32_t index, uint64_t incarnation, uint32_t lane,
                                const uint8_t* data, uint64_t length, int flag);
    void (*on_keepalive_peer)(void* context, uint32_t index, uint64_t incarnation);
};

struct TolmQuicCredentialConfig {
    const char* alpn;  // "tolm"
    const void* reserved[4];
};

struct TolmBudPeerLockFigures {
    uint32_t connection_index;
    uint64_t longest_us;
    uint64_t slow;
    uint64_t count;
    uint64_t buckets[9];
    uint64_t p95_bound_us;
};

// Filled by the operations table's get_stats.
struct TolmBudTransportStats {
    uint8_t peer_present;
    uint8_t capability;  // always 1 from this transport
    uint8_t connected;
    uint32_t connection_index;
    uint64_t send_rate;     // bytes per second
    uint64_t receive_rate;  // bytes per second
    uint32_t rtt_us;
    // first peer's session figures
    uint64_t bytes_sent;
    uint64_t bytes_received;
    uint64_t packets_sent;
    uint64_t packets_lost;
    uint64_t keepalives_received;
    // transport counters
    uint64_t sends_without_index;
    uint64_t rebinds_accepted;
    uint64_t rebind_attempts;
    uint64_t rebinds_refused;
    uint64_t routing_hits;
    uint64_t routing_unknown;
    uint64_t routing_quarantined;
    uint64_t routing_rotations;
    uint64_t routing_sync_failures;
    uint64_t listener_allocation_failures;
    uint64_t poll_rounds;
    uint64_t lane_limit_hits;
    uint64_t budget_exhausted_rounds;
    uint64_t datagrams_received;
    uint64_t datagrams_dropped;
    uint64_t stun_requests_answered;
    uint64_t stun_stray_responses;
    uint64_t open_attempts;
    uint64_t peers_opened;
    uint64_t opens_rejected;
    uint64_t datagrams_ingested;
    uint64_t ingest_errors;
    uint64_t bulk_skipped_paused;
    uint64_t idle_timeouts;
    uint32_t last_packet_type;
    uint32_t last_reject_code;
    uint32_t last_reject_type;
    uint32_t slot_limit;
    uint32_t peer_count;
    // lock waits over all peers, the worst peer and the four with the highest figures
    TolmBudPeerLockFigures lock_all;
    TolmBudPeerLockFigures lock_worst;
    TolmBudPeerLockFigures lock_top[4];
    // sums and maxima over all peers
    uint64_t total_bytes_sent;
    uint64_t total_bytes_received;
    uint64_t total_keepalives_received;
};

struct TolmQuicTransportOps {
    int (*configure_credentials)(void* context, const TolmQuicCredentialConfig* credentials);
    int (*listen)(void* context, uint16_t port);
    int (*connect)(void* context, const char* host, uint16_t port, uint16_t local_port,
                   const uint8_t* ticket);
    int (*send_datagram)(void* context, const uint8_t* data, uint64_t length);
    int (*send_datagram_to)(void* context, uint32_t peer, const uint8_t* data, uint64_t length);
    int (*send_video_datagram_parts_to)(void* context, uint32_t peer, const TolmVideoHeader* header,
                                        const uint8_t* payload, uint64_t payload_length);
    int (*send_video_datagram_parts_batch_to)(void* context, uint32_t peer,
                                              const TolmQuicVideoDatagramPart* parts,
                                              uint64_t count);
    int (*send_stream)(void* context, const uint8_t* data, uint64_t length, uint32_t reserved);
    int (*send_stream_ex)(void* context, uint32_t kind, const uint8_t* data, uint64_t length,
                          uint32_t reserved);
    int (*send_stream_ex_to)(void* context, uint32_t peer, uint32_t kind, const uint8_t* data,
                             uint64_t length, uint32_t reserved);
    int (*get_stats)(void* context, TolmBudTransportStats* stats);
    int (*get_capabilities)(void* context, TolmBudTransportStats* stats);
    int (*close)(void* context, uint32_t code);
    void* context;
};

// Creation, destruction and queries.
int tolm_bud_transport_create(const TolmBudTransportConfig* config, TolmBudTransport** out);
int tolm_bud_transport_create_with_peer_callbacks(const TolmBudTransportConfig* config,
                                                  const TolmBudTransportPeerCallbacks* callbacks,
                                                  TolmBudTransport** out);
void tolm_bud_transport_destroy(TolmBudTransport* transport);
TolmQuicTransportOps tolm_bud_transport_callbacks(TolmBudTransport* transport);
uint16_t tolm_bud_transport_local_port(TolmBudTransport* transport);
TolmBudSocket* tolm_bud_transport_socket(TolmBudTransport* transport);
int tolm_bud_transport_supports_ipv6(TolmBudTransport* transport);
int tolm_bud_transport_selected_endpoint(TolmBudTransport* transport, TolmBudEndpoint* out);
int tolm_bud_transport_selected_endpoint_for_peer(TolmBudTransport* transport, uint32_t index,
                                                  uint64_t incarnation, TolmBudEndpoint* out);
int tolm_bud_transport_add_alternate_endpoint(TolmBudTransport* transport,
                                              const TolmBudEndpoint* endpoint, uint32_t delay_ms);
int tolm_bud_transport_add_learned_endpoint(TolmBudTransport* transport,
                                            const TolmBudEndpoint* endpoint);
uint32_t tolm_bud_transport_learned_endpoint_count(TolmBudTransport* transport);
uint64_t tolm_bud_transport_peer_incarnation(TolmBudTransport* transport, uint32_t index);
TolmBudTransport* tolm_bud_transport_set_receive_timestamps(TolmBudTransport* transport, int on);

// Session bindings. A server transport created with require_session_binding opens a
// peer only for an opening handshake that presents an authorised binding; revoking
// a binding closes every peer that came in with it. Safe from any thread.
int tolm_bud_transport_authorize_session_binding(TolmBudTransport* transport,
                                                 const uint8_t binding_id[32],
                                                 const uint8_t binding_key[32]);
int tolm_bud_transport_revoke_session_binding(TolmBudTransport* transport,
                                              const uint8_t binding_id[32]);
int tolm_bud_transport_revoke_session_binding_with_reason(TolmBudTransport* transport,
                                                          const uint8_t binding_id[32],
                                                          uint32_t reason);
int tolm_bud_transport_peer_matches_session_binding(TolmBudTransport* transport, uint32_t index,
                                                    const uint8_t binding_id[32]);
int tolm_bud_transport_copy_initiator_binding(TolmBudTransport* from, TolmBudTransport* to);

// Per-peer sends and controls. Index 0 names peer 0 of a client transport; an
// incarnation of 0 accepts any life of the peer.
int tolm_bud_transport_send_datagram_to_peer(TolmBudTransport* transport, uint32_t index,
                                             uint64_t incarnation, const uint8_t* data,
                                             uint64_t length);
int tolm_bud_transport_send_stream_to_peer(TolmBudTransport* transport, uint32_t index,
                                           uint64_t incarnation, uint32_t kind, const uint8_t* data,
                                           uint64_t length);
int tolm_bud_transport_send_video_parts_to_peer(TolmBudTransport* transport, uint32_t index,
                                                uint64_t incarnation, const TolmVideoHeader* header,
                                                const uint8_t* payload, uint64_t payload_length);
int tolm_bud_transport_send_video_parts_batch_to_peer(TolmBudTransport* transport, uint32_t index,
                                                      uint64_t incarnation,
                                                      const TolmQuicVideoDatagramPart* parts,
                                                      uint64_t count);
int tolm_bud_transport_send_close(TolmBudTransport* transport, uint32_t reason);
int tolm_bud_transport_send_close_to(TolmBudTransport* transport, uint32_t index, uint32_t reason);
int tolm_bud_transport_send_close_to_peer(TolmBudTransport* transport, uint32_t index,
                                          uint64_t incarnation, uint32_t reason);
int tolm_bud_transport_set_bulk_drain_paused(TolmBudTransport* transport, int paused);
int tolm_bud_transport_set_bulk_drain_paused_for(TolmBudTransport* transport, uint32_t index,
                                                 int paused);
int tolm_bud_transport_bulk_drain_paused(TolmBudTransport* transport);
int tolm_bud_transport_bulk_drain_paused_for(TolmBudTransport* transport, uint32_t index);
int tolm_bud_transport_get_stats(TolmBudTransport* transport, TolmBudTransportStats* stats);

// Media controls for the host's media threads: only try the locks, -4 when busy.
int tolm_bud_transport_set_media_blocked(TolmBudTransport* transport, uint32_t index,
                                         int video_blocked, int audio_blocked);
int tolm_bud_transport_set_media_blocked_for_peer(TolmBudTransport* transport, uint32_t index,
                                                  uint64_t incarnation, int video_blocked,
                                                  int audio_blocked);
// Whether the host's viewer on this peer wants video (1) or not (0); clients upload at
// full speed only while no peer of the host process wants video. Index and incarnation
// must both be given.
int tolm_bud_transport_set_video_subscription_for_peer(TolmBudTransport* transport, uint32_t index,
                                                       uint64_t incarnation, int subscribed);
int tolm_bud_transport_peer_rtt_us(TolmBudTransport* transport, uint32_t index,
                                   uint64_t incarnation, uint32_t* out);
int tolm_bud_transport_set_link_group(TolmBudTransport* transport, uint32_t index,
                                      const uint64_t group[2]);
int tolm_bud_transport_set_link_weight(TolmBudTransport* transport, uint32_t index,
                                       uint32_t weight);
int tolm_bud_transport_video_congestion_configure(TolmBudTransport* transport, uint32_t index,
                                                  uint32_t min_kbps, uint32_t max_kbps,
                                                  uint32_t mode);
int tolm_bud_transport_video_congestion_snapshot(TolmBudTransport* transport, uint32_t index,
                                                 TolmBudVideoCongestionSnapshot* out);
int tolm_bud_transport_video_capture_admission(TolmBudTransport* transport, uint32_t index,
                                               uint32_t frames_per_second,
                                               TolmBudCaptureAdmission* out);
int tolm_bud_transport_video_activity(TolmBudTransport* transport, uint32_t index, uint32_t* out);
int tolm_bud_transport_bulk_feedback(TolmBudTransport* transport, uint32_t index,
                                     TolmBudBulkFeedback* out);

// Burst traces of one peer's video (try-locks only; -4 or 0 copied when busy). Begin
// refuses (-6) a record whose debug_state is not the state callback's current word;
// the snapshot needs an expected state with bit 0 set.
int tolm_bud_transport_video_burst_trace_begin(TolmBudTransport* transport, uint32_t index,
                                               uint64_t incarnation,
                                               const TolmBudVideoBurstDescription* trace,
                                               TolmBudTraceWordFn state, TolmBudTraceWordFn clock,
                                               void* user);
int tolm_bud_transport_video_burst_trace_finish(TolmBudTransport* transport, uint32_t index,
                                                uint64_t incarnation, uint32_t frame_id,
                                                uint8_t stream, uint64_t first_send_us,
                                                uint64_t finish_us, int32_t finish_value);
uint32_t tolm_bud_transport_video_burst_trace_snapshot(TolmBudTransport* transport, uint32_t index,
                                                       uint64_t incarnation,
                                                       TolmBudVideoBurstTraceRecord* out,
                                                       uint32_t capacity, uint64_t expected_state,
                                                       uint64_t* missed);

// A look inside a transport for diagnostics: the transport's state, its own figures (the
// counter and lock-wait part of the statistics block) and the first peer's session.
struct TolmBudTransportDebugSnapshot {
    uint8_t valid;
    uint8_t own_socket;  // a server transport's own socket
    uint8_t socket;      // any socket to send on (own, hub or the session's)
    uint16_t local_port;
    uint32_t peers_in_use;
    uint32_t peers_ready;
    uint32_t peers_announced;
    uint32_t first_connection_index;
    uint64_t poll_rounds;
    TolmBudTransportStats transport;  // counters and lock waits only
    uint8_t session_present;
    uint8_t has_selected_path;
    TolmBudEndpoint selected_path;
    TolmBudSessionStats session;
};
int tolm_bud_transport_debug_snapshot(TolmBudTransport* transport,
                                      TolmBudTransportDebugSnapshot* out);

// Reachability through the transport's own socket; the caller blocks while the poll
// thread runs the job.
struct TolmUdpPortSprayRequest {
    const char* peer_host;
    const char* session;
    uint64_t punch_token;
    uint32_t punch_id;
    uint32_t spray_seed;
    uint16_t centre_port;
    uint16_t near_radius;
    uint16_t probes;
    uint16_t burst_size;
    uint16_t burst_interval_ms;
    uint8_t kind;
};

int tolm_bud_transport_stun_probe(TolmBudTransport* transport, const TolmStunProbeRequest* request,
                                  TolmStunProbeResult* result);
int tolm_bud_transport_stun_probe_ipv6(TolmBudTransport* transport,
                                       const TolmStunProbeRequest* request, TolmBudEndpoint* out);
int tolm_bud_transport_udp_punch_preflight(TolmBudTransport* transport,
                                           const TolmUdpPunchRequest* request,
                                           TolmUdpPunchResult* result);
int tolm_bud_transport_udp_port_spray(TolmBudTransport* transport,
                                      const TolmUdpPortSprayRequest* request, uint32_t* sent);

}  // extern "C"
