#include "integration/bitrate/adaptive_bitrate.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "transport/packet/packet_feedback.h"

namespace tolm::integration {
namespace {

AdaptiveBitrateConfig stream_config(std::uint32_t kbps = 20000, std::uint16_t fps = 60) {
    AdaptiveBitrateConfig config = AdaptiveBitrateConfig::for_stream(kbps, fps);
    config.start_kbps = 10000;
    return config;
}

// A warmed-up sample on a 30 ms path (too long for the clean-path rule).
NetworkSample warm_sample(std::uint16_t rtt_ms = 30) {
    NetworkSample sample;
    sample.rtt_ms = rtt_ms;
    sample.warmup_samples = 60;
    return sample;
}

struct Decision {
    std::uint32_t kbps;
    std::uint16_t fps;
    std::uint8_t fec;
    bool keyframe;
    std::uint8_t reason;
    bool changed;
};

struct DecisionCase {
    const char* name;
    std::function<void(NetworkSample&)> shape;
    Decision expected;
};

// One clean sample fixes the base RTT at 30 ms; then the case's sample decides.
TEST(AdaptiveBitrateTest, OneImpairedSampleDecidesByTheFirstMatchingRule) {
    const DecisionCase cases[] = {
        {"decode failure is severe",
         [](NetworkSample& s) { s.decode_failures = 1; },
         {8000, 45, 20, true, 1, true}},
        {"decode failure on a clean 5 ms path is still severe",
         [](NetworkSample& s) {
             s.rtt_ms = 5;
             s.decode_failures = 1;
         },
         {8000, 45, 20, true, 1, true}},
        {"loss above 4 percent is severe",
         [](NetworkSample& s) { s.loss_percent = 10; },
         {8000, 45, 20, true, 1, true}},
        {"transport loss",
         [](NetworkSample& s) { s.transport_lost = 3; },
         {8500, 60, 15, false, 1, true}},
        {"transport congestion",
         [](NetworkSample& s) { s.transport_congestion = 1; },
         {8500, 60, 15, false, 0, true}},
        {"expired frames",
         [](NetworkSample& s) { s.expired_frames = 2; },
         {9200, 60, 5, false, 0, true}},
        {"FEC repairs alone add protection",
         [](NetworkSample& s) { s.fec_repairs = 2; },
         {10000, 60, 15, false, 1, true}},
        {"FEC repairs on a clean path change nothing",
         [](NetworkSample& s) {
             s.rtt_ms = 5;
             s.fec_repairs = 2;
         },
         {10000, 60, 10, false, 0, false}},
        {"congestion controller overused",
         [](NetworkSample& s) {
             s.cc_utilisation_percent = 120;
             s.cc_rate_kbps = 8000;
         },
         {6800, 60, 10, true, 3, true}},
        {"congestion controller limit",
         [](NetworkSample& s) {
             s.cc_limited = 1;
             s.cc_rate_kbps = 9000;
         },
         {9000, 60, 10, false, 3, true}},
        {"receiver estimate below the rate",
         [](NetworkSample& s) { s.remb_kbps = 8000; },
         {7600, 60, 10, false, 0, true}},
        {"stall", [](NetworkSample& s) { s.stall_count = 1; }, {8500, 45, 10, true, 0, true}},
        {"video timestamp gap",
         [](NetworkSample& s) {
             s.expected_frame_interval_us = 16666;
             s.timestamp_gap_us = 30000;
         },
         {9300, 60, 10, false, 0, true}},
        {"queue far over its limit",
         [](NetworkSample& s) {
             s.queue_limit_bytes = 1000;
             s.queued_bytes = 1300;
         },
         {7500, 60, 10, true, 0, true}},
        {"queue full", [](NetworkSample& s) { s.queue_full = 1; }, {9500, 60, 10, false, 0, true}},
        {"slow decode",
         [](NetworkSample& s) { s.decode_latency_us = 100000; },
         {9000, 45, 10, false, 0, true}},
        {"frame interval too long",
         [](NetworkSample& s) {
             s.expected_frame_interval_us = 16666;
             s.frame_interval_us = 30000;
         },
         {9000, 45, 10, false, 0, true}},
        {"RTT inflated", [](NetworkSample& s) { s.rtt_ms = 60; }, {8500, 45, 10, false, 0, true}},
        {"RTT inflated before warm-up is ignored",
         [](NetworkSample& s) {
             s.rtt_ms = 60;
             s.warmup_samples = 10;
         },
         {10000, 60, 10, false, 0, false}},
        {"RTT within the margin",
         [](NetworkSample& s) { s.rtt_ms = 50; },
         {10000, 60, 10, false, 0, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AdaptiveBitrateConfig config = stream_config();
        config.adapt_fps = 1;
        AdaptiveBitrateController abr(config);
        ASSERT_FALSE(abr.update(warm_sample()));
        NetworkSample sample = warm_sample();
        c.shape(sample);
        EXPECT_EQ(abr.update(sample), c.expected.changed);
        EXPECT_EQ(abr.current_kbps(), c.expected.kbps);
        EXPECT_EQ(abr.recommended_fps(), c.expected.fps);
        EXPECT_EQ(abr.recommended_fec_percentage(), c.expected.fec);
        EXPECT_EQ(abr.should_request_idr(), c.expected.keyframe);
        EXPECT_EQ(abr.last_reason(), c.expected.reason);
    }
}

TEST(AdaptiveBitrateTest, FrameRateStaysUnlessAdaptationIsOn) {
    AdaptiveBitrateController abr(stream_config());
    abr.update(warm_sample());
    NetworkSample sample = warm_sample();
    sample.decode_failures = 1;
    EXPECT_TRUE(abr.update(sample));
    EXPECT_EQ(abr.current_kbps(), 8000u);
    EXPECT_EQ(abr.recommended_fps(), 60);
}

TEST(AdaptiveBitrateTest, SamplesOutOfOrderAreIgnored) {
    AdaptiveBitrateController abr(stream_config());
    NetworkSample sample = warm_sample();
    sample.sample_time_us = 1'000'000;
    abr.update(sample);
    const std::string before = abr.status_text();
    for (std::uint64_t time : {1'000'000ull, 999'999ull}) {
        NetworkSample late = warm_sample();
        late.sample_time_us = time;
        late.decode_failures = 5;
        EXPECT_FALSE(abr.update(late));
    }
    EXPECT_EQ(abr.current_kbps(), 10000u);
    EXPECT_EQ(abr.status_text(), before);
}

struct IncreaseCase {
    std::uint32_t start_kbps;
    std::uint32_t max_kbps;
    std::uint32_t cc_rate;
    std::uint32_t remb;
    std::uint32_t expected;
};

TEST(AdaptiveBitrateTest, CleanSamplesRaiseTheRateInSteps) {
    const IncreaseCase cases[] = {
        {10000, 40000, 0, 0, 10500},     {3000, 40000, 0, 0, 3250},
        {20000, 40000, 0, 0, 20750},     {10000, 40000, 10100, 0, 10100},
        {10000, 40000, 0, 10200, 10200}, {10000, 10300, 0, 0, 10300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start_kbps);
        AdaptiveBitrateConfig config = stream_config(c.max_kbps);
        config.start_kbps = c.start_kbps;
        AdaptiveBitrateController abr(config);
        NetworkSample sample = warm_sample();
        sample.cc_rate_kbps = c.cc_rate;
        sample.remb_kbps = c.remb;
        // A stable run must last over a second: four quiet samples, the fifth raises.
        for (int i = 0; i < 4; ++i) {
            EXPECT_FALSE(abr.update(sample)) << i;
        }
        EXPECT_TRUE(abr.update(sample));
        EXPECT_EQ(abr.current_kbps(), c.expected);
        EXPECT_EQ(abr.last_reason(), kAbrReasonIncrease);
        EXPECT_EQ(abr.recommended_fec_percentage(), 5);
        // The next raise waits over half a second.
        EXPECT_FALSE(abr.update(sample));
        EXPECT_FALSE(abr.update(sample));
    }
}

TEST(AdaptiveBitrateTest, ASecondCutWithinAQuarterSecondIsUndone) {
    AdaptiveBitrateController abr(stream_config());
    abr.update(warm_sample());
    NetworkSample congested = warm_sample();
    congested.transport_congestion = 1;
    EXPECT_TRUE(abr.update(congested));
    EXPECT_EQ(abr.current_kbps(), 8500u);
    EXPECT_FALSE(abr.update(congested));  // 250 ms later
    EXPECT_EQ(abr.current_kbps(), 8500u);
    EXPECT_EQ(abr.recommended_fec_percentage(), 15);
    EXPECT_TRUE(abr.update(congested));
    EXPECT_EQ(abr.current_kbps(), 7225u);
}

TEST(AdaptiveBitrateTest, RecoveryBurstCutsOnceAndHoldsIncreases) {
    AdaptiveBitrateController abr(stream_config());
    NetworkSample sample = warm_sample();
    sample.sample_time_us = 1'000'000;
    abr.update(sample);
    sample.sample_time_us = 1'250'000;
    sample.recovery_time_us = 1'200'000;
    EXPECT_TRUE(abr.update(sample));
    EXPECT_EQ(abr.current_kbps(), 8000u);
    EXPECT_EQ(abr.last_reason(), kAbrReasonLoss);
    // The same report is not acted on twice, and no raise happens during the hold.
    for (std::uint64_t t = 1'500'000; t < 6'000'000; t += 250'000) {
        sample.sample_time_us = t;
        EXPECT_FALSE(abr.update(sample)) << t;
    }
    EXPECT_EQ(abr.current_kbps(), 8000u);
}

// With path estimates in use: a sample per estimate, explicit times.
NetworkSample forward_sample(std::uint64_t time, std::uint16_t rtt, std::uint32_t kbps,
                             std::int32_t gradient) {
    NetworkSample sample = warm_sample(rtt);
    sample.sample_time_us = time;
    sample.forward_time_us = time;
    sample.forward_kbps = kbps;
    sample.forward_gradient = gradient;
    return sample;
}

TEST(AdaptiveBitrateTest, StandingQueueCutsTowardTheMeasuredRate) {
    const struct {
        std::uint32_t forward_kbps;
        std::uint32_t expected;
    } cases[] = {{6000, 7000}, {4000, 4800}};
    for (const auto& c : cases) {
        AdaptiveBitrateController abr(stream_config());
        abr.update(forward_sample(1'000'000, 30, c.forward_kbps, 0));
        EXPECT_TRUE(abr.update(forward_sample(1'250'000, 60, c.forward_kbps, 20000)));
        EXPECT_EQ(abr.current_kbps(), c.expected);
        EXPECT_EQ(abr.recommended_fec_percentage(), 5);
        EXPECT_EQ(abr.last_reason(), kAbrReasonDelay);
    }
}

TEST(AdaptiveBitrateTest, ForwardDelayGrowthMustLastHalfASecond) {
    AdaptiveBitrateController abr(stream_config());
    abr.update(forward_sample(1'000'000, 30, 9000, 0));
    EXPECT_FALSE(abr.update(forward_sample(1'250'000, 30, 9000, 20000)));
    EXPECT_FALSE(abr.update(forward_sample(1'500'000, 30, 9000, 20000)));
    EXPECT_TRUE(abr.update(forward_sample(1'750'000, 30, 9000, 20000)));
    EXPECT_EQ(abr.current_kbps(), 8500u);
}

TEST(AdaptiveBitrateTest, WithoutANewPathEstimateOnlyNewsCounts) {
    AdaptiveBitrateController abr(stream_config());
    abr.update(forward_sample(1'000'000, 30, 9000, 0));
    const std::string before = abr.status_text();
    NetworkSample quiet = warm_sample(45);
    quiet.sample_time_us = 1'250'000;
    EXPECT_FALSE(abr.update(quiet));
    EXPECT_EQ(abr.status_text(), before);  // not even recorded
    NetworkSample impaired = warm_sample();
    impaired.sample_time_us = 1'500'000;
    impaired.transport_congestion = 1;
    EXPECT_TRUE(abr.update(impaired));
    EXPECT_EQ(abr.current_kbps(), 8500u);
}

TEST(AdaptiveBitrateTest, StaleLossFiguresAreNotActedOn) {
    AdaptiveBitrateController abr(stream_config());
    NetworkSample sample = warm_sample();
    sample.sample_time_us = 2'000'000;
    abr.update(sample);
    sample.sample_time_us = 2'250'000;
    sample.loss_percent = 20;
    sample.loss_time_us = 1'000'000;  // over 750 ms old
    EXPECT_FALSE(abr.update(sample));
    sample.sample_time_us = 2'500'000;
    sample.loss_time_us = 2'400'000;
    EXPECT_TRUE(abr.update(sample));
    EXPECT_EQ(abr.current_kbps(), 8000u);
}

TEST(AdaptiveBitrateTest, CapAndFrameRateSettings) {
    AdaptiveBitrateController abr(stream_config());
    EXPECT_TRUE(abr.set_bitrate_cap(900'000));
    EXPECT_EQ(abr.current_kbps(), 500'000u);
    EXPECT_TRUE(abr.set_bitrate_cap(10));  // raised to the minimum
    EXPECT_EQ(abr.current_kbps(), 1000u);
    EXPECT_FALSE(abr.set_bitrate_cap(10));
    EXPECT_EQ(abr.last_reason(), kAbrReasonIncrease);

    const struct {
        std::uint16_t in, fps;
    } fps_cases[] = {{0, 1}, {500, 240}, {24, 24}, {144, 144}};
    for (const auto& c : fps_cases) {
        abr.set_stream_fps(c.in);
        EXPECT_EQ(abr.recommended_fps(), c.fps);
    }
    // The minimum follows at most 30: adaptation may not go below 30 at 144.
    AdaptiveBitrateConfig config = stream_config();
    config.adapt_fps = 1;
    AdaptiveBitrateController adapting(config);
    adapting.set_stream_fps(144);
    adapting.update(warm_sample());
    for (int i = 0; i < 40; ++i) {
        NetworkSample sample = warm_sample();
        sample.decode_failures = 1;
        adapting.update(sample);
    }
    EXPECT_EQ(adapting.recommended_fps(), 30);
    EXPECT_EQ(adapting.current_kbps(), 1000u);
}

TEST(AdaptiveBitrateTest, StatusTextOfAFreshController) {
    AdaptiveBitrateController abr(stream_config());
    EXPECT_EQ(abr.status_text(),
              "bitrate=10000 kbps | rtt=0 ms | basertt=0 ms | loss=0% | exp=0 | mdrop=0 | "
              "frec=0 | decfail=0 | declat=0 us | frameint=0 us | qloss=0 | qcong=0 | qfull=0 | "
              "qif=0 | qbuf=0/0 | qbw=0 | brx=0 | forward=0 kbps/0 us/s | gamecc=0/0/0/0/open | "
              "remb=0 | twccvar=0 us | vtstamp=0/0 | warmup=0/60 | twccsmooth=0 us | "
              "twccslope=0 us | score=0 | scong=no | recovhold=0 | fps=60 | fec=10%");
}

TEST(AdaptiveBitrateTest, BitrateRequestCarriesRateReasonLossAndRtt) {
    AdaptiveBitrateController abr(stream_config());
    NetworkSample sample = warm_sample(300);
    sample.loss_percent = 3;
    abr.update(sample);
    const auto request = abr.encode_request();
    ASSERT_EQ(request.size(), 16u);
    const std::uint8_t payload[8] = {0x00, 0x00, 0x27, 0x10, 0, 3, 0x01, 0x2c};
    EXPECT_EQ(std::vector<std::uint8_t>(request.end() - 8, request.end()),
              std::vector<std::uint8_t>(payload, payload + 8));
}

TEST(AdaptiveBitrateTest, AcknowledgementFeedbackFoldsIntervalLoss) {
    BudPacketAbrTracker tracker;
    NetworkSample sample;
    TolmBudAckMetadata meta{};
    meta.received = 100;
    EXPECT_FALSE(apply_bud_ack_feedback_abr_sample(sample, tracker, meta, true));  // not valid
    EXPECT_EQ(tracker.received, 0u);

    meta.valid = 1;
    EXPECT_FALSE(apply_bud_ack_feedback_abr_sample(sample, tracker, meta, false));
    EXPECT_EQ(tracker.received, 100u);  // followed even when not applied
    EXPECT_FALSE(apply_bud_ack_feedback_abr_sample(sample, tracker, meta, true));  // no advance

    meta.received = 190;
    meta.lost = 10;
    EXPECT_TRUE(apply_bud_ack_feedback_abr_sample(sample, tracker, meta, true));
    EXPECT_EQ(sample.transport_lost, 10u);
    EXPECT_EQ(sample.loss_percent, 10);
    EXPECT_EQ(sample.delay_variation_us, 0u);

    meta.received = 200;
    meta.reordered_packets = 1;
    EXPECT_TRUE(apply_bud_ack_feedback_abr_sample(sample, tracker, meta, true));
    EXPECT_EQ(sample.loss_percent, 10);  // only ever raised
    EXPECT_EQ(sample.delay_variation_us, 1000u);

    sample.transport_lost = std::numeric_limits<std::uint32_t>::max() - 1;
    meta.lost = 20;
    EXPECT_TRUE(apply_bud_ack_feedback_abr_sample(sample, tracker, meta, true));
    EXPECT_EQ(sample.transport_lost, std::numeric_limits<std::uint32_t>::max());
    EXPECT_EQ(sample.loss_percent, 100);
}

}  // namespace
}  // namespace tolm::integration
