#pragma once

#include "base/debug_mode/debug_mode.h"

namespace tolm::app {

// Whether diagnostic lines are wanted (debug mode is on).
inline bool debug_trace_enabled() {
    return (debug_trace_logging_state.load() & 1u) != 0;
}

}  // namespace tolm::app
