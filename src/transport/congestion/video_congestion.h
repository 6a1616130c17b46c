// The video congestion controller (tracks admitted video packets until acked,
// abandoned or retired; moves a target rate down on lateness, up otherwise) and the
// wire pacer (a token bucket that spaces packets at a configured rate).
#pragma once

#include <cstdint>

#include "transport/video/video_ack.h"

struct TolmBudVideoCongestion;

struct TolmBudVideoCongestionSnapshot {
    std::uint8_t acked_any;
    std::uint8_t fresh;
    std::uint8_t active;
    std::uint32_t rate_kbps;
    std::uint32_t ceiling_kbps;
    std::uint32_t rtt_us;
    std::uint32_t span;
    std::uint32_t outstanding;
    std::uint32_t late;
    std::uint32_t late_per_mille;
    std::uint64_t time_us;
    std::uint64_t fresh_remaining_us;
    std::uint64_t last_ack_us;
    std::uint64_t packets_sent, packets_acked, packets_lost, decreases, increases;
};

TolmBudVideoCongestion* tolm_bud_video_congestion_create();
void tolm_bud_video_congestion_destroy(TolmBudVideoCongestion* c);
void tolm_bud_video_congestion_reset(TolmBudVideoCongestion* c);
void tolm_bud_video_congestion_set_limits(TolmBudVideoCongestion* c, std::uint32_t minimum,
                                          std::uint32_t maximum, std::uint32_t initial);
void tolm_bud_video_congestion_set_mode(TolmBudVideoCongestion* c, int mode);
int tolm_bud_video_congestion_on_admitted(TolmBudVideoCongestion* c, std::uint32_t sequence,
                                          std::uint64_t now);
int tolm_bud_video_congestion_on_sent(TolmBudVideoCongestion* c, std::uint32_t sequence,
                                      std::uint64_t bytes, std::uint64_t now);
int tolm_bud_video_congestion_mark_retransmitted(TolmBudVideoCongestion* c, std::uint32_t sequence);
int tolm_bud_video_congestion_mark_retransmitted_at(TolmBudVideoCongestion* c,
                                                    std::uint32_t sequence, std::uint64_t now);
int tolm_bud_video_congestion_abandon(TolmBudVideoCongestion* c, std::uint32_t sequence);
int tolm_bud_video_congestion_on_feedback(TolmBudVideoCongestion* c, std::uint32_t sequence,
                                          std::uint64_t now);
int tolm_bud_video_congestion_on_ack(TolmBudVideoCongestion* c, const TolmBudVideoAck* ack,
                                     std::uint64_t now);
void tolm_bud_video_congestion_retire_before(TolmBudVideoCongestion* c, std::uint32_t sequence);
void tolm_bud_video_congestion_update(TolmBudVideoCongestion* c, std::uint64_t now);
int tolm_bud_video_congestion_snapshot(const TolmBudVideoCongestion* c, std::uint64_t now,
                                       TolmBudVideoCongestionSnapshot* out);

struct TolmBudWirePacer {
    std::uint64_t last_us;
    std::int64_t capacity;  // millionths of a byte
    std::int64_t tokens;    // millionths of a byte
    std::uint32_t rate_kbps;
    std::uint8_t configured;
};

void tolm_bud_wire_pacer_reset(TolmBudWirePacer* p);
int tolm_bud_wire_pacer_configure(TolmBudWirePacer* p, std::uint32_t rate_kbps, std::uint64_t now);
std::uint64_t tolm_bud_wire_pacer_delay(TolmBudWirePacer* p, std::uint64_t bytes,
                                        std::uint64_t now);
void tolm_bud_wire_pacer_charge(TolmBudWirePacer* p, std::uint64_t bytes, std::uint64_t now);
