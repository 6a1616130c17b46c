#pragma once

#include <cstdint>

namespace tolm::app {

// While one exists the process holds a finer system timer period. Holders of
// the same period share one request, released with the last of them.
class RuntimeTimerResolution {
  public:
    explicit RuntimeTimerResolution(std::uint32_t period_ms);
    ~RuntimeTimerResolution();

    RuntimeTimerResolution(const RuntimeTimerResolution&) = delete;
    RuntimeTimerResolution& operator=(const RuntimeTimerResolution&) = delete;

    std::uint32_t period_ms() const { return period_ms_; }
    // The request was registered (and is released by the destructor).
    bool registered() const { return registered_; }

  private:
    std::uint32_t period_ms_;
    bool registered_;
};

// True when the period is registered; it must then be released once.
bool platform_enable_runtime_timer_resolution(std::uint32_t period_ms);
// Does nothing when `registered` is false.
void platform_disable_runtime_timer_resolution(std::uint32_t period_ms, bool registered);

}  // namespace tolm::app
