#include "transport/packet/packet_policy.h"

#include <gtest/gtest.h>

namespace {

TolmBudHeader header(std::uint8_t type, std::uint8_t flags, std::uint64_t timestamp = 0,
                     std::uint64_t deadline = 0, std::uint8_t signal = 0) {
    TolmBudHeader h{};
    h.type = type;
    h.flags = flags;
    h.timestamp = timestamp;
    h.deadline = deadline;
    h.media_signal = signal;
    h.media_flags = (flags & 0x80) ? 1 : 0;
    h.has_media_metadata = (flags & 0x80) ? 1 : 0;
    h.has_timestamp = (flags & 0xC0) == 0x40;
    return h;
}

TEST(BudPolicy, TypesAndDeadlines) {
    TolmBudPacketTypePolicy p;
    EXPECT_EQ(tolm_bud_packet_type_policy(7, &p), -1);
    EXPECT_EQ(tolm_bud_packet_type_policy(26, &p), -1);
    ASSERT_EQ(tolm_bud_packet_type_policy(25, &p), 0);
    EXPECT_EQ(p.sequence_space, 8);
    std::uint64_t d = 0;
    ASSERT_EQ(tolm_bud_packet_default_deadline_micros(6, 5000, &d), 0);
    EXPECT_EQ(d, 0u);
    ASSERT_EQ(tolm_bud_packet_default_deadline_micros(3, 1000000, &d), 0);
    EXPECT_EQ(d, 1008000u);
    ASSERT_EQ(tolm_bud_packet_default_deadline_micros(3, UINT64_MAX - 5, &d), 0);
    EXPECT_EQ(d, UINT64_MAX);
    // Every type's class agrees with its channel's.
    for (int t = 0; t < 32; ++t) {
        TolmBudSendPlan plan;
        const int rc = tolm_bud_packet_send_plan(static_cast<std::uint8_t>(t), 0, &plan);
        EXPECT_EQ(rc == 0, tolm_bud_packet_type_policy(static_cast<std::uint8_t>(t), &p) == 0) << t;
    }
}

TEST(BudPolicy, BudgetShares) {
    TolmBudChannelBudgetPlan plan;
    ASSERT_EQ(tolm_bud_channel_budget_plan(19000, &plan), 0);
    EXPECT_EQ(plan.video, 12000u);
    EXPECT_EQ(plan.audio, 2000u);
    for (auto b : plan.others) EXPECT_EQ(b, 1000u);
    ASSERT_EQ(tolm_bud_channel_budget_plan(1, &plan), 0);
    EXPECT_EQ(plan.video, 1u);
    EXPECT_EQ(plan.others[4], 1u);
    ASSERT_EQ(tolm_bud_channel_budget_plan(0, &plan), 0);
    EXPECT_EQ(plan.video, 0u);
}

TEST(BudPolicy, BudgetDecisions) {
    struct Case {
        std::uint8_t type;
        std::uint32_t used, bytes;
        std::uint32_t overflow;
        bool drop;
    } cases[] = {
        {1, 11500, 1200, 700, true},   // video over budget: dropped
        {5, 1000, 1200, 1200, false},  // control over budget: charged and sent
        {1, 10000, 1200, 0, false},    // fits
        {2, 2500, 10, 10, true},       // audio already past its budget
    };
    for (const auto& c : cases) {
        TolmBudBudgetDecision d;
        ASSERT_EQ(tolm_bud_packet_budget_decision(c.type, 19000, c.used, c.bytes, &d), 0);
        EXPECT_EQ(d.overflow, c.overflow) << int(c.type);
        EXPECT_EQ(d.drop_for_budget != 0, c.drop) << int(c.type);
    }
    TolmBudBudgetWindow w;
    tolm_bud_packet_budget_window_reset(&w, 19000, 0, 1000000);
    TolmBudBudgetDecision d;
    ASSERT_EQ(tolm_bud_packet_budget_window_try_consume(&w, 1, 10, 11500, &d), 0);
    ASSERT_EQ(tolm_bud_packet_budget_window_try_consume(&w, 1, 20, 1200, &d), 0);
    EXPECT_TRUE(d.drop_for_budget);
    EXPECT_EQ(w.used[0], 11500u) << "a dropped packet is not charged";
    ASSERT_EQ(tolm_bud_packet_budget_window_try_consume(&w, 5, 30, 1200, &d), 0);
    ASSERT_EQ(tolm_bud_packet_budget_window_try_consume(&w, 5, 30, 1200, &d), 0);
    EXPECT_EQ(w.used[4], 2400u);
    // A new window starts fresh.
    ASSERT_EQ(tolm_bud_packet_budget_window_try_consume(&w, 1, 1000000, 1200, &d), 0);
    EXPECT_FALSE(d.drop_for_budget);
    EXPECT_EQ(w.used[0], 1200u);
    EXPECT_EQ(w.used[4], 0u);
}

TEST(BudPolicy, PacerAndStaleDrops) {
    // Realtime input with 5 us left: 5 quanta, bypasses the pacer.
    TolmBudScheduleHint s;
    auto input = header(3, 0x80, 1000, 1005, 9);
    ASSERT_EQ(tolm_bud_packet_schedule_hint(&input, 1000, 0, 0, 100, &s), 0);
    TolmBudPacerDecision p;
    ASSERT_EQ(tolm_bud_packet_pacer_decision(&s, 1000, &p), 0);
    EXPECT_EQ(p.time_left_quanta, 5u);
    EXPECT_EQ(p.bypass, 1);
    EXPECT_EQ(p.pace, 0);
    // Video with 100 us left: one quantum, paced.
    auto video = header(1, 0x80, 1000, 1100, 1);
    ASSERT_EQ(tolm_bud_packet_schedule_hint(&video, 1000, 0, 0, 1200, &s), 0);
    ASSERT_EQ(tolm_bud_packet_pacer_decision(&s, 1000, &p), 0);
    EXPECT_EQ(p.time_left_quanta, 1u);
    EXPECT_EQ(p.pace, 1);
    // Expired video is a stale drop on receive; expired input is not.
    TolmBudRoutingHint hint;
    TolmBudReceiveDecision r;
    ASSERT_EQ(tolm_bud_packet_routing_hint(&video, 2000, &hint), 0);
    ASSERT_EQ(tolm_bud_packet_receive_decision(&hint, &r), 0);
    EXPECT_EQ(r.stale_drop, 1);
    ASSERT_EQ(tolm_bud_packet_routing_hint(&input, 2000, &hint), 0);
    ASSERT_EQ(tolm_bud_packet_receive_decision(&hint, &r), 0);
    EXPECT_EQ(r.stale_drop, 0);
    EXPECT_EQ(r.urgent, 1);
}

// The receive path decision of an empty packet of this type and flags.
void receive_path(std::uint8_t type, std::uint8_t flags, TolmBudReceivePathDecision* path) {
    TolmBudHeader h{};
    h.type = type;
    h.flags = flags;
    h.media_signal = type == 1 ? 1 : 0;
    h.media_flags = 1;
    std::uint8_t dgram[64];
    std::uint64_t total = 0;
    ASSERT_EQ(tolm_bud_packet_encode(&h, 0, nullptr, 0, dgram, sizeof(dgram), &total), 0);
    ASSERT_EQ(tolm_bud_packet_receive_path_decision(dgram, total, 5, path), 0);
}

TEST(BudPolicy, ReceivePathAndDispatch) {
    struct Case {
        std::uint8_t type, flags;
        std::uint8_t target;
        bool session_path, authenticated;
    } cases[] = {
        {1, 0x88, TOLM_BUD_DISPATCH_VIDEO, true, true},
        {5, 0x09, TOLM_BUD_DISPATCH_CONTROL, true, true},
        {18, 0x00, TOLM_BUD_DISPATCH_ACK, true, false},
        {16, 0x00, TOLM_BUD_DISPATCH_SESSION_CONTROL, false, true},
        {25, 0x00, TOLM_BUD_DISPATCH_COALESCED, true, false},
        {23, 0x08, TOLM_BUD_DISPATCH_CLOSE, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.type));
        TolmBudReceivePathDecision path;
        ASSERT_NO_FATAL_FAILURE(receive_path(c.type, c.flags, &path));
        TolmBudReceiveDispatchPlan plan;
        ASSERT_EQ(tolm_bud_packet_receive_dispatch_plan(&path, &plan), 0);
        EXPECT_EQ(plan.target, c.target);
        EXPECT_EQ(path.route.session_path != 0, c.session_path);
        EXPECT_EQ(path.route.authenticated != 0, c.authenticated);
    }
    const std::uint8_t junk[14] = {9};
    TolmBudReceivePathDecision path;
    EXPECT_EQ(tolm_bud_packet_receive_path_decision(junk, sizeof(junk), 0, &path), -1);
}

TEST(BudPolicy, PeerPlansGateOnKnownPeer) {
    struct Case {
        std::uint8_t type, flags;
        int known;
        bool dispatch, session_dispatch, handshake, close;
    } cases[] = {
        {1, 0x88, 1, true, true, false, false},   {1, 0x88, 0, false, false, false, false},
        {16, 0x00, 0, true, false, true, false},  {23, 0x08, 1, true, true, false, true},
        {23, 0x08, 0, false, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.type) * 10 + c.known);
        TolmBudReceivePathDecision path;
        ASSERT_NO_FATAL_FAILURE(receive_path(c.type, c.flags, &path));
        TolmBudPeerDispatchPlan d;
        ASSERT_EQ(tolm_bud_packet_peer_dispatch_plan(&path, c.known, &d), 0);
        EXPECT_EQ(d.accept_and_dispatch != 0, c.dispatch);
        EXPECT_EQ(d.session_dispatch != 0, c.session_dispatch);
        if (!c.dispatch) {
            EXPECT_EQ(d.dispatch.target, TOLM_BUD_DISPATCH_NONE);
            EXPECT_EQ(d.media_delivery, 0);
            EXPECT_EQ(d.ordered_path, 0);
        }
        TolmBudPeerLifecyclePlan l;
        ASSERT_EQ(tolm_bud_packet_peer_lifecycle_plan(&path, c.known, &l), 0);
        EXPECT_EQ(l.handshake != 0, c.handshake);
        EXPECT_EQ(l.close != 0, c.close);
        EXPECT_EQ(l.peer_known, c.known);
    }
    TolmBudPeerReceivePlan r;
    EXPECT_EQ(tolm_bud_packet_peer_receive_plan(nullptr, 1, &r), -1);
}

TEST(BudPolicy, SendPathChargesAndDrops) {
    TolmBudBudgetWindow w;
    tolm_bud_packet_budget_window_reset(&w, 19000, 0, 1000000);
    auto video = header(1, 0x88, 100, 50100, 1);
    TolmBudSendPathDecision d;
    ASSERT_EQ(tolm_bud_packet_send_path_decision(&w, &video, 200, 12000, &d), 0);
    EXPECT_EQ(d.send, 1);
    EXPECT_EQ(d.fanout.eligible, 1);
    EXPECT_EQ(d.fanout.video_or_audio, 1);
    ASSERT_EQ(tolm_bud_packet_send_path_decision(&w, &video, 300, 1, &d), 0);
    EXPECT_EQ(d.drop, 1);
    auto late = header(1, 0x88, 100, 150, 1);
    w.used[0] = 0;
    ASSERT_EQ(tolm_bud_packet_send_path_decision(&w, &late, 300, 1, &d), 0);
    EXPECT_EQ(d.drop, 1) << "droppable and expired";
}

}  // namespace
