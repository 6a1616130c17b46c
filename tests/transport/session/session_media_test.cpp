#include <gtest/gtest.h>

#include <vector>

#include "session_test_support.h"
#include "transport/session/bud_session.h"
#include "transport/session/latency_guard.h"

namespace {

using tolm::test::bytes;
using tolm::test::LinkedPair;

}  // namespace

TEST(BudSessionLatencyGuard, CapsOnSustainedDelayAndRecoversInSteps) {
    tolm::bud::LatencyGuard g;
    constexpr uint32_t kTarget = 10000;
    uint64_t t = 1000000;
    EXPECT_EQ(g.update(30000, kTarget, 1000, t), 0u);  // reference 30 ms
    // 20 ms above the reference: nothing until it has lasted 100 ms.
    t += 10000;
    EXPECT_EQ(g.update(50000, kTarget, 1000, t), 0u);
    t += 99000;
    EXPECT_EQ(g.update(50000, kTarget, 1000, t), 0u);
    t += 1000;
    EXPECT_EQ(g.update(50000, kTarget, 1000, t), 8500u);
    // Back within 5 ms of the reference: recovering, 10 % more every 200 ms.
    t += 10000;
    EXPECT_EQ(g.update(33000, kTarget, 1000, t), 8500u);
    t += 199000;
    EXPECT_EQ(g.update(33000, kTarget, 1000, t), 8500u);
    t += 1000;
    EXPECT_EQ(g.update(33000, kTarget, 1000, t), 9350u);
    t += 200000;
    EXPECT_EQ(g.update(33000, kTarget, 1000, t), 0u);  // reached the old target: guard ends
    EXPECT_EQ(g.state, 0);
    EXPECT_EQ(g.backoffs, 1u);
}

TEST(BudSessionLatencyGuard, BackOffNeverGoesBelowTheMinimum) {
    tolm::bud::LatencyGuard g;
    uint64_t t = 1;
    g.update(20000, 1100, 1000, t);
    g.update(60000, 1100, 1000, t += 1000);
    EXPECT_EQ(g.update(60000, 1100, 1000, t += 150000), 1000u);
}

TEST(BudSessionMedia, ArgumentChecksAndNoControllerYet) {
    LinkedPair p;
    ASSERT_TRUE(p.connect());
    TolmBudSession* h = p.host.get();
    EXPECT_EQ(tolm_bud_session_video_congestion_configure(h, 0, 100, 0), -1);
    EXPECT_EQ(tolm_bud_session_video_congestion_configure(h, 200, 100, 0), -1);
    TolmBudVideoCongestionSnapshot snap{};
    EXPECT_EQ(tolm_bud_session_video_congestion_snapshot(h, &snap), -6);  // nothing created
    EXPECT_EQ(tolm_bud_session_set_link_weight(h, 0), -1);
    EXPECT_EQ(tolm_bud_session_set_link_weight(h, 257), -1);
    EXPECT_EQ(tolm_bud_session_set_link_weight(h, 10), -6);  // not in a link group
    TolmBudCaptureAdmission admission{};
    EXPECT_EQ(tolm_bud_session_video_capture_admission(h, 0, &admission), -1);
    EXPECT_EQ(tolm_bud_session_set_media_blocked(nullptr, 0, 0), -1);
}

TEST(BudSessionMedia, CaptureAdmissionFitsPendingVideoIntoOneFrameOfThePacer) {
    LinkedPair p;
    ASSERT_TRUE(p.connect());
    TolmBudSession* h = p.host.get();
    ASSERT_EQ(tolm_bud_session_video_congestion_configure(h, 12000, 12000, 12000), 0);
    TolmBudCaptureAdmission a{};
    ASSERT_EQ(tolm_bud_session_video_capture_admission(h, 60, &a), 0);
    ASSERT_EQ(a.wire_rate_kbps, 12000u);
    EXPECT_EQ(a.pending_chunks, 0u);
    p.link.refuse_sends[0] = true;  // what is queued stays queued
    // 12,000 kbps at 60 frames per second allows 25,000 bytes of wire cost; a datagram
    // without chunk header costs its length + 84.
    const std::vector<uint8_t> d(916, 'v');
    for (int i = 0; i < 25; ++i) ASSERT_EQ(tolm_bud_session_send_video(h, d.data(), d.size()), 0);
    EXPECT_EQ(tolm_bud_session_video_capture_admission(h, 60, &a), 0);
    EXPECT_EQ(a.pending_chunks, 25u);
    const uint8_t one = 'v';
    ASSERT_EQ(tolm_bud_session_send_video(h, &one, 1), 0);
    EXPECT_EQ(tolm_bud_session_video_capture_admission(h, 60, &a), -4);
}

TEST(BudSessionMedia, BlockedMediaIsAcceptedAndDiscarded) {
    LinkedPair p;
    ASSERT_TRUE(p.connect());
    TolmBudSession* h = p.host.get();
    p.link.refuse_sends[0] = true;
    const std::vector<uint8_t> d(100, 'v');
    ASSERT_EQ(tolm_bud_session_send_video(h, d.data(), d.size()), 0);
    TolmBudSessionStats st{};
    ASSERT_EQ(tolm_bud_session_stats(h, &st), 0);
    EXPECT_EQ(st.pending_video, 1u);
    ASSERT_EQ(tolm_bud_session_set_media_blocked(h, 1, 1), 0);
    ASSERT_EQ(tolm_bud_session_stats(h, &st), 0);
    EXPECT_EQ(st.pending_video, 0u);  // blocking drops what waits
    EXPECT_EQ(tolm_bud_session_send_video(h, d.data(), d.size()), 0);
    EXPECT_EQ(tolm_bud_session_send_audio(h, d.data(), d.size()), 0);
    ASSERT_EQ(tolm_bud_session_stats(h, &st), 0);
    EXPECT_EQ(st.pending_video, 0u);
    EXPECT_EQ(st.counters.audio_sent, 0u);
    ASSERT_EQ(tolm_bud_session_set_media_blocked(h, 0, 0), 0);
    p.link.refuse_sends[0] = false;
    EXPECT_EQ(tolm_bud_session_send_audio(h, d.data(), d.size()), 0);
    ASSERT_EQ(tolm_bud_session_stats(h, &st), 0);
    EXPECT_EQ(st.counters.audio_sent, 1u);
}

TEST(BudSessionMedia, StatisticsAndRoundTripAfterTraffic) {
    LinkedPair p;
    ASSERT_TRUE(p.connect());
    TolmBudSession* h = p.host.get();
    TolmBudSession* c = p.client.get();
    for (int i = 0; i < 20; ++i) {
        const auto m = bytes("control " + std::to_string(i));
        ASSERT_EQ(tolm_bud_session_send_control(c, m.data(), m.size()), 0);
    }
    int got = 0;
    uint32_t rtt = 0;
    ASSERT_TRUE(p.run([&] {
        uint8_t buf[64];
        uint64_t n = 0;
        while (tolm_bud_session_recv_control(h, buf, sizeof(buf), &n) == 0) ++got;
        return got == 20 && tolm_bud_session_peer_rtt_us(c, &rtt) == 0;
    }));
    EXPECT_GT(rtt, 0u);
    TolmBudSessionStats st{};
    ASSERT_EQ(tolm_bud_session_stats(c, &st), 0);
    EXPECT_EQ(st.counters.control_sent, 20u);
    EXPECT_GT(st.srtt_us, 0u);
    EXPECT_GE(st.max_window, 256u);
    EXPECT_GT(st.counters.wire_bytes, st.counters.bytes_sent);  // headers are charged too
    ASSERT_EQ(tolm_bud_session_stats(h, &st), 0);
    EXPECT_EQ(st.counters.control_received, 20u);
    TolmBudBulkFeedback fb{};
    EXPECT_GE(tolm_bud_session_bulk_feedback(c, &fb), 0);
    int active = -1;
    EXPECT_EQ(tolm_bud_session_video_activity(c, &active), 0);
    EXPECT_TRUE(active == 0 || active == 1);
}
