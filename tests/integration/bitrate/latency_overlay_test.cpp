#include "integration/bitrate/latency_overlay.h"

#include <gtest/gtest.h>

namespace tolm::integration {
namespace {

TEST(LatencyOverlayTest, PendingUntilARoundTripIsMeasured) {
    LatencyOverlay overlay;
    overlay.add_sample({3, 0, 4, 5});
    EXPECT_EQ(overlay.status_text(),
              "E2E est pending (RTT sample unavailable) | input/rtt/decode/render 3/0/4/5");
    EXPECT_EQ(overlay.average_total_ms(), 0u);
    EXPECT_EQ(overlay.latest_total_ms(), 12);
}

TEST(LatencyOverlayTest, LatestAndAverage) {
    LatencyOverlay overlay;
    overlay.add_sample({5, 20, 8, 16});
    overlay.add_sample({7, 30, 9, 16});
    EXPECT_EQ(overlay.latest_total_ms(), 62);
    EXPECT_EQ(overlay.average_total_ms(), 55u);
    EXPECT_EQ(overlay.status_text(),
              "E2E est 62 ms | avg 55 ms | input/rtt/decode/render 7/30/9/16");
    overlay.add_sample({1, 0, 1, 1});  // shown, not averaged
    EXPECT_EQ(overlay.average_total_ms(), 55u);
    // A total beyond 16 bits wraps as shown.
    overlay.add_sample({65535, 1, 0, 0});
    EXPECT_EQ(overlay.latest_total_ms(), 0);
}

TEST(LatencyOverlayTest, LongSessionsKeepAnHonestAverage) {
    LatencyOverlay overlay;
    // Enough large totals that a 32-bit sum would wrap.
    for (int i = 0; i < 70000; ++i) overlay.add_sample({0, 65000, 0, 0});
    EXPECT_EQ(overlay.average_total_ms(), 65000u);
}

}  // namespace
}  // namespace tolm::integration
