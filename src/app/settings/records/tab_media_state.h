#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace tolm::client {

// Whether a session's media is shown: bit 0 active, bit 1 a second flag that
// clears with it, bits 2 and up count deactivations (4 per deactivation).
struct TabMediaState {
    std::atomic<std::uint64_t> word{0};

    // Returns true when this call made the change.
    bool set_active(bool active);
    // An epoch that changes with every activation and deactivation.
    std::uint64_t visibility() const;
};

// What a change of the tab's media state wakes, in this order.
struct TabMediaHooks {
    std::function<void(bool)> set_overview_visible;  // empty without an overview
    std::function<void()> reset_gaming_diagnostics;
    std::function<void()> invalidate_ten_bit_sdr_output;
    std::function<void()> notify_control_worker;
    std::function<void()> wake_session;
    std::function<void()> notify_render_event;
};

// Switches a session's media on or off; returns whether the word changed.
bool set_tab_media_active(TabMediaState& state, const TabMediaHooks& hooks, bool active);

}  // namespace tolm::client
