#pragma once

// A bounded multi-producer, single-consumer ring of owned objects. Producers claim a
// position with a compare-and-swap and publish the slot by its sequence number; the
// one consumer reads the head while it is ready.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace tolm::bud {

template <typename Item, std::size_t Slots>
class BudSendObjectRing {
    static_assert(Slots >= 2 && (Slots & (Slots - 1)) == 0, "slot count must be a power of two");

  public:
    BudSendObjectRing() { reset(); }
    BudSendObjectRing(const BudSendObjectRing&) = delete;
    BudSendObjectRing& operator=(const BudSendObjectRing&) = delete;

    // Consumer side only, with no producer running: frees every item.
    void reset() {
        for (std::size_t i = 0; i < Slots; ++i) {
            slots_[i].item = Item{};
            slots_[i].sequence.store(i, std::memory_order_relaxed);
        }
        enqueue_.store(0, std::memory_order_relaxed);
        dequeue_ = 0;
    }

    // False when the ring is full; the item is left as it was.
    bool try_push(Item& item) {
        std::uint64_t position = enqueue_.load(std::memory_order_relaxed);
        for (;;) {
            Slot& slot = slots_[position & (Slots - 1)];
            const std::uint64_t sequence = slot.sequence.load(std::memory_order_acquire);
            if (sequence == position) {
                if (enqueue_.compare_exchange_weak(position, position + 1,
                                                   std::memory_order_relaxed)) {
                    slot.item = std::move(item);
                    slot.sequence.store(position + 1, std::memory_order_release);
                    return true;
                }
            } else if (sequence < position) {
                return false;
            } else {
                position = enqueue_.load(std::memory_order_relaxed);
            }
        }
    }

    // The head item when it is ready, else null (consumer only).
    Item* head() {
        Slot& slot = slots_[dequeue_ & (Slots - 1)];
        return slot.sequence.load(std::memory_order_acquire) == dequeue_ + 1 ? &slot.item : nullptr;
    }

    // Frees the head item and hands its slot back to the producers (consumer only).
    void pop() {
        Slot& slot = slots_[dequeue_ & (Slots - 1)];
        slot.item = Item{};
        slot.sequence.store(dequeue_ + Slots, std::memory_order_release);
        ++dequeue_;
    }

    bool empty() const { return enqueue_.load(std::memory_order_acquire) == dequeue_; }

  private:
    struct Slot {
        std::atomic<std::uint64_t> sequence{0};
        Item item{};
    };
    std::array<Slot, Slots> slots_;
    std::atomic<std::uint64_t> enqueue_{0};
    std::uint64_t dequeue_ = 0;
};

}  // namespace tolm::bud
