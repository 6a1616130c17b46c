#include "transport/packet/packet_fanout.h"

#include <gtest/gtest.h>

namespace {

// A send path decision for one packet stamped at 100 us, decided at 200 us, without a
// byte budget.
TolmBudSendPathDecision path_for(std::uint8_t type, std::uint8_t flags, std::uint8_t media_flags,
                                 std::uint64_t deadline, std::uint32_t bytes) {
    TolmBudHeader h{};
    h.type = type;
    h.flags = flags;
    h.timestamp = 100;
    h.deadline = deadline;
    h.media_signal = type == 1 ? 1 : type == 2 ? 2 : type == 3 ? 9 : type == 5 ? 6 : 0;
    h.has_media_metadata = (flags & 0x80) ? 1 : 0;
    h.media_flags = media_flags;
    TolmBudBudgetWindow w;
    tolm_bud_packet_budget_window_reset(&w, 0, 0, 1000000);
    TolmBudSendPathDecision d;
    EXPECT_EQ(tolm_bud_packet_send_path_decision(&w, &h, 200, bytes, &d), 0) << int(type);
    return d;
}

constexpr std::uint8_t kMedia = 0x80, kSealed = 0x08;

TEST(BudFanout, BatchPlanAndSummaryByPacket) {
    struct Case {
        const char* what;
        std::uint8_t type, flags, media_flags;
        std::uint64_t deadline;
        std::uint32_t bytes, peers;
        // expected
        std::uint8_t sendable;
        std::uint32_t to_send;
        std::uint64_t batch_bytes;
        std::uint8_t split, single;
        std::uint32_t reported;
    } cases[] = {
        {"video with media flag to 3 viewers", 1, kMedia | kSealed, 1, 50000, 1200, 3, 1, 3, 3600,
         1, 0, 1200},
        {"video without media flag", 1, kMedia | kSealed, 0, 50000, 1200, 3, 1, 3, 3600, 0, 0,
         3600},
        {"audio with media flag to one viewer", 2, kMedia, 1, 25000, 300, 1, 1, 1, 300, 0, 1, 300},
        {"realtime input goes to one peer", 3, kMedia, 1, 5000, 40, 4, 1, 1, 40, 0, 1, 40},
        {"no peers", 1, kMedia, 1, 50000, 1200, 0, 1, 0, 0, 0, 0, 0},
        {"expired video is not sent", 1, kMedia, 1, 150, 1200, 3, 0, 0, 0, 0, 0, 0},
        {"control is not fanned out", 5, kMedia, 0, 50000, 100, 3, 0, 0, 0, 0, 0, 0},
        {"unsplit total saturates", 1, kMedia, 0, 50000, 60000, 100000, 1, 100000, 6000000000ull, 0,
         0, 0xFFFFFFFFu},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = path_for(c.type, c.flags, c.media_flags, c.deadline, c.bytes);
        TolmBudFanoutBatchPlan batch;
        ASSERT_EQ(tolm_bud_packet_fanout_batch_plan(&path, c.peers, &batch), 0);
        EXPECT_EQ(batch.sendable, c.sendable);
        EXPECT_EQ(batch.peers_to_send, c.to_send);
        EXPECT_EQ(batch.batch_bytes, c.batch_bytes);
        TolmBudFanoutBatchSummary s;
        ASSERT_EQ(tolm_bud_packet_fanout_batch_summary(&batch, &s), 0);
        EXPECT_EQ(s.split, c.split);
        EXPECT_EQ(batch.split, c.split);
        EXPECT_EQ(s.single, c.single);
        EXPECT_EQ(s.reported_bytes, c.reported);

        TolmBudPeerSendPlan peer;
        ASSERT_EQ(tolm_bud_packet_peer_send_plan(7, &path, &peer), 0);
        EXPECT_EQ(peer.sendable, c.sendable);
        EXPECT_EQ(peer.packet_bytes, c.bytes);
        EXPECT_EQ(peer.timestamp, 100u);
    }
}

TEST(BudFanout, CongestionPlanByState) {
    struct Case {
        const char* what;
        std::uint8_t type, flags;
        std::uint64_t deadline;
        TolmBudCongestionState state;
        std::uint32_t rate, quantum;
        std::uint8_t degrade;
    } cases[] = {
        {"calm video keeps its quantum", 1, kMedia, 50000, {0, 0, 0}, 100, 256, 0},
        {"congested video degrades", 1, kMedia, 50000, {50, 1, 0}, 75, 2, 1},
        {"severe audio degrades", 2, kMedia, 25000, {90, 1, 1}, 50, 1, 1},
        {"severe without congested mark", 1, kMedia, 50000, {90, 0, 1}, 50, 1, 1},
        {"congested input keeps quantum 1, never degraded", 3, kMedia, 5000, {50, 1, 0}, 75, 1, 0},
        {"congested control is slowed, not degraded", 5, kMedia, 50000, {50, 1, 0}, 75, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = path_for(c.type, c.flags, 1, c.deadline, 500);
        TolmBudPeerCongestionPlan p;
        ASSERT_EQ(tolm_bud_packet_peer_congestion_plan(9, &path, &c.state, &p), 0);
        EXPECT_EQ(p.rate_percent, c.rate);
        EXPECT_EQ(p.pacing_quantum_us, c.quantum);
        EXPECT_EQ(p.degrade_media, c.degrade);
        EXPECT_EQ(p.drop, c.degrade);
    }
}

TEST(BudFanout, PeerDecisionJoinsThePlans) {
    struct Case {
        const char* what;
        std::uint8_t type, media_flags;
        std::uint32_t peers;
        TolmBudCongestionState state;
        std::uint8_t send, shared, individual;
    } cases[] = {
        {"split batch shares one send", 1, 1, 3, {0, 0, 0}, 1, 1, 0},
        {"unsplit batch sends per peer", 1, 0, 3, {0, 0, 0}, 1, 0, 1},
        {"one viewer sends individually", 1, 1, 1, {0, 0, 0}, 1, 0, 1},
        {"congested viewer gets no video", 1, 1, 3, {60, 1, 0}, 0, 0, 0},
        {"input to a congested peer still goes", 3, 1, 3, {60, 1, 0}, 1, 0, 1},
        {"empty batch sends nothing", 1, 1, 0, {0, 0, 0}, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = path_for(c.type, kMedia | kSealed, c.media_flags, 8000, 800);
        TolmBudFanoutBatchPlan batch;
        TolmBudPeerSendPlan peer;
        TolmBudPeerCongestionPlan cong;
        ASSERT_EQ(tolm_bud_packet_fanout_batch_plan(&path, c.peers, &batch), 0);
        ASSERT_EQ(tolm_bud_packet_peer_send_plan(42, &path, &peer), 0);
        ASSERT_EQ(tolm_bud_packet_peer_congestion_plan(42, &path, &c.state, &cong), 0);
        TolmBudFanoutPeerDecision d;
        ASSERT_EQ(tolm_bud_packet_fanout_peer_decision(&batch, &peer, &cong, &d), 0);
        EXPECT_EQ(d.send, c.send);
        EXPECT_EQ(d.drop, !c.send);
        EXPECT_EQ(d.shared_send, c.shared);
        EXPECT_EQ(d.individual_send, c.individual);
        EXPECT_EQ(d.rate_percent, cong.rate_percent);
        EXPECT_EQ(d.marks.sealed, 1);
    }
}

TEST(BudFanout, RefusesInconsistentInput) {
    const auto video = path_for(1, kMedia, 1, 50000, 1200);
    const auto audio = path_for(2, kMedia, 1, 50000, 1200);
    TolmBudPeerSendPlan peer;
    EXPECT_EQ(tolm_bud_packet_peer_send_plan(0, &video, &peer), -1);
    const TolmBudCongestionState calm{0, 0, 0}, bad{101, 1, 1};
    TolmBudPeerCongestionPlan cong;
    EXPECT_EQ(tolm_bud_packet_peer_congestion_plan(1, &video, &bad, &cong), -1);
    EXPECT_EQ(cong.rate_percent, 0u) << "cleared on failure";

    TolmBudFanoutBatchPlan batch, audio_batch;
    ASSERT_EQ(tolm_bud_packet_fanout_batch_plan(&video, 2, &batch), 0);
    ASSERT_EQ(tolm_bud_packet_fanout_batch_plan(&audio, 2, &audio_batch), 0);
    ASSERT_EQ(tolm_bud_packet_peer_send_plan(1, &video, &peer), 0);
    ASSERT_EQ(tolm_bud_packet_peer_congestion_plan(2, &video, &calm, &cong), 0);
    TolmBudFanoutPeerDecision d;
    EXPECT_EQ(tolm_bud_packet_fanout_peer_decision(&batch, &peer, &cong, &d), -1) << "peer ids";
    ASSERT_EQ(tolm_bud_packet_peer_congestion_plan(1, &video, &calm, &cong), 0);
    EXPECT_EQ(tolm_bud_packet_fanout_peer_decision(&audio_batch, &peer, &cong, &d), -1)
        << "another packet's batch";
    EXPECT_EQ(d.send, 0);
    ASSERT_EQ(tolm_bud_packet_fanout_peer_decision(&batch, &peer, &cong, &d), 0);
    EXPECT_EQ(d.shared_send, 1);
    EXPECT_EQ(tolm_bud_packet_fanout_batch_plan(nullptr, 2, &batch), -1);
    EXPECT_EQ(tolm_bud_packet_fanout_batch_summary(nullptr, nullptr), -1);
}

}  // namespace
