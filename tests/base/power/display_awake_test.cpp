#include "base/power/display_awake.h"

#include <gtest/gtest.h>

#include <atomic>

namespace tolm::platform {
namespace {

struct Calls {
    std::atomic<int> begun{0};
    std::atomic<int> ended{0};
};

integration::SleepPreventionHolder::Backend recording(Calls& calls) {
    return {[&] { ++calls.begun; }, [&] { ++calls.ended; }};
}

TEST(DisplayAwake, OneWorkerWhileOnAndTheRequestLiftedWhenOff) {
    Calls calls;
    {
        WindowsDisplayAwake awake(recording(calls));
        awake.set(true);
        awake.set(true);
        EXPECT_TRUE(awake.active());
        awake.set(false);
        EXPECT_FALSE(awake.active());
        // Switching off joins the worker, which has lifted the request by then.
        EXPECT_EQ(calls.begun, 1);
        EXPECT_EQ(calls.ended, 1);
        awake.set(false);
        EXPECT_EQ(calls.ended, 1);
        awake.set(true);
    }
    // Destruction switches it off.
    EXPECT_EQ(calls.begun, 2);
    EXPECT_EQ(calls.ended, 2);
}

}  // namespace
}  // namespace tolm::platform
