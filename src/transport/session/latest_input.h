// Keys for the realtime input receive queue: a newer payload with the same key replaces
// the queued one, so a slow reader sees the latest pointer position, not a backlog.
#pragma once

#include <cstdint>

struct TolmBudInputKey {
    uint64_t key;     // 0 when the payload has no key (never replaces, never replaced)
    uint32_t second;  // pointer id for touches
    int never_replace;
};

// Keys a realtime input payload (a datagram of kind 3 input or 4 control).
TolmBudInputKey tolm_bud_latest_input_key(const uint8_t* payload, uint64_t length);

// The media signal of an input payload (a datagram of kind 3 or 4, or a bare input
// packet): how urgent the receiver should treat it. default_signal when it says nothing.
uint8_t tolm_bud_input_signal(const uint8_t* payload, uint64_t length, uint8_t default_signal);
