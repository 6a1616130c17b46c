#include <gtest/gtest.h>

#include "transport/codec/lanes/lane_policy.h"
#include "transport/codec/lanes/media_deadline.h"

TEST(Lanes, NamesAndMappings) {
    const char* names[] = {"unknown", "input", "control", "audio", "video", "bulk", "unknown"};
    for (uint32_t lane = 0; lane <= 6; ++lane) {
        EXPECT_STREQ(tolm_bud_lane_name(lane), names[lane]);
    }
    EXPECT_EQ(tolm_bud_required_capabilities(), 63u);
    const uint32_t by_class[] = {0, 2, 4, 3, 1, 0};
    for (uint32_t c = 0; c <= 5; ++c) EXPECT_EQ(tolm_bud_lane_for_packet_class(c), by_class[c]);
    const uint32_t by_priority[] = {1, 3, 2, 4, 0};
    for (uint32_t p = 0; p <= 4; ++p)
        EXPECT_EQ(tolm_bud_lane_for_priority(p, 0, 0), by_priority[p]);
    EXPECT_EQ(tolm_bud_lane_for_priority(3, 1, 2), 1u);
    EXPECT_EQ(tolm_bud_lane_for_priority(0, 1, 1), 5u);
    EXPECT_EQ(tolm_bud_lane_for_priority(0, 1, 7), 2u);
}

TEST(Lanes, PolicyTable) {
    struct Row {
        uint32_t lane, mode;
        TolmBudLanePolicy expected;
    } rows[] = {
        {1, 1, {0, 0, 2, 8000, 2, 1, 1, 1, 0}},   {1, 0, {0, 0, 2, 16000, 2, 1, 1, 1, 0}},
        {2, 1, {1, 2, 0, 30000, 64, 0, 1, 0, 1}}, {2, 0, {1, 2, 0, 60000, 64, 0, 0, 0, 1}},
        {3, 1, {0, 1, 0, 60000, 8, 1, 1, 1, 0}},  {3, 0, {0, 1, 0, 90000, 8, 1, 1, 1, 0}},
        {4, 3, {0, 3, 0, 50000, 3, 1, 0, 1, 0}},  {4, 2, {0, 3, 0, 80000, 3, 1, 0, 1, 0}},
        {5, 1, {1, 2, 1, 0, 256, 0, 0, 0, 1}},
    };
    for (const auto& r : rows) {
        TolmBudLanePolicy p;
        ASSERT_EQ(tolm_bud_policy_for_lane(r.lane, r.mode, &p), 0);
        EXPECT_EQ(p.ordered, r.expected.ordered) << r.lane;
        EXPECT_EQ(p.send_priority, r.expected.send_priority) << r.lane;
        EXPECT_EQ(p.default_stream_kind, r.expected.default_stream_kind) << r.lane;
        EXPECT_EQ(p.deadline_us, r.expected.deadline_us) << r.lane << "/" << r.mode;
        EXPECT_EQ(p.queue_depth, r.expected.queue_depth) << r.lane;
        EXPECT_EQ(p.deadline_enforced, r.expected.deadline_enforced) << r.lane;
        EXPECT_EQ(p.pacer_exempt, r.expected.pacer_exempt) << r.lane << "/" << r.mode;
        EXPECT_EQ(p.droppable, r.expected.droppable) << r.lane;
        EXPECT_EQ(p.reliable, r.expected.reliable) << r.lane;
    }
    TolmBudLanePolicy p;
    EXPECT_EQ(tolm_bud_policy_for_lane(6, 0, &p), -1);
    EXPECT_EQ(tolm_bud_policy_for_lane(0, 0, &p), -1);
    EXPECT_EQ(tolm_bud_policy_for_lane(1, 0, nullptr), -1);
}

TEST(Lanes, PathEvaluation) {
    auto stats = [] {
        TolmBudPathInput in{};
        in.stats_present = 1;
        return in;
    };
    struct Case {
        const char* what;
        TolmBudPathInput in;
        const char* state;
        uint32_t flags;
        uint32_t window;
        uint32_t size;
    };
    std::vector<Case> cases;
    cases.push_back({"no stats", TolmBudPathInput{}, "no-stats", 4, 65536, 1200});
    cases.push_back({"quiet", stats(), "open", 0, 65536, 1200});
    {
        auto in = stats();
        in.packets_sent = 100;
        in.packets_lost = 2;
        cases.push_back({"2% loss", in, "open", 0, 65536, 1200});
        in.packets_lost = 3;
        cases.push_back({"3% loss", in, "queue-pressure", 1, 16384, 1200});
    }
    {
        auto in = stats();
        in.baseline_b = 100;
        in.current_b = 160;
        cases.push_back({"growth 60", in, "late-video", 3, 8192, 1200});
        in.current_b = 130;
        cases.push_back({"growth 30", in, "queue-pressure", 1, 16384, 1200});
    }
    {
        auto in = stats();
        in.queue_full_drops = 1;
        in.late_video = 1;
        cases.push_back({"drops and late video", in, "late-video", 3, 8192, 1200});
        in.stale_timestamp_drops = 1;
        cases.push_back({"stale overrides", in, "timestamp-stale", 3, 8192, 1200});
    }
    {
        auto in = stats();
        in.expected_frame_interval_us = 1000;
        in.last_timestamp_delta_us = 1600;
        cases.push_back({"jitter", in, "timestamp-jitter", 1, 16384, 1200});
        in.last_timestamp_delta_us = 3100;
        cases.push_back({"stale by delta", in, "timestamp-stale", 3, 8192, 1200});
    }
    {
        auto in = stats();
        in.input_latency_budget_us = 20000;
        in.expected_frame_interval_us = 16666;
        cases.push_back({"input latency", in, "input-latency", 0xC, 65536, 2400});
    }
    {
        auto in = stats();
        in.analog_input = 1;
        in.rtt_us = 25000;
        cases.push_back({"analog, long rtt", in, "analog-input", 0xC, 65536, 2400});
    }
    for (const auto& c : cases) {
        TolmBudPathEvaluation out;
        ASSERT_EQ(tolm_bud_evaluate_path(&c.in, &out), 0);
        EXPECT_STREQ(out.state, c.state) << c.what;
        EXPECT_EQ(out.flags, c.flags) << c.what;
        EXPECT_EQ(out.window_recommendation, c.window) << c.what;
        EXPECT_EQ(out.size_recommendation, c.size) << c.what;
    }
    TolmBudPathInput huge = stats();
    huge.baseline_b = 1;
    huge.current_b = UINT64_MAX;
    huge.packets_sent = UINT64_MAX;
    huge.packets_lost = UINT64_MAX;
    TolmBudPathEvaluation out;
    ASSERT_EQ(tolm_bud_evaluate_path(&huge, &out), 0);
    EXPECT_EQ(out.queue_growth_percent, 1000u);
    EXPECT_EQ(out.loss_percent, 100u);
    EXPECT_EQ(tolm_bud_evaluate_path(nullptr, &out), -1);
}

TEST(MediaDeadline, Budgets) {
    struct Case {
        uint32_t kind;
        uint16_t fps;
        int low;
        uint32_t budget;
    } cases[] = {
        {0, 60, 1, 50000}, {0, 60, 0, 80000}, {0, 30, 1, 80000},  {0, 30, 0, 133332},
        {0, 0, 1, 50000},  {1, 60, 1, 60000}, {1, 60, 0, 120000}, {2, 0, 1, 8000},
        {2, 0, 0, 16000},  {3, 60, 1, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tolm_media_latency_budget_us(c.kind, c.fps, c.low), c.budget)
            << c.kind << "/" << c.fps << "/" << c.low;
    }
    EXPECT_EQ(tolm_media_video_drop_budget_us(60, 1, 30000), 90000u);
    EXPECT_EQ(tolm_media_video_drop_budget_us(60, 1, 10000), 50000u);
    EXPECT_EQ(tolm_media_video_drop_budget_us(60, 1, 400000), 1000000u);
    EXPECT_EQ(tolm_media_video_drop_budget_us(60, 0, 1000000), 1500000u);
    EXPECT_EQ(tolm_media_video_drop_budget_us(60, 0, UINT64_MAX), 1500000u);
    EXPECT_EQ(tolm_media_video_drop_budget_us(60, 1, 0), 50000u);
}

TEST(MediaDeadline, DeadlinesAndLateness) {
    EXPECT_EQ(tolm_media_deadline_us(2, 0, 60, 1, 0), 0u);
    EXPECT_EQ(tolm_media_deadline_us(2, 0, 60, 1, 500), 8500u);
    EXPECT_EQ(tolm_media_deadline_us(1, 1000, 60, 0, 5), 121000u);
    EXPECT_EQ(tolm_media_deadline_us(7, 1000, 60, 0, 5), 0u);
    EXPECT_EQ(tolm_media_video_deadline_us(1000, 60, 1, 0, 30000), 91000u);
    EXPECT_EQ(tolm_media_video_deadline_us(0, 60, 1, 0, 30000), 0u);
    EXPECT_EQ(tolm_media_is_late(2, 1000, 60, 1, 9000), 1);
    EXPECT_EQ(tolm_media_is_late(2, 1000, 60, 1, 8999), 0);
    EXPECT_EQ(tolm_media_is_late(9, 1000, 60, 1, 1u << 30), 0);

    uint32_t lateness = 7;
    EXPECT_EQ(tolm_media_should_drop_late_frame(1000, 1000000, 60, 1, 59, 60, &lateness), 0);
    EXPECT_EQ(lateness, 999000u);
    EXPECT_EQ(tolm_media_should_drop_late_frame(1000, 51000, 60, 1, 60, 60, &lateness), 1);
    EXPECT_EQ(tolm_media_should_drop_late_frame(1000, 50999, 60, 1, 60, 60, &lateness), 0);
    EXPECT_EQ(tolm_media_should_drop_late_frame(2000, 1000, 60, 1, 60, 60, &lateness), 0);
    EXPECT_EQ(lateness, 0u);
    EXPECT_EQ(tolm_media_should_drop_late_frame(1, UINT64_MAX, 60, 1, 60, 60, &lateness), 1);
    EXPECT_EQ(lateness, 0xFFFFFFFFu);
    EXPECT_EQ(
        tolm_media_should_drop_late_frame_with_rtt(1000, 60000, 60, 1, 30000, 60, 60, nullptr), 0);
    EXPECT_EQ(
        tolm_media_should_drop_late_frame_with_rtt(1000, 91000, 60, 1, 30000, 60, 60, nullptr), 1);

    TolmMediaDeliveryPolicy policy;
    const uint32_t priorities[] = {3, 1, 0};
    for (uint32_t kind = 0; kind < 3; ++kind) {
        ASSERT_EQ(tolm_media_delivery_policy(kind, &policy), 0);
        EXPECT_EQ(policy.priority, priorities[kind]);
        EXPECT_EQ(policy.reserved0 | policy.reserved1, 0u);
    }
    EXPECT_EQ(tolm_media_delivery_policy(3, &policy), -1);
    EXPECT_EQ(tolm_media_allows_retransmit(), 0);
}
