#include "transport/session/latency_guard.h"

#include <algorithm>

namespace tolm::bud {
namespace {

constexpr uint64_t kWindowUs = 5000000;
constexpr uint64_t kSustainedUs = 100000;
constexpr uint64_t kBackedOffMaxUs = 2999999;
constexpr uint64_t kBackoffSpacingUs = 499999;
constexpr uint64_t kStepUs = 200000;

}  // namespace

uint32_t LatencyGuard::update(uint64_t rtt, uint32_t target, uint32_t min_kbps, uint64_t now) {
    if (reference_us == 0 || rtt < reference_us) {
        reference_us = rtt;
        if (reference_time_us == 0) reference_time_us = now;
    }
    if (state == 0 && now - reference_time_us >= kWindowUs) {
        previous_reference_us = reference_us;
        reference_us = rtt;
        reference_time_us = now;
    }
    const uint64_t ref = previous_reference_us != 0 && previous_reference_us <= reference_us
                             ? previous_reference_us
                             : reference_us;
    const uint64_t excess = rtt > ref ? rtt - ref : 0;
    const uint64_t high = ref < 75005 ? 15000 : ref / 5;
    const uint64_t low = ref < 100020 ? 5000 : ref / 20;
    if (excess > high) {
        if (excess_start_us == 0) excess_start_us = now;
    } else {
        excess_start_us = 0;
    }
    const bool sustained = excess_start_us != 0 && now - excess_start_us >= kSustainedUs;
    auto back_off = [&] {
        backoff_rtt_us = rtt;
        ++backoffs;
        state = 1;
        state_time_us = now;
        last_backoff_us = now;
        const uint32_t base = cap_kbps != 0 ? std::min(cap_kbps, target) : target;
        cap_kbps = std::max<uint32_t>(static_cast<uint32_t>(uint64_t{base} * 85 / 100), min_kbps);
    };
    switch (state) {
        case 0:
            if (sustained) {
                ceiling_kbps = cap_kbps != 0 ? std::min(cap_kbps, target) : target;
                back_off();
            }
            break;
        case 1:
            if (excess <= low) {
                state = 2;
                state_time_us = last_step_us = now;
            } else if (now - state_time_us >= kBackedOffMaxUs) {
                reference_us = rtt;
                reference_time_us = now;
                previous_reference_us = 0;
                state = 2;
                state_time_us = last_step_us = now;
            } else if (excess > high && now - last_backoff_us > kBackoffSpacingUs &&
                       rtt > backoff_rtt_us + 2000) {
                back_off();
            }
            break;
        case 2:
            if (sustained) {
                back_off();
            } else if (now - last_step_us >= kStepUs) {
                last_step_us = now;
                const uint64_t grown =
                    std::max<uint64_t>(uint64_t{cap_kbps} * 110 / 100, uint64_t{cap_kbps} + 200);
                if (grown >= ceiling_kbps) {
                    state = 0;
                    cap_kbps = 0;
                    state_time_us = now;
                } else {
                    cap_kbps = static_cast<uint32_t>(grown);
                }
            }
            break;
        default:
            *this = LatencyGuard{};
            break;
    }
    applied_kbps = cap_kbps;
    return cap_kbps;
}

}  // namespace tolm::bud
