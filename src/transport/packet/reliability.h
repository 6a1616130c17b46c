// Makes one packet type of a session reliable and ordered: numbering, a window of
// slots until acknowledged, retransmission (time-out, duplicate acks, tail probe),
// fragmentation, in-order delivery and acknowledgement packets. No I/O, no thread.
#pragma once

#include <cstdint>

#include "transport/packet/packet_header.h"

enum TolmBudSendReason : int {
    TOLM_BUD_SEND_FIRST_OR_TIMEOUT = 0,
    TOLM_BUD_SEND_FAST = 1,
    TOLM_BUD_SEND_TAIL_PROBE = 2,
};

// reason is meaningful in deferred mode; acknowledgements go out with reason 0.
using TolmBudReliabilitySendFn = int (*)(void* user, const std::uint8_t* datagram,
                                         std::uint64_t len, int reason);
using TolmBudReliabilityClockFn = std::uint64_t (*)(void* user, const TolmBudHeader* packet);

struct TolmBudReliabilityConfig {
    std::uint8_t packet_type;
    std::uint32_t window_slots;
    std::uint32_t initial_timeout_us;
    std::uint32_t min_timeout_us;
    std::uint32_t max_timeout_us;
    std::uint32_t ack_every;
    std::uint32_t ack_delay_us;
    std::uint32_t max_payload;
    std::uint32_t tail_probe_interval_us;
    std::uint32_t dup_ack_threshold;
    TolmBudReliabilitySendFn send;
    TolmBudReliabilityClockFn clock;
    void* user;
    std::uint8_t deferred;
};

struct TolmBudReliabilityStats {
    std::uint64_t enqueued, transmissions, retransmissions, fast_retransmissions,
        timeout_retransmissions, probe_retransmissions, acks_sent, acks_received, duplicate_acks,
        packets_received, duplicate_packets, packets_delivered, bytes_sent, bytes_delivered,
        srtt_us, rttvar_us, timeout_us;
    std::uint32_t in_flight, send_base, last_sent, delivered;
};

struct TolmBudReliabilityWindowState {
    std::uint32_t slots, in_flight, free_send_slots, receive_buffered, free_receive_slots;
    std::uint32_t send_use_percent, receive_use_percent;
    std::uint8_t send_high, receive_high, send_pressure, receive_pressure;
};

struct TolmBudReliability;

// The largest window accepted, so a configuration cannot ask for unbounded memory.
inline constexpr std::uint32_t TOLM_BUD_RELIABILITY_MAX_SLOTS = 65536;

int tolm_bud_reliability_create(const TolmBudReliabilityConfig* config, TolmBudReliability** out);
void tolm_bud_reliability_destroy(TolmBudReliability* r);
int tolm_bud_reliability_send(TolmBudReliability* r, const std::uint8_t* payload, std::uint64_t len,
                              std::uint32_t* first_sequence);
int tolm_bud_reliability_mark_sent(TolmBudReliability* r, std::uint32_t sequence,
                                   std::uint64_t now);
int tolm_bud_reliability_on_ack(TolmBudReliability* r, const std::uint8_t* payload,
                                std::uint64_t len);
int tolm_bud_reliability_on_packet(TolmBudReliability* r, const TolmBudHeader* header,
                                   const std::uint8_t* payload, std::uint64_t len);
int tolm_bud_reliability_pop(TolmBudReliability* r, const std::uint8_t** payload,
                             std::uint64_t* len);
int tolm_bud_reliability_has_pending_receive(const TolmBudReliability* r);
int tolm_bud_reliability_tick(TolmBudReliability* r, std::uint64_t* next_wait_us);
std::uint64_t tolm_bud_reliability_next_tick_micros(const TolmBudReliability* r);
int tolm_bud_reliability_stats(const TolmBudReliability* r, TolmBudReliabilityStats* stats);
int tolm_bud_reliability_window_state(const TolmBudReliability* r,
                                      TolmBudReliabilityWindowState* state);
std::uint64_t tolm_bud_reliability_last_rtt_sample_micros(const TolmBudReliability* r);
