#include "base/power/sleep_prevention.h"

#include <gtest/gtest.h>

#include <atomic>

namespace tolm::integration {
namespace {

struct Counts {
    std::atomic<int> begun{0};
    std::atomic<int> ended{0};
};

SleepPreventionHolder::Backend counting(Counts& counts) {
    return {[&] { ++counts.begun; }, [&] { ++counts.ended; }};
}

TEST(SleepPrevention, OneHolderWhileOn) {
    Counts counts;
    SleepPreventionHolder holder(counting(counts));
    holder.set(true);
    holder.set(true);
    EXPECT_TRUE(holder.held());
    holder.set(false);
    EXPECT_FALSE(holder.held());
    EXPECT_EQ(counts.begun, 1);
    EXPECT_EQ(counts.ended, 1);
    holder.set(false);
    EXPECT_EQ(counts.ended, 1);

    holder.set(true);
    holder.set(false);
    holder.set(true);
    EXPECT_TRUE(holder.held());
    EXPECT_EQ(counts.ended, 2);
    holder.set(false);
    EXPECT_EQ(counts.begun, 3);
    EXPECT_EQ(counts.ended, 3);
}

TEST(SleepPrevention, DestroyingTheHolderReleases) {
    Counts counts;
    {
        SleepPreventionHolder holder(counting(counts));
        holder.set(true);
    }
    EXPECT_EQ(counts.ended, 1);
    EXPECT_TRUE(prevent_system_sleep_supported());
}

}  // namespace
}  // namespace tolm::integration
