#include "host/service/display_presence.h"

#include <algorithm>
#include <limits>
#include <string>

#include "base/debug_mode/debug_mode.h"
#include "base/log/event_log.h"
#include "host/service/status_figures.h"

namespace tolm::host {
namespace {

void set_active_flag(HostStatus& status, bool active) {
    status_figure_slot(status, "vdisp", 0) = active ? 1 : 0;
}

const char* bit(bool value) {
    return value ? "1" : "0";
}

}  // namespace

DisplayPresence::DisplayPresence(Hooks hooks) : hooks_(std::move(hooks)) {}

void DisplayPresence::reset_virtual_display_active_count(HostStatus& status) {
    std::lock_guard lock(mutex_);
    virtual_display_active_count_ = 0;
    set_active_flag(status, false);
}

void DisplayPresence::note_virtual_display_added(HostStatus& status) {
    std::lock_guard lock(mutex_);
    if (virtual_display_active_count_ != std::numeric_limits<std::uint32_t>::max())
        ++virtual_display_active_count_;
    set_active_flag(status, true);
}

void DisplayPresence::note_virtual_display_removed(HostStatus& status) {
    std::lock_guard lock(mutex_);
    if (virtual_display_active_count_ != 0) --virtual_display_active_count_;
    set_active_flag(status, virtual_display_active_count_ > 0);
}

void DisplayPresence::restore_virtual_display_active_state(bool active, HostStatus& status) {
    std::lock_guard lock(mutex_);
    set_active_flag(status, active);
    virtual_display_active_count_ =
        active ? std::max<std::uint32_t>(virtual_display_active_count_, 1) : 0;
}

std::uint32_t DisplayPresence::virtual_display_active_count() const {
    std::lock_guard lock(mutex_);
    return virtual_display_active_count_;
}

void DisplayPresence::refresh_windows_display_presence_if_due(std::int64_t now_ns, bool force) {
    std::lock_guard lock(mutex_);
    const bool first = !checked_;
    if (!first && !force && now_ns - display_presence_checked_at_ < kCheckIntervalNs) return;
    const bool vdd = hooks_.virtual_display_active && hooks_.virtual_display_active();
    const int presence = hooks_.physical_monitor_presence ? hooks_.physical_monitor_presence() : 0;
    const bool known = presence != 0;
    const bool present = presence != 1;
    const bool absent = presence == 1;
    // A repeated, unforced check that still finds no monitor keeps the
    // driver's last answer instead of asking it again.
    if (!(absent && !first && !force)) vdd_monitors_absent_.store(false);
    if (absent && (first || force) && hooks_.query_monitors) {
        std::uint32_t monitors = 0;
        if (hooks_.query_monitors(monitors) && monitors == 0) vdd_monitors_absent_.store(true);
    }
    const bool changed = vdd != vdd_ || known != physical_known_ || present != physical_present_;
    vdd_ = vdd;
    physical_known_ = known;
    physical_present_ = present;
    display_presence_checked_at_ = now_ns;
    checked_ = true;
    if (!first && changed && (debug_trace_logging_state.load() & 1u) != 0)
        event_log(std::string("HostService::display presence changed vdd=") + bit(vdd) +
                  " physical=" + bit(present) + " physicalKnown=" + bit(known));
}

bool DisplayPresence::vdd() const {
    std::lock_guard lock(mutex_);
    return vdd_;
}

bool DisplayPresence::physical_known() const {
    std::lock_guard lock(mutex_);
    return physical_known_;
}

bool DisplayPresence::physical_present() const {
    std::lock_guard lock(mutex_);
    return physical_present_;
}

}  // namespace tolm::host
