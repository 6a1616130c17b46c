#include "base/runtime_timer/runtime_timer_resolution.h"

#include <map>
#include <mutex>

#include "base/debug_mode/debug_mode.h"
#include "base/log/event_log.h"
#include "base/runtime_timer/runtime_platform.h"
#include "base/runtime_timer/runtime_trace.h"

namespace tolm::app {

namespace {

struct PeriodEntry {
    std::int32_t references = 0;
    bool granted = false;
};

// Process-wide: every holder of every period shares it.
struct TimerResolutionState {
    std::mutex mutex;
    bool native = false;
    std::map<std::uint32_t, PeriodEntry> periods;
};

TimerResolutionState& timer_state() {
    static auto* state = new TimerResolutionState();
    return *state;
}

std::string granted_line(bool native, bool granted, std::uint32_t period_ms) {
    const std::string period = std::to_string(period_ms);
    if (native && granted) {
        return "Windows timer resolution set to 0.5ms (NtSetTimerResolution) + " + period +
               "ms (timeBeginPeriod)";
    }
    if (native) return "Windows timer resolution set to 0.5ms (NtSetTimerResolution)";
    if (granted) return "Windows timer resolution set to " + period + "ms";
    return "Windows timer resolution request failed";
}

}  // namespace

bool platform_enable_runtime_timer_resolution(std::uint32_t period_ms) {
    TimerResolutionState& state = timer_state();
    RuntimePlatform& platform = runtime_platform();
    std::lock_guard lock(state.mutex);
    if (auto found = state.periods.find(period_ms); found != state.periods.end()) {
        ++found->second.references;
        return true;
    }
    // The native resolution is requested by the first holder of any period.
    if (state.periods.empty()) state.native = platform.set_native_timer_resolution(true);
    const bool granted = platform.begin_timer_period(period_ms);
    if (debug_trace_enabled()) event_log(granted_line(state.native, granted, period_ms));
    if (auto result = platform.enable_multimedia_scheduling(); result && debug_trace_enabled()) {
        event_log("Windows DwmEnableMMCSS=1 hr=" + std::to_string(*result));
    }
    if (!state.native && !granted) return false;
    state.periods.emplace(period_ms, PeriodEntry{1, granted});
    return true;
}

void platform_disable_runtime_timer_resolution(std::uint32_t period_ms, bool registered) {
    if (!registered) return;
    TimerResolutionState& state = timer_state();
    RuntimePlatform& platform = runtime_platform();
    std::lock_guard lock(state.mutex);
    auto found = state.periods.find(period_ms);
    if (found == state.periods.end()) return;
    if (found->second.references-- > 1) return;
    if (state.native && state.periods.size() == 1) {
        if (!platform.set_native_timer_resolution(false)) {
            event_log("Windows NtSetTimerResolution release failed");
        }
        state.native = false;
    }
    if (found->second.granted && !platform.end_timer_period(period_ms)) {
        event_log("Windows timeEndPeriod failed for " + std::to_string(period_ms) + "ms");
    }
    state.periods.erase(found);
}

RuntimeTimerResolution::RuntimeTimerResolution(std::uint32_t period_ms)
    : period_ms_(period_ms), registered_(platform_enable_runtime_timer_resolution(period_ms)) {}

RuntimeTimerResolution::~RuntimeTimerResolution() {
    platform_disable_runtime_timer_resolution(period_ms_, registered_);
}

}  // namespace tolm::app
