#include "integration/bitrate/path_rate_estimator.h"

#include <gtest/gtest.h>

namespace tolm::integration {
namespace {

constexpr std::uint64_t kStart = 10'000'000;

// Frames every `arrival_step` µs that were sent every 10 ms.
PathRateEstimator feed(int frames, std::uint64_t arrival_step, std::uint64_t bytes = 10'000) {
    PathRateEstimator estimator;
    for (int i = 0; i < frames; ++i) {
        estimator.add_frame(kStart + i * arrival_step, 5'000'000 + i * 10'000ull, bytes);
    }
    return estimator;
}

TEST(PathRateEstimatorTest, RateOfAQuarterSecondWindow) {
    PathRateEstimator estimator = feed(25, 10'000);
    EXPECT_EQ(estimator.last_rate_bps(), 0u);  // 240 ms so far
    estimator = feed(26, 10'000);
    EXPECT_EQ(estimator.last_rate_bps(), 8'000'000u);
    EXPECT_EQ(estimator.last_rate_frames(), 25u);
    EXPECT_EQ(estimator.last_rate_time_us(), kStart + 250'000);
    EXPECT_EQ(estimator.peak_rate_bps(), 8'000'000u);
    EXPECT_TRUE(estimator.sample_is_fresh(kStart + 250'000 + 750'000));
    EXPECT_FALSE(estimator.sample_is_fresh(kStart + 250'000 + 750'001));
    EXPECT_FALSE(estimator.sample_is_fresh(kStart));  // in the future
}

TEST(PathRateEstimatorTest, DelayGradientFollowsQueueGrowth) {
    PathRateEstimator steady = feed(40, 10'000);
    EXPECT_NE(steady.gradient_time_us(), 0u);
    EXPECT_NEAR(steady.delay_gradient_us_per_s(), 0.0, 1.0);
    // Each frame arrives 1 ms later than it was sent relative to the last one.
    PathRateEstimator growing = feed(40, 11'000);
    EXPECT_GT(growing.delay_gradient_us_per_s(), 15'001.0);
    EXPECT_GT(growing.scaled_delay_gradient(), 0.0);
    // Too few frames: no gradient.
    PathRateEstimator short_run = feed(5, 11'000);
    EXPECT_EQ(short_run.gradient_time_us(), 0u);
    EXPECT_EQ(short_run.delay_gradient_us_per_s(), 0.0);
}

TEST(PathRateEstimatorTest, OutOfOrderAndZeroInputsLeaveItUnchanged) {
    PathRateEstimator estimator = feed(30, 10'000);
    const auto frames = estimator.frames();
    const double delay = estimator.smoothed_delay_us();
    const std::uint64_t last_arrival = kStart + 29 * 10'000;
    const std::uint64_t last_sender = 5'000'000 + 29 * 10'000;
    estimator.add_frame(last_arrival + 10'000, last_sender - 5'000, 1000);  // sender backwards
    estimator.add_frame(last_arrival, last_sender + 10'000, 1000);          // arrival not later
    estimator.add_frame(0, last_sender + 10'000, 1000);
    estimator.add_frame(last_arrival + 10'000, last_sender + 10'000, 0);
    EXPECT_EQ(estimator.frames(), frames);
    EXPECT_EQ(estimator.smoothed_delay_us(), delay);
}

TEST(PathRateEstimatorTest, APauseRestartsTheEstimate) {
    PathRateEstimator estimator = feed(30, 10'000);
    ASSERT_NE(estimator.last_rate_bps(), 0u);
    estimator.add_frame(kStart + 2'000'000, 5'000'000 + 300'000, 1000);
    EXPECT_EQ(estimator.frames(), 1u);
    EXPECT_EQ(estimator.last_rate_bps(), 0u);
    estimator.reset();
    EXPECT_EQ(estimator.frames(), 0u);
}

}  // namespace
}  // namespace tolm::integration
