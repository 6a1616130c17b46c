#pragma once

// The session facade: the handle through which host and client code use a transport.
// It keeps a connection state, a priority send queue with deadline drops, per-lane
// entry points and send statistics, and forwards everything else to the transport's
// operations table.

#include <cstdint>

#include "transport/codec/lanes/lane_policy.h"
#include "transport/hub/bud_transport.h"
#include "transport/packet/packet_policy.h"

extern "C" {

struct TolmQuicSession;

enum TolmQuicState : int32_t {
    TOLM_QUIC_STATE_IDLE = 0,
    TOLM_QUIC_STATE_LISTENING = 1,
    TOLM_QUIC_STATE_CONNECTING = 2,
    TOLM_QUIC_STATE_CONNECTED = 3,
    TOLM_QUIC_STATE_CLOSING = 4,
    TOLM_QUIC_STATE_CLOSED = 5,
};

enum : int32_t { TOLM_QUIC_ROLE_CLIENT = 0, TOLM_QUIC_ROLE_SERVER = 1 };
inline constexpr uint64_t TOLM_QUIC_TICKET_MAX = 4096;

struct TolmQuicSessionConfig {
    int32_t role;
    uint16_t port;        // 0: 48000
    uint16_t local_port;  // client's own port; 0: any
    TolmQuicTransportOps ops;
    TolmQuicCredentialConfig credentials;
    uint8_t ticket[TOLM_QUIC_TICKET_MAX];
    uint64_t ticket_length;
    uint8_t ticket_present;
    uint64_t max_queued_packets;  // 0: 4,096
    uint64_t max_queued_bytes;    // 0: 64 MiB
    uint32_t default_peer;
    uint8_t peer_addressed;
};

struct TolmQuicSessionStats {
    uint64_t datagrams_queued;
    uint64_t streams_queued;
    uint64_t datagrams_sent;
    uint64_t streams_sent;
    uint64_t bytes_queued;
    uint64_t bytes_sent;
    uint64_t send_errors;
    uint64_t datagram_send_failures;
    uint64_t stream_send_failures;
    uint64_t queue_full_drops;
    uint64_t queue_full_drop_bytes;
    uint64_t dropped_realtime_input;
    uint64_t expired_drops;
    uint64_t expired_drop_bytes;
    uint64_t expired_control_drops;
    uint64_t expired_control_drop_bytes;
    uint64_t audio_fec_repairs;
    uint64_t video_fec_failures;
    uint64_t encoder_reconfigurations;
    uint64_t last_video_timestamp_delta;
    uint64_t stale_timestamp_video_drops;
    uint64_t last_rtt_us;
    TolmBudTransportStats transport;
    TolmBudChannelBudgetPlan budget_plan;
    TolmBudPathEvaluation path;
    uint64_t queued_packets;
    uint64_t queued_bytes;
    uint64_t peak_queued_packets;
    uint64_t peak_queued_bytes;
};

// Name of a state as client code shows it ("unknown" for any other value).
const char* tolm_quic_state_name(int32_t state);

int tolm_quic_session_create(const TolmQuicSessionConfig* config, TolmQuicSession** out);
void tolm_quic_session_destroy(TolmQuicSession* session);
int tolm_quic_session_listen(TolmQuicSession* session);
int tolm_quic_session_connect(TolmQuicSession* session, const char* host);
int tolm_quic_session_mark_connected(TolmQuicSession* session);
int tolm_quic_session_mark_disconnected(TolmQuicSession* session);
int tolm_quic_session_close(TolmQuicSession* session, uint32_t close_code);
int32_t tolm_quic_session_state(TolmQuicSession* session);

int tolm_quic_session_queue_datagram(TolmQuicSession* session, uint32_t priority,
                                     const uint8_t* data, uint64_t length);
int tolm_quic_session_queue_datagram_with_deadline(TolmQuicSession* session, uint32_t priority,
                                                   const uint8_t* data, uint64_t length,
                                                   uint64_t deadline_us);
int tolm_quic_session_queue_datagram_with_deadline_to(TolmQuicSession* session, uint32_t peer,
                                                      uint32_t priority, const uint8_t* data,
                                                      uint64_t length, uint64_t deadline_us);
int tolm_quic_session_queue_stream(TolmQuicSession* session, uint32_t priority, const uint8_t* data,
                                   uint64_t length);
int tolm_quic_session_queue_stream_ex(TolmQuicSession* session, uint32_t priority, uint32_t kind,
                                      const uint8_t* data, uint64_t length);
int tolm_quic_session_queue_stream_ex_to(TolmQuicSession* session, uint32_t peer, uint32_t priority,
                                         uint32_t kind, const uint8_t* data, uint64_t length);

int tolm_quic_session_send_datagram_now(TolmQuicSession* session, uint32_t priority,
                                        const uint8_t* data, uint64_t length);
int tolm_quic_session_send_datagram_now_to(TolmQuicSession* session, uint32_t peer,
                                           uint32_t priority, const uint8_t* data, uint64_t length);
int tolm_quic_session_send_stream_now(TolmQuicSession* session, uint32_t priority, uint32_t kind,
                                      const uint8_t* data, uint64_t length);
int tolm_quic_session_send_stream_now_to(TolmQuicSession* session, uint32_t peer, uint32_t priority,
                                         uint32_t kind, const uint8_t* data, uint64_t length);
int tolm_quic_session_send_video_datagram_parts_now_to(TolmQuicSession* session, uint32_t peer,
                                                       const TolmVideoHeader* header,
                                                       const uint8_t* payload,
                                                       uint64_t payload_length);
int tolm_quic_session_send_video_datagram_parts_batch_now_to(TolmQuicSession* session,
                                                             uint32_t peer,
                                                             const TolmQuicVideoDatagramPart* parts,
                                                             uint64_t count);

int tolm_quic_session_queue_datagram_for_lane(TolmQuicSession* session, uint32_t lane,
                                              int low_latency, const uint8_t* data, uint64_t length,
                                              uint64_t deadline_us);
int tolm_quic_session_queue_datagram_for_lane_to(TolmQuicSession* session, uint32_t peer,
                                                 uint32_t lane, int low_latency,
                                                 const uint8_t* data, uint64_t length,
                                                 uint64_t deadline_us);
int tolm_quic_session_send_datagram_now_for_lane(TolmQuicSession* session, uint32_t lane,
                                                 int low_latency, const uint8_t* data,
                                                 uint64_t length);
int tolm_quic_session_send_datagram_now_for_lane_to(TolmQuicSession* session, uint32_t peer,
                                                    uint32_t lane, int low_latency,
                                                    const uint8_t* data, uint64_t length);
int tolm_quic_session_queue_stream_for_lane(TolmQuicSession* session, uint32_t lane,
                                            int low_latency, uint32_t kind, const uint8_t* data,
                                            uint64_t length);
int tolm_quic_session_queue_stream_for_lane_to(TolmQuicSession* session, uint32_t peer,
                                               uint32_t lane, int low_latency, uint32_t kind,
                                               const uint8_t* data, uint64_t length);
int tolm_quic_session_send_stream_now_for_lane(TolmQuicSession* session, uint32_t lane,
                                               int low_latency, uint32_t kind, const uint8_t* data,
                                               uint64_t length);
int tolm_quic_session_send_stream_now_for_lane_to(TolmQuicSession* session, uint32_t peer,
                                                  uint32_t lane, int low_latency, uint32_t kind,
                                                  const uint8_t* data, uint64_t length);

uint64_t tolm_quic_session_lane_deadline_us(uint32_t lane, uint64_t origin_us, uint32_t frame_rate,
                                            int low_latency, uint64_t now_us, uint64_t floor_us);
uint64_t tolm_quic_session_lane_deadline_us_with_rtt(uint32_t lane, uint64_t origin_us,
                                                     uint32_t frame_rate, int low_latency,
                                                     uint64_t now_us, uint64_t floor_us,
                                                     uint64_t rtt_us);

int tolm_quic_session_flush(TolmQuicSession* session, uint64_t max_items);
int tolm_quic_session_flush_at(TolmQuicSession* session, uint64_t max_items, uint64_t now_us);

void tolm_quic_session_save_ticket(TolmQuicSession* session, const uint8_t* bytes, uint64_t length);
const uint8_t* tolm_quic_session_resume_ticket(TolmQuicSession* session);
int tolm_quic_session_zero_rtt_enabled(TolmQuicSession* session);

int tolm_quic_session_stats(TolmQuicSession* session, TolmQuicSessionStats* out);
int tolm_quic_session_stats_fast(TolmQuicSession* session, TolmQuicSessionStats* out);

void tolm_quic_session_note_direct_send_result(TolmQuicSession* session, uint32_t kind,
                                               uint64_t packets, uint64_t bytes, int status);
void tolm_quic_session_note_dropped_realtime_input(TolmQuicSession* session);
void tolm_quic_session_note_audio_fec_repair(TolmQuicSession* session);
void tolm_quic_session_note_video_fec_failure(TolmQuicSession* session);
void tolm_quic_session_note_encoder_reconfiguration(TolmQuicSession* session);
void tolm_quic_session_note_video_timestamp_delta(TolmQuicSession* session, uint64_t delta);
void tolm_quic_session_note_video_timestamp_stale_drop(TolmQuicSession* session);
void tolm_quic_session_note_rtt(TolmQuicSession* session, uint64_t rtt_us);

}  // extern "C"
