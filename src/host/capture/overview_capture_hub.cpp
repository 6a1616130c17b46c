#include "host/capture/overview_capture_hub.h"

#include <limits>

namespace tolm::host {

OverviewCaptureHub::OverviewCaptureHub() : state_(std::make_shared<State>()) {}

OverviewCaptureHub::~OverviewCaptureHub() {
    std::array<std::shared_ptr<void>, kSlots> frames;
    {
        std::lock_guard lock(state_->mutex);
        retire_sources(*state_, frames);
        state_->closed = true;
        state_->subscriptions.store(0);
    }
    // `frames` goes after the lock, then the hub's reference to the state.
}

void OverviewCaptureHub::reset() {
    std::array<std::shared_ptr<void>, kSlots> frames;
    std::lock_guard lock(state_->mutex);
    retire_sources(*state_, frames);
    if (state_->generation != std::numeric_limits<std::uint64_t>::max()) ++state_->generation;
    state_->subscriptions.store(0);
    // The lock is released before `frames` (declared first) goes.
}

void OverviewCaptureHub::retire_sources(State& state,
                                        std::array<std::shared_ptr<void>, kSlots>& frames) {
    for (std::size_t i = 0; i < kSlots; ++i) {
        Slot& slot = state.slots[i];
        if (auto source = slot.source.lock()) frames[i] = source->take_latest_frame();
        slot.source.reset();
        slot.value = 0;
    }
}

}  // namespace tolm::host
