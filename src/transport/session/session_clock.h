#pragma once

// An offset added to the session's and the hub's microsecond clocks. Only tests move it,
// to reach the timers of tens of seconds (idle close, routing quarantine) without
// waiting; it only ever grows, so every clock reading stays monotonic.

#include <cstdint>

namespace tolm::bud {

uint64_t clock_offset_us();
void advance_clock_for_testing(uint64_t us);

}  // namespace tolm::bud
