#include "host/capture/overview_capture_hub.h"

#include <gtest/gtest.h>

namespace tolm::host::testing {
namespace {

// A frame that notes, when it goes, whether the hub's lock was free then.
struct Frame {
    std::shared_ptr<OverviewCaptureHub::State> state;
    int* released_unlocked;
    ~Frame() {
        if (state->mutex.try_lock()) {
            ++*released_unlocked;
            state->mutex.unlock();
        }
    }
};

struct Source : OverviewSource {
    std::shared_ptr<void> frame;
    std::shared_ptr<void> take_latest_frame() override { return std::move(frame); }
};

TEST(OverviewCaptureHub, ResetTakesFramesOutAndReleasesThemOutsideTheLock) {
    int released_unlocked = 0;
    auto source = std::make_shared<Source>();
    auto gone = std::make_shared<Source>();
    {
        OverviewCaptureHub hub;
        const auto state = hub.state();
        source->frame = std::make_shared<Frame>(state, &released_unlocked);
        gone->frame = std::make_shared<Frame>(state, &released_unlocked);
        state->slots[0] = {source, 7};
        state->slots[255] = {gone, 9};
        state->subscriptions = 3;
        gone.reset();  // its frame went with it; nothing of it is left to take
        EXPECT_EQ(released_unlocked, 1);

        hub.reset();
        EXPECT_EQ(released_unlocked, 2);
        EXPECT_EQ(source->frame, nullptr);
        EXPECT_TRUE(state->slots[0].source.expired());
        EXPECT_EQ(state->slots[0].value, 0);
        EXPECT_EQ(state->slots[255].value, 0);
        EXPECT_EQ(state->generation, 1u);
        EXPECT_EQ(state->subscriptions, 0u);
        EXPECT_FALSE(state->closed);

        source->frame = std::make_shared<Frame>(state, &released_unlocked);
        state->slots[3] = {source, 1};
        state->generation = UINT64_MAX;
        hub.reset();
        EXPECT_EQ(state->generation, UINT64_MAX);

        source->frame = std::make_shared<Frame>(state, &released_unlocked);
        state->slots[4] = {source, 1};
    }
    // The destructor took the last frame out the same way.
    EXPECT_EQ(released_unlocked, 4);
}

TEST(OverviewCaptureHub, DestructionClosesTheSharedState) {
    std::shared_ptr<OverviewCaptureHub::State> kept;
    {
        OverviewCaptureHub hub;
        kept = hub.state();
    }
    EXPECT_TRUE(kept->closed);
    EXPECT_EQ(kept->generation, 0u);
}

}  // namespace
}  // namespace tolm::host::testing
