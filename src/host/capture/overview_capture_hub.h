#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace tolm::host {

// A source that feeds one monitor overview: it keeps the latest frame it
// captured until the hub takes it.
class OverviewSource {
  public:
    virtual ~OverviewSource() = default;
    // Hands over the latest frame (empty when there is none).
    virtual std::shared_ptr<void> take_latest_frame() = 0;
};

// Fan-out of captured frames to the monitor-overview routes: 256 display
// slots, each a weak reference to its source and a 16-bit value, with a
// subscription word and a generation. Sources may outlive the hub and keep
// its state; frames are always let go outside the state's lock, so a frame's
// resources are never released while capture threads wait for the hub.
//
// Wiring: HostService's `overview_capture_hub` member; `stop` calls `reset`,
// the service's destructor destroys it.
class OverviewCaptureHub {
  public:
    static constexpr std::size_t kSlots = 256;

    struct Slot {
        std::weak_ptr<OverviewSource> source;
        std::uint16_t value = 0;
    };

    struct State {
        std::mutex mutex;
        std::array<Slot, kSlots> slots;
        std::atomic<std::uint32_t> subscriptions{0};
        std::uint64_t generation = 0;
        bool closed = false;
    };

    OverviewCaptureHub();
    ~OverviewCaptureHub();
    OverviewCaptureHub(const OverviewCaptureHub&) = delete;
    OverviewCaptureHub& operator=(const OverviewCaptureHub&) = delete;

    // Empties every slot, advances the generation (it stays at its largest
    // value) and clears the subscriptions.
    void reset();
    const std::shared_ptr<State>& state() const { return state_; }

    // Moves the latest frame of every slot whose source still lives into
    // `frames` and empties all slots; the caller holds the state's mutex.
    static void retire_sources(State& state, std::array<std::shared_ptr<void>, kSlots>& frames);

  private:
    std::shared_ptr<State> state_;
};

}  // namespace tolm::host
