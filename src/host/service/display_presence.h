#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "app/settings/records/host_status.h"

namespace tolm::host {

// Small display state the control loop consults: how many virtual displays
// the host added (the status's "vdisp" figure 0 says whether any is active),
// and whether a virtual display of our own driver is active and a physical
// monitor is present, checked at most every 2 s unless forced.
//
// Wiring: HostService owns one in place of `virtual_display_active_count`
// and the presence members; its members of the same names delegate here with
// its status (the virtual display work of display management, under the
// tick). `refresh_windows_display_presence_if_due` is called by every running
// tick with the tick's steady time, forced on display restore, topology
// refresh, virtual display request, display switch or transport opens. The
// capture path reads `vdd_monitors_absent()` from any thread.
class DisplayPresence {
  public:
    struct Hooks {
        // VddKeepaliveWorker::virtual_display_active.
        std::function<bool()> virtual_display_active;
        // VddKeepaliveWorker::physical_monitor_presence: 0 unknown, 1 absent, 2 present.
        std::function<int()> physical_monitor_presence;
        // pellaro_query_monitors: false when the driver did not answer with a
        // valid snapshot, else its monitor count.
        std::function<bool(std::uint32_t& monitors)> query_monitors;
    };

    static constexpr std::int64_t kCheckIntervalNs = 2'000'000'000;

    explicit DisplayPresence(Hooks hooks);

    void reset_virtual_display_active_count(HostStatus& status);
    void note_virtual_display_added(HostStatus& status);
    void note_virtual_display_removed(HostStatus& status);
    void restore_virtual_display_active_state(bool active, HostStatus& status);
    std::uint32_t virtual_display_active_count() const;

    void refresh_windows_display_presence_if_due(std::int64_t now_ns, bool force);

    bool vdd() const;
    bool physical_known() const;
    bool physical_present() const;
    bool vdd_monitors_absent() const { return vdd_monitors_absent_.load(); }

  private:
    Hooks hooks_;
    mutable std::mutex mutex_;
    std::uint32_t virtual_display_active_count_ = 0;
    std::int64_t display_presence_checked_at_ = 0;
    bool checked_ = false;
    bool vdd_ = false;
    bool physical_known_ = false;
    bool physical_present_ = true;
    std::atomic<bool> vdd_monitors_absent_{false};
};

}  // namespace tolm::host
