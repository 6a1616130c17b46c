// A self-contained packet layer for one peer: lane payloads framed in a 20-byte clear
// header, token-bucket pacing, late-media drops, reliable retransmission and in-order
// delivery, over two caller callbacks. No encryption and no clock of its own: the caller
// passes time to the reliable tick.
//
// Results: 0 success, -1 invalid, -2 memory exhausted, -3 payload or buffer too large or
// too small, -4 refused by pacing, window or backpressure, -5 send failure or datagram
// rejected.
#pragma once

#include <cstdint>

#include "transport/packet/packet_feedback.h"

inline constexpr std::uint32_t TOLM_BUD_ENGINE_HEADER_SIZE = 20;
inline constexpr std::uint32_t TOLM_BUD_ENGINE_ADDRESS_MAX = 128;
inline constexpr std::uint32_t TOLM_BUD_ENGINE_MAX_SLOTS = 64;

// Sends one datagram to `address`; 0 = sent.
using TolmBudEngineSendFn = int (*)(void* user, const std::uint8_t* address,
                                    std::uint32_t address_len, const std::uint8_t* datagram,
                                    std::uint64_t len);
// Receives one datagram: the sender's address goes into `address` (128 bytes) and its
// length into `address_len`; 0 = received.
using TolmBudEngineReceiveFn = int (*)(void* user, std::uint8_t* address,
                                       std::uint32_t* address_len, std::uint8_t* datagram,
                                       std::uint64_t capacity, std::uint64_t* len);

// Zero in a field with a default below selects that default.
struct TolmBudPacketEngineConfig {
    void* user;
    TolmBudEngineSendFn send;
    TolmBudEngineReceiveFn receive;
    std::uint8_t remote_address[TOLM_BUD_ENGINE_ADDRESS_MAX];
    std::uint32_t remote_address_len;  // 0 = none yet
    std::uint32_t lane_policy_variant;
    std::uint8_t accept_any_address;
    std::uint32_t datagram_size;                // default 1500; at most 20 also means 1500
    std::uint32_t send_window;                  // packets; 0 = off
    std::uint32_t window_headroom_percent;      //
    std::uint32_t pacing_step_us;               // 0 = pacing and media accounting off
    std::uint32_t video_drop_threshold_us;      // 0 = off
    std::uint32_t average_rtt_us;               //
    std::uint32_t sequence_jump_after;          // packets; 0 = off
    std::uint32_t sequence_jump_size;           // at least 1
    std::uint32_t reliable_slots;               // default 32, at most 64
    std::uint32_t retransmit_interval_us;       // default 10,000
    std::uint32_t max_transmissions;            // default 3
    std::uint32_t reliable_backpressure_limit;  // bulk packets remembered; 0 = off
    std::uint64_t pacing_rate_bytes_per_s;      // 0 = off
    std::uint64_t bucket_capacity_bytes;        // 0 = off; the bucket starts full
};

struct TolmBudPacketEngineMetadata {
    std::uint8_t valid;
    std::uint8_t media_signal;
    std::uint64_t timestamp_us;
    std::uint64_t deadline_us;
    std::uint8_t repair;
};

// Lane indices of the per-lane counters: lane - 1 (input, control, audio, video, bulk).
struct TolmBudPacketEngineStats {
    std::uint64_t packets_sent;
    std::uint64_t bytes_sent;
    std::uint64_t packets_received;
    std::uint64_t bytes_received;
    std::uint64_t lane_packets_sent[5];
    std::uint64_t lane_packets_received[5];
    std::uint64_t lane_bytes_sent[5];
    std::uint64_t lane_bytes_received[5];
    // Drops and refusals by cause.
    std::uint64_t oversize;
    std::uint64_t late_video_drops;
    std::uint64_t pacing_drops;
    std::uint64_t window_drops;
    std::uint64_t backpressure_refusals;
    std::uint64_t send_failures;
    std::uint64_t receive_oversize;
    std::uint64_t rejected;
    std::uint64_t address_mismatches;
    std::uint64_t duplicates;
    std::uint64_t ordered_buffer_full;
    // Pacing and window events.
    std::uint64_t pacing_refills;
    std::uint64_t pacing_charged;
    std::uint64_t window_evaluations;
    std::uint64_t window_pressure;
    std::uint64_t window_audio_droppable;
    // Reliability.
    std::uint64_t retransmissions;
    std::uint64_t given_up;
    std::uint64_t evictions;
    std::uint64_t acknowledged;
    std::uint64_t ordered_buffered;
    std::uint64_t ordered_deliveries;
};

struct TolmBudPacketEngine;

int tolm_bud_packet_engine_create(const TolmBudPacketEngineConfig* config,
                                  TolmBudPacketEngine** engine);
void tolm_bud_packet_engine_destroy(TolmBudPacketEngine* engine);
int tolm_bud_packet_engine_set_remote(TolmBudPacketEngine* engine, const std::uint8_t* address,
                                      std::uint32_t address_len);
int tolm_bud_packet_engine_set_average_rtt_us(TolmBudPacketEngine* engine, std::uint32_t rtt_us);

int tolm_bud_packet_engine_send(TolmBudPacketEngine* engine, std::uint32_t lane,
                                const std::uint8_t* payload, std::uint64_t len);
int tolm_bud_packet_engine_send_with_metadata(TolmBudPacketEngine* engine, std::uint32_t lane,
                                              const std::uint8_t* payload, std::uint64_t len,
                                              const TolmBudPacketEngineMetadata* metadata);

int tolm_bud_packet_engine_receive(TolmBudPacketEngine* engine, std::uint8_t* buffer,
                                   std::uint64_t capacity, std::uint64_t* len, std::uint32_t* lane);
int tolm_bud_packet_engine_receive_ordered(TolmBudPacketEngine* engine, std::uint8_t* buffer,
                                           std::uint64_t capacity, std::uint64_t* len,
                                           std::uint32_t* lane);

int tolm_bud_packet_engine_stats(const TolmBudPacketEngine* engine,
                                 TolmBudPacketEngineStats* stats);
int tolm_bud_packet_engine_ack_metadata(const TolmBudPacketEngine* engine,
                                        TolmBudAckMetadata* metadata);

int tolm_bud_packet_engine_apply_ack(TolmBudPacketEngine* engine,
                                     const TolmBudAckMetadata* metadata);
int tolm_bud_packet_engine_retransmit_pending(TolmBudPacketEngine* engine, std::uint32_t max_count,
                                              std::uint32_t* sent);
int tolm_bud_packet_engine_tick_reliable(TolmBudPacketEngine* engine, std::uint64_t now,
                                         std::uint32_t max_count, std::uint32_t* sent);
