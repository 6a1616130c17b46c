#include "transport/session/session_clock.h"

#include <atomic>

namespace tolm::bud {
namespace {

std::atomic<uint64_t> offset{0};

}  // namespace

uint64_t clock_offset_us() {
    return offset.load(std::memory_order_relaxed);
}

void advance_clock_for_testing(uint64_t us) {
    offset.fetch_add(us, std::memory_order_relaxed);
}

}  // namespace tolm::bud
