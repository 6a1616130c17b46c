#include "app/settings/records/tab_media_state.h"

namespace tolm::client {

bool TabMediaState::set_active(bool active) {
    auto current = word.load();
    while (((current & 1) != 0) != active) {
        const auto next = active ? (current | 1) : ((current & ~std::uint64_t{3}) + 4);
        if (word.compare_exchange_weak(current, next)) return true;
    }
    return false;
}

std::uint64_t TabMediaState::visibility() const {
    const auto value = word.load();
    return (value >> 2) * 2 + (value & 1);
}

bool set_tab_media_active(TabMediaState& state, const TabMediaHooks& hooks, bool active) {
    if (hooks.set_overview_visible) hooks.set_overview_visible(active);
    if (!state.set_active(active)) return false;
    for (const auto* hook :
         {&hooks.reset_gaming_diagnostics, &hooks.invalidate_ten_bit_sdr_output,
          &hooks.notify_control_worker, &hooks.wake_session, &hooks.notify_render_event})
        if (*hook) (*hook)();
    return true;
}

}  // namespace tolm::client
