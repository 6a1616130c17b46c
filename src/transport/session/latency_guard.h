#pragma once

// Caps the video rate when the round-trip time grows above its recent floor (queues
// building up somewhere on the path), and lifts the cap step by step once it falls back.

#include <cstdint>

namespace tolm::bud {

struct LatencyGuard {
    uint64_t reference_us = 0, reference_time_us = 0, previous_reference_us = 0;
    uint32_t cap_kbps = 0, ceiling_kbps = 0;
    uint64_t excess_start_us = 0;
    int state = 0;  // 0 normal, 1 backed off, 2 recovering
    uint64_t state_time_us = 0, last_backoff_us = 0, backoff_rtt_us = 0, last_step_us = 0;
    uint64_t backoffs = 0;
    uint32_t applied_kbps = 0;

    // One observation; returns the cap in force (0 = none).
    uint32_t update(uint64_t rtt_us, uint32_t target_kbps, uint32_t min_kbps, uint64_t now);
};

}  // namespace tolm::bud
