#include "transport/congestion/video_congestion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

struct Deleter {
    void operator()(TolmBudVideoCongestion* c) const { tolm_bud_video_congestion_destroy(c); }
};
using Controller = std::unique_ptr<TolmBudVideoCongestion, Deleter>;

Controller make() {
    return Controller(tolm_bud_video_congestion_create());
}

TolmBudVideoCongestionSnapshot snap(const Controller& c, std::uint64_t now) {
    TolmBudVideoCongestionSnapshot s;
    tolm_bud_video_congestion_snapshot(c.get(), now, &s);
    return s;
}

// Sends packets first..first+count-1 at `now`.
void send_run(const Controller& c, std::uint32_t first, std::uint32_t count, std::uint64_t now,
              std::uint64_t bytes = 1000) {
    for (std::uint32_t i = 0; i < count; ++i) {
        ASSERT_EQ(tolm_bud_video_congestion_on_sent(c.get(), first + i, bytes, now), 1);
    }
}

TEST(VideoCongestion, InitialStateAndLimits) {
    auto c = make();
    auto s = snap(c, 0);
    EXPECT_EQ(s.rate_kbps, 10000u);
    EXPECT_EQ(s.ceiling_kbps, 10000u);
    EXPECT_EQ(s.rtt_us, 100000u);
    EXPECT_EQ(s.active, 0);
    tolm_bud_video_congestion_set_limits(c.get(), 0, 0, 0);
    s = snap(c, 0);
    EXPECT_EQ(s.rate_kbps, 1u);
    EXPECT_EQ(s.ceiling_kbps, 1u);
    tolm_bud_video_congestion_set_limits(c.get(), 1000, 50000, 20000);
    s = snap(c, 0);
    EXPECT_EQ(s.rate_kbps, 20000u);
}

// Responses of the controller to sequences of lateness, as a table of update runs.
TEST(VideoCongestion, DecreaseAndIncreaseSchedules) {
    struct Case {
        const char* name;
        std::uint32_t outstanding, late;  // late ones are marked retransmitted
        int updates;
        std::uint64_t decreases, increases;
        std::uint32_t ceiling, rate;
    } cases[] = {
        {"40 of 200 late: one decrease per 60 calls", 200, 40, 60, 1, 0, 7000, 7000},
        {"40 of 200 late, 61 calls", 200, 40, 61, 2, 0, 4900, 4900},
        {"29 of 200 late is below 15%", 200, 29, 30, 0, 1, 10000, 10150},
        {"no late: 60 calls", 200, 0, 60, 0, 2, 10000, 10600},
        {"no late: 90 calls", 200, 0, 90, 0, 3, 10000, 11350},
        {"span of 100 never decreases", 100, 100, 30, 0, 1, 10000, 10150},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto c = make();
        tolm_bud_video_congestion_set_limits(c.get(), 1000, 100000, 0);
        // One byte each, updates 100 us apart: the measured rate stays far below the
        // ceiling and nothing ages into lateness.
        send_run(c, 1, tc.outstanding, 1000, 1);
        for (std::uint32_t i = 1; i <= tc.late; ++i) {
            ASSERT_EQ(tolm_bud_video_congestion_mark_retransmitted(c.get(), i), 1);
        }
        std::uint64_t now = 1000;
        for (int u = 0; u < tc.updates; ++u) tolm_bud_video_congestion_update(c.get(), now += 100);
        const auto s = snap(c, now);
        EXPECT_EQ(s.decreases, tc.decreases);
        EXPECT_EQ(s.increases, tc.increases);
        EXPECT_EQ(s.ceiling_kbps, tc.ceiling);
        EXPECT_EQ(s.rate_kbps, tc.rate);
        EXPECT_EQ(s.late, tc.late);
    }
}

TEST(VideoCongestion, IncreaseRaisesTheCeilingToTheMeasuredRate) {
    auto c = make();
    send_run(c, 1, 200, 1000, 1000);
    std::uint64_t now = 1000;
    for (int u = 0; u < 30; ++u) tolm_bud_video_congestion_update(c.get(), now += 100);
    // 200,000 bytes over 3,000 us.
    EXPECT_EQ(snap(c, now).ceiling_kbps, 508626u);
}

TEST(VideoCongestion, AgeMakesPacketsLateInEachMode) {
    struct Case {
        int mode;
        std::uint64_t age;
        std::uint32_t late;
    } cases[] = {
        // Round-trip 100 ms: late beyond 1.1 x 100 ms + 20 ms (mode 0), 1.5 x + 50 ms (mode 1).
        {0, 130000, 0},
        {0, 130001, 1},
        {1, 200000, 0},
        {1, 200001, 1}};
    for (const auto& tc : cases) {
        auto c = make();
        tolm_bud_video_congestion_set_mode(c.get(), tc.mode);
        send_run(c, 1, 1, 1000);
        EXPECT_EQ(snap(c, 1000 + tc.age).late, tc.late) << tc.mode << " " << tc.age;
    }
}

TEST(VideoCongestion, FeedbackAndAcks) {
    auto c = make();
    send_run(c, 1, 3, 1000);
    // A retransmitted packet acks without moving the round-trip time.
    ASSERT_EQ(tolm_bud_video_congestion_mark_retransmitted(c.get(), 1), 1);
    ASSERT_EQ(tolm_bud_video_congestion_on_feedback(c.get(), 1, 50000), 1);
    EXPECT_EQ(snap(c, 50000).rtt_us, 100000u);
    ASSERT_EQ(tolm_bud_video_congestion_on_feedback(c.get(), 2, 51000), 1);
    EXPECT_EQ(snap(c, 51000).rtt_us, 95000u);  // 0.9 x 100,000 + 0.1 x 50,000
    EXPECT_EQ(tolm_bud_video_congestion_on_feedback(c.get(), 2, 52000), 0) << "already acked";

    // An ack of everything up to 10 with a gap: packets 4-5 are gap-marked.
    send_run(c, 4, 7, 60000);
    TolmBudVideoAck ack{};
    ack.floor = 1;
    ack.cumulative = 4;
    ack.highest = 10;
    ack.delay_us = 1000;
    ack.bitmap_len = 1;
    ack.bitmap[0] = 0xF8;  // 6..10 of the window 3..10
    ASSERT_EQ(tolm_bud_video_ack_validate(&ack), 0);
    EXPECT_EQ(tolm_bud_video_congestion_on_ack(c.get(), &ack, 80000), 6);  // 3 and 6..10
    const auto s = snap(c, 80000);
    EXPECT_EQ(s.outstanding, 2u);
    EXPECT_EQ(s.late, 2u) << "the gap marks 4 and 5";
    EXPECT_EQ(s.packets_acked, 8u);
    // An ack naming a packet beyond the highest admitted is refused.
    ack.highest = 11;
    ack.bitmap[0] = 0xF0;
    ack.bitmap_len = 1;
    EXPECT_EQ(tolm_bud_video_congestion_on_ack(c.get(), &ack, 80000), 0);
}

TEST(VideoCongestion, WindowRetiresOldRecordsAndRefusesOldEvents) {
    auto c = make();
    ASSERT_EQ(tolm_bud_video_congestion_on_admitted(c.get(), 1000, 10), 1);
    ASSERT_EQ(tolm_bud_video_congestion_on_admitted(c.get(), 5000, 20), 1);
    auto s = snap(c, 20);
    EXPECT_EQ(s.span, 4000u) << "everything before 1,001 retired";
    EXPECT_EQ(s.packets_lost, 1u);
    EXPECT_EQ(tolm_bud_video_congestion_on_admitted(c.get(), 5001, 19), 0) << "older event";
    EXPECT_EQ(tolm_bud_video_congestion_on_admitted(c.get(), 4999, 30), 0) << "not after highest";
}

TEST(WirePacer, BucketAndDebt) {
    TolmBudWirePacer p;
    tolm_bud_wire_pacer_reset(&p);
    EXPECT_EQ(tolm_bud_wire_pacer_delay(&p, 1000, 0), 0u) << "unconfigured";
    ASSERT_EQ(tolm_bud_wire_pacer_configure(&p, 8000, 100), 0);
    EXPECT_EQ(p.capacity, 10000000000);
    EXPECT_EQ(tolm_bud_wire_pacer_delay(&p, 0, 100), 0u);
    EXPECT_EQ(tolm_bud_wire_pacer_delay(&p, 10000, 100), 0u);
    tolm_bud_wire_pacer_charge(&p, 10000, 100);
    EXPECT_EQ(tolm_bud_wire_pacer_delay(&p, 1000, 100), 1000u);
    EXPECT_EQ(tolm_bud_wire_pacer_delay(&p, 1000, 600), 500u) << "half refilled";
    // Debt: charging beyond the bucket makes the next delay cover it.
    tolm_bud_wire_pacer_charge(&p, 20000, 600);
    EXPECT_EQ(tolm_bud_wire_pacer_delay(&p, 1000, 600), 20500u);
    TolmBudWirePacer slow;
    tolm_bud_wire_pacer_reset(&slow);
    tolm_bud_wire_pacer_configure(&slow, 1000, 0);
    EXPECT_EQ(slow.capacity, 2514000000);
    // Lowering the rate caps the tokens at the new capacity.
    tolm_bud_wire_pacer_configure(&p, 8000, 1000000);
    tolm_bud_wire_pacer_configure(&p, 1000, 1000000);
    EXPECT_EQ(p.tokens, 2514000000);
    tolm_bud_wire_pacer_charge(&p, UINT64_MAX / 2, 1000000);
    EXPECT_EQ(p.tokens, INT64_MIN + 1);
}

TEST(VideoAck, ValidateContainAndCodec) {
    TolmBudVideoAckReceiver r;
    ASSERT_EQ(tolm_bud_video_ack_receiver_init(&r, 100), 0);
    TolmBudVideoAck ack;
    EXPECT_EQ(tolm_bud_video_ack_receiver_snapshot(&r, 0, &ack), -6);
    for (std::uint32_t s : {100u, 101u, 103u, 110u}) {
        ASSERT_EQ(tolm_bud_video_ack_receiver_note(&r, s, 1000), 0);
    }
    EXPECT_EQ(tolm_bud_video_ack_receiver_note(&r, 99, 1000), -1) << "before the floor";
    EXPECT_EQ(tolm_bud_video_ack_receiver_note(&r, 102 + 4096, 1000), -4);
    ASSERT_EQ(tolm_bud_video_ack_receiver_snapshot(&r, 1500, &ack), 0);
    EXPECT_EQ(ack.cumulative, 102u);
    EXPECT_EQ(ack.highest, 110u);
    EXPECT_EQ(ack.delay_us, 500);
    EXPECT_EQ(ack.bitmap_len, 2);
    const std::pair<std::uint32_t, int> contains[] = {{99, 0},  {100, 1}, {101, 1}, {102, 0},
                                                      {103, 1}, {104, 0}, {110, 1}, {111, 0}};
    for (auto [s, want] : contains) EXPECT_EQ(tolm_bud_video_ack_contains(&ack, s), want) << s;
    std::uint8_t buf[64];
    std::uint64_t n = 0;
    ASSERT_EQ(tolm_bud_video_ack_encode(&ack, buf, sizeof(buf), &n), 0);
    EXPECT_EQ(n, 20u);
    EXPECT_EQ(tolm_bud_video_ack_encode(&ack, buf, 19, &n), -3);
    TolmBudVideoAck back;
    ASSERT_EQ(tolm_bud_video_ack_decode(buf, n, &back), 0);
    EXPECT_EQ(std::memcmp(&back, &ack, sizeof(ack)), 0);
    EXPECT_EQ(tolm_bud_video_ack_decode(buf, n + 1, &back), -1);
    EXPECT_EQ(tolm_bud_video_ack_decode(buf, 17, &back), -3);
    buf[18] |= 0x02;  // sets the bit of sequence 102, the cumulative point itself
    EXPECT_EQ(tolm_bud_video_ack_decode(buf, n, &back), -1);
    // The floor moves the window on.
    ASSERT_EQ(tolm_bud_video_ack_receiver_floor(&r, 104), 0);
    EXPECT_EQ(r.cumulative, 104u);
    ASSERT_EQ(tolm_bud_video_ack_floor_encode(104, buf, 7, &n), 0);
    std::uint32_t floor = 0;
    ASSERT_EQ(tolm_bud_video_ack_floor_decode(buf, 7, &floor), 0);
    EXPECT_EQ(floor, 104u);
    EXPECT_EQ(tolm_bud_video_ack_floor_decode(buf, 6, &floor), -3);
}

}  // namespace
