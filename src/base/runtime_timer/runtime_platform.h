#pragma once

#include <cstdint>
#include <optional>

namespace tolm::app {

// The system calls behind the timer-resolution and interface-apartment
// scopes. Linux needs none of them (its timers are already fine-grained and
// it has no OLE), so the default implementation only keeps the same answers
// a system that has them would give; tests install their own to provoke the
// refusals and failures.
class RuntimePlatform {
  public:
    virtual ~RuntimePlatform() = default;

    // Requests (on) or releases (off) the finer 0.5 ms native resolution;
    // false when refused or not available.
    virtual bool set_native_timer_resolution(bool on) = 0;
    // Requests or releases a timer period in milliseconds; false when refused.
    virtual bool begin_timer_period(std::uint32_t period_ms) = 0;
    virtual bool end_timer_period(std::uint32_t period_ms) = 0;
    // Asks the window manager for multimedia class scheduling: its result, or
    // nothing when the call does not exist.
    virtual std::optional<std::int32_t> enable_multimedia_scheduling() = 0;

    // Makes the calling thread a single-threaded apartment: 0 when done, 1
    // when the thread already was one (both success), negative on failure.
    virtual std::int32_t initialize_ui_apartment() = 0;
    virtual void uninitialize_ui_apartment() = 0;
};

// The platform in use: the built-in one unless a test installed another.
RuntimePlatform& runtime_platform();

// Installs a platform (nullptr restores the built-in one) and returns the
// previous one. Not for use while timer holders or apartments exist.
RuntimePlatform* set_runtime_platform(RuntimePlatform* platform);

}  // namespace tolm::app
