// Shared start of every typed control encoder and the type/length checks of the decoders.
#pragma once

#include <cstdint>

#include "transport/codec/control/control_frame.h"

namespace tolm::codec {

// Reports the needed size (8 + payload_length), checks the output, writes the header with
// aux 0 and zeroes the payload area. On success *payload points at the payload bytes.
int begin_control_frame(uint16_t type, uint64_t payload_length, uint8_t* out, uint64_t capacity,
                        uint64_t* needed, uint8_t** payload);

// The payload of message when its type is `type` (or `other`) and the payload is present;
// nullptr otherwise.
const uint8_t* payload_of(const TolmControlMessage* message, uint32_t type, uint32_t other = 0);

// Returns 1 for either of two types, used by encoders that serve a _CS/_SS pair.
inline bool is_one_of(uint32_t type, uint32_t a, uint32_t b) {
    return type == a || type == b;
}

}  // namespace tolm::codec
