#include "transport/sched/payload_rings.h"

#include <atomic>
#include <cstring>

namespace {

using Ref = std::atomic_ref<std::uint64_t>;
using CRef = std::atomic_ref<const std::uint64_t>;

std::uint64_t load(const std::uint64_t& v, std::memory_order o = std::memory_order_acquire) {
    return std::atomic_ref<std::uint64_t>(const_cast<std::uint64_t&>(v)).load(o);
}
void store(std::uint64_t& v, std::uint64_t x, std::memory_order o = std::memory_order_release) {
    Ref(v).store(x, o);
}
void bump(std::uint64_t& v) {
    Ref(v).fetch_add(1, std::memory_order_relaxed);
}

void raise_high_water(TolmBudRingCounters& c, std::uint64_t depth) {
    Ref high(c.high_water);
    std::uint64_t seen = high.load(std::memory_order_relaxed);
    while (depth > seen && !high.compare_exchange_weak(seen, depth, std::memory_order_relaxed)) {
    }
}

void set_depth(TolmBudRingCounters& c, std::uint64_t depth) {
    store(c.depth, depth, std::memory_order_relaxed);
    raise_high_water(c, depth);
}

int copy_stats(const TolmBudRingCounters& c, TolmBudRingStats* out) {
    if (out == nullptr) return -1;
    out->pushed = load(c.pushed, std::memory_order_relaxed);
    out->popped = load(c.popped, std::memory_order_relaxed);
    out->expired = load(c.expired, std::memory_order_relaxed);
    out->full = load(c.full, std::memory_order_relaxed);
    out->depth = load(c.depth, std::memory_order_relaxed);
    out->high_water = load(c.high_water, std::memory_order_relaxed);
    return 0;
}

bool power_of_two(std::uint64_t n) {
    return n >= 2 && (n & (n - 1)) == 0;
}

bool expired(const TolmBudLaneSchedulerItem& item, std::uint64_t now_us) {
    return item.deadline_us != 0 && item.deadline_us < now_us;
}

bool push_args_bad(const TolmBudLaneSchedulerItem* element, const std::uint8_t* payload,
                   std::uint64_t len) {
    return element == nullptr || (payload == nullptr && len != 0);
}

void fill_view(TolmBudReadyView* view, const TolmBudLaneSchedulerItem& item) {
    view->item = item;
    view->payload = item.payload;
    view->payload_len = item.payload_len;
}

// The overwrite ring's reader may copy a slot while the writer rewrites it; the
// version check discards such copies, and these relaxed atomic byte copies keep the
// overlap itself well defined.
void relaxed_copy_in(std::uint8_t* shared, const void* src, std::uint64_t n) {
    const auto* s = static_cast<const std::uint8_t*>(src);
    for (std::uint64_t i = 0; i < n; ++i) __atomic_store_n(shared + i, s[i], __ATOMIC_RELAXED);
}
void relaxed_copy_out(void* dst, const std::uint8_t* shared, std::uint64_t n) {
    auto* d = static_cast<std::uint8_t*>(dst);
    for (std::uint64_t i = 0; i < n; ++i) d[i] = __atomic_load_n(shared + i, __ATOMIC_RELAXED);
}

}  // namespace

// ---- Multi-producer payload ring -------------------------------------------------

int tolm_bud_mpsc_payload_ring_init(TolmBudMpscPayloadRing* ring,
                                    TolmBudLaneSchedulerItem* elements, std::uint8_t* slab,
                                    std::uint64_t* sequences, std::uint64_t capacity,
                                    std::uint64_t slot_size) {
    if (ring == nullptr || elements == nullptr || slab == nullptr || sequences == nullptr ||
        !power_of_two(capacity) || slot_size == 0) {
        return -1;
    }
    std::memset(ring, 0, sizeof(*ring));
    ring->elements = elements;
    ring->slab = slab;
    ring->sequences = sequences;
    ring->capacity = capacity;
    ring->slot_size = slot_size;
    return tolm_bud_mpsc_payload_ring_reset(ring);
}

int tolm_bud_mpsc_payload_ring_reset(TolmBudMpscPayloadRing* ring) {
    if (ring == nullptr || ring->sequences == nullptr) return -1;
    for (std::uint64_t i = 0; i < ring->capacity; ++i) store(ring->sequences[i], i);
    store(ring->enqueue_pos, 0);
    store(ring->dequeue_pos, 0);
    for (auto* c : {&ring->counters.pushed, &ring->counters.popped, &ring->counters.expired,
                    &ring->counters.full, &ring->counters.depth, &ring->counters.high_water}) {
        store(*c, 0);
    }
    return 0;
}

int tolm_bud_mpsc_payload_ring_empty(const TolmBudMpscPayloadRing* ring) {
    if (ring == nullptr || ring->elements == nullptr) return 1;
    const std::uint64_t d = load(ring->dequeue_pos);
    return load(ring->sequences[d & (ring->capacity - 1)]) == d + 1 ? 0 : 1;
}

std::uint64_t tolm_bud_mpsc_payload_ring_depth(const TolmBudMpscPayloadRing* ring) {
    if (ring == nullptr || ring->elements == nullptr) return 0;
    return load(ring->enqueue_pos) - load(ring->dequeue_pos);
}

int tolm_bud_mpsc_payload_ring_push(TolmBudMpscPayloadRing* ring,
                                    const TolmBudLaneSchedulerItem* element,
                                    const std::uint8_t* payload, std::uint64_t len) {
    if (ring == nullptr || ring->elements == nullptr || push_args_bad(element, payload, len)) {
        return -1;
    }
    if (len > ring->slot_size) return -3;
    Ref enqueue(ring->enqueue_pos);
    std::uint64_t pos = enqueue.load(std::memory_order_relaxed);
    std::uint64_t cell;
    for (;;) {
        cell = pos & (ring->capacity - 1);
        const std::uint64_t seq = load(ring->sequences[cell]);
        const auto diff = static_cast<std::int64_t>(seq - pos);
        if (diff == 0) {
            if (enqueue.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
        } else if (diff < 0) {
            bump(ring->counters.full);
            return -4;
        } else {
            pos = enqueue.load(std::memory_order_relaxed);
        }
    }
    std::uint8_t* slot = ring->slab + cell * ring->slot_size;
    if (len > 0) std::memcpy(slot, payload, len);
    TolmBudLaneSchedulerItem& e = ring->elements[cell];
    e = *element;
    e.payload = slot;
    e.payload_len = len;
    store(ring->sequences[cell], pos + 1);
    // This push's own view of the depth: its claim against the consumer's position,
    // which may already have passed it.
    const std::uint64_t d = load(ring->dequeue_pos, std::memory_order_relaxed);
    const std::uint64_t depth = pos + 1 > d ? pos + 1 - d : 0;
    raise_high_water(ring->counters, depth < ring->capacity ? depth : ring->capacity);
    return 0;
}

namespace {

// Releases the head cell of a multi-producer ring (consumer side).
// A pop only lowers the depth, so the high-water needs no update here.
void mpsc_release_head(TolmBudMpscPayloadRing* ring, std::uint64_t d) {
    store(ring->sequences[d & (ring->capacity - 1)], d + ring->capacity);
    store(ring->dequeue_pos, d + 1);
}

}  // namespace

int tolm_bud_mpsc_payload_ring_peek_ready(TolmBudMpscPayloadRing* ring, std::uint64_t now_us,
                                          int drop_expired, TolmBudDropFn on_drop, void* user,
                                          TolmBudReadyView* view) {
    if (ring == nullptr || ring->elements == nullptr || view == nullptr) return -1;
    std::uint64_t d = load(ring->dequeue_pos, std::memory_order_relaxed);
    auto ready = [&] { return load(ring->sequences[d & (ring->capacity - 1)]) == d + 1; };
    if (!ready()) return -4;
    while (drop_expired && now_us != 0 &&
           expired(ring->elements[d & (ring->capacity - 1)], now_us)) {
        if (on_drop != nullptr) on_drop(&ring->elements[d & (ring->capacity - 1)], user);
        mpsc_release_head(ring, d);
        bump(ring->counters.expired);
        ++d;
        if (!ready()) return -4;
    }
    fill_view(view, ring->elements[d & (ring->capacity - 1)]);
    return 0;
}

int tolm_bud_mpsc_payload_ring_commit_pop(TolmBudMpscPayloadRing* ring) {
    if (ring == nullptr || ring->elements == nullptr) return -1;
    const std::uint64_t d = load(ring->dequeue_pos, std::memory_order_relaxed);
    if (load(ring->sequences[d & (ring->capacity - 1)]) != d + 1) return -4;
    mpsc_release_head(ring, d);
    return 0;
}

int tolm_bud_mpsc_payload_ring_stats(const TolmBudMpscPayloadRing* ring, TolmBudRingStats* out) {
    if (ring == nullptr || ring->elements == nullptr) return -1;
    if (copy_stats(ring->counters, out) != 0) return -1;
    const std::uint64_t d = load(ring->dequeue_pos);
    const std::uint64_t e = load(ring->enqueue_pos);
    out->pushed = e;
    out->popped = d - out->expired;
    out->depth = e - d < ring->capacity ? e - d : ring->capacity;
    return 0;
}

int tolm_bud_mpsc_payload_ring_index_lock_free() {
    return Ref::is_always_lock_free ? 1 : 0;
}

// ---- Overwrite ring ----------------------------------------------------------------

int tolm_bud_spsc_overwrite_ring_init(TolmBudSpscOverwriteRing* ring,
                                      TolmBudLaneSchedulerItem* elements, std::uint8_t* slab,
                                      std::uint64_t* versions, std::uint64_t capacity,
                                      std::uint64_t slot_size) {
    if (ring == nullptr || elements == nullptr || slab == nullptr || versions == nullptr ||
        !power_of_two(capacity) || slot_size == 0) {
        return -1;
    }
    std::memset(ring, 0, sizeof(*ring));
    ring->elements = elements;
    ring->slab = slab;
    ring->versions = versions;
    ring->capacity = capacity;
    ring->slot_size = slot_size;
    return tolm_bud_spsc_overwrite_ring_reset(ring);
}

int tolm_bud_spsc_overwrite_ring_reset(TolmBudSpscOverwriteRing* ring) {
    if (ring == nullptr || ring->versions == nullptr) return -1;
    for (std::uint64_t i = 0; i < ring->capacity; ++i) store(ring->versions[i], 0);
    store(ring->write_pos, 0);
    store(ring->read_pos, 0);
    for (auto* c : {&ring->counters.pushed, &ring->counters.popped, &ring->counters.expired,
                    &ring->counters.full, &ring->counters.depth, &ring->counters.high_water}) {
        store(*c, 0);
    }
    return 0;
}

int tolm_bud_spsc_overwrite_ring_empty(const TolmBudSpscOverwriteRing* ring) {
    if (ring == nullptr || ring->elements == nullptr) return 1;
    return load(ring->write_pos) == load(ring->read_pos) ? 1 : 0;
}

int tolm_bud_spsc_overwrite_ring_push(TolmBudSpscOverwriteRing* ring,
                                      const TolmBudLaneSchedulerItem* element,
                                      const std::uint8_t* payload, std::uint64_t len) {
    if (ring == nullptr || ring->elements == nullptr || push_args_bad(element, payload, len)) {
        return -1;
    }
    if (len > ring->slot_size) return -3;
    const std::uint64_t w = load(ring->write_pos, std::memory_order_relaxed);
    const std::uint64_t slot = w & (ring->capacity - 1);
    Ref version(ring->versions[slot]);
    const std::uint64_t v = version.load(std::memory_order_relaxed);
    const std::uint64_t odd = (v & 1) ? v + 2 : v + 1;
    version.store(odd, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    TolmBudLaneSchedulerItem e = *element;
    e.payload = nullptr;
    e.payload_len = len;
    relaxed_copy_in(reinterpret_cast<std::uint8_t*>(&ring->elements[slot]), &e, sizeof(e));
    if (len > 0) relaxed_copy_in(ring->slab + slot * ring->slot_size, payload, len);
    // Even: written in lap w / capacity.
    version.store(2 * (w / ring->capacity) + 2, std::memory_order_release);
    store(ring->write_pos, w + 1);
    bump(ring->counters.pushed);
    return 0;
}

int tolm_bud_spsc_overwrite_ring_pop(TolmBudSpscOverwriteRing* ring, TolmBudReadyView* view,
                                     std::uint8_t* dst, std::uint64_t dst_len,
                                     std::uint64_t* out_len) {
    if (ring == nullptr || ring->elements == nullptr || view == nullptr ||
        (dst == nullptr && dst_len != 0)) {
        return -1;
    }
    std::uint64_t r = load(ring->read_pos, std::memory_order_relaxed);
    for (;;) {
        const std::uint64_t w = load(ring->write_pos);
        if (w == r) {
            store(ring->read_pos, r, std::memory_order_relaxed);
            return -4;
        }
        if (w - r > ring->capacity) {
            const std::uint64_t lost = w - r - ring->capacity;
            Ref(ring->counters.expired).fetch_add(lost, std::memory_order_relaxed);
            r += lost;
        }
        const std::uint64_t slot = r & (ring->capacity - 1);
        Ref version(ring->versions[slot]);
        const std::uint64_t v1 = version.load(std::memory_order_acquire);
        if (v1 == 0 || (v1 & 1)) continue;
        TolmBudLaneSchedulerItem e;
        relaxed_copy_out(&e, reinterpret_cast<const std::uint8_t*>(&ring->elements[slot]),
                         sizeof(e));
        const std::uint64_t n = e.payload_len < dst_len ? e.payload_len : dst_len;
        if (n > 0 && e.payload_len <= ring->slot_size) {
            relaxed_copy_out(dst, ring->slab + slot * ring->slot_size, n);
        }
        std::atomic_thread_fence(std::memory_order_acquire);
        if (version.load(std::memory_order_relaxed) != v1) continue;
        const std::uint64_t want = 2 * (r / ring->capacity) + 2;
        if (v1 == want) {
            if (e.payload_len > dst_len) {
                store(ring->read_pos, r, std::memory_order_relaxed);
                return -3;
            }
            e.payload = dst;
            view->item = e;
            view->payload = dst;
            view->payload_len = e.payload_len;
            if (out_len != nullptr) *out_len = e.payload_len;
            ++r;
            store(ring->read_pos, r);
            bump(ring->counters.popped);
            set_depth(ring->counters, w - r);
            return 0;
        }
        if (v1 > want) {
            bump(ring->counters.expired);
            ++r;
        }
    }
}

int tolm_bud_spsc_overwrite_ring_stats(const TolmBudSpscOverwriteRing* ring,
                                       TolmBudRingStats* out) {
    if (ring == nullptr || ring->elements == nullptr) return -1;
    return copy_stats(ring->counters, out);
}

int tolm_bud_spsc_overwrite_ring_index_lock_free() {
    return Ref::is_always_lock_free ? 1 : 0;
}

// ---- Single-producer payload ring and descriptor queue -----------------------------

namespace {

// The two-index ring both single-producer members share.
struct TwoIndex {
    std::uint64_t& read;
    std::uint64_t& write;
    std::uint64_t capacity;

    std::uint64_t depth() const {
        const std::uint64_t w = load(write), r = load(read);
        return (w + capacity - r) % capacity;
    }
    bool empty() const { return load(write) == load(read); }
    bool full() const { return (load(write) + 1) % capacity == load(read); }
};

void reset_counters(TolmBudRingCounters& c) {
    for (auto* v : {&c.pushed, &c.popped, &c.expired, &c.full, &c.depth, &c.high_water}) {
        store(*v, 0);
    }
}

// Producer: claims the write slot, or counts a full refusal.
bool claim(TwoIndex t, TolmBudRingCounters& c, std::uint64_t* slot) {
    const std::uint64_t w = load(t.write, std::memory_order_relaxed);
    if ((w + 1) % t.capacity == load(t.read)) {
        bump(c.full);
        return false;
    }
    *slot = w;
    return true;
}

void publish(TwoIndex t, TolmBudRingCounters& c, std::uint64_t slot) {
    store(t.write, (slot + 1) % t.capacity);
    bump(c.pushed);
    set_depth(c, t.depth());
}

void advance_read(TwoIndex t, TolmBudRingCounters& c) {
    const std::uint64_t r = load(t.read, std::memory_order_relaxed);
    store(t.read, (r + 1) % t.capacity);
    set_depth(c, t.depth());
}

// Drops expired heads; false when the ring ran empty.
bool drop_expired_heads(TwoIndex t, TolmBudRingCounters& c, TolmBudLaneSchedulerItem* elements,
                        std::uint64_t now_us, int drop_expired, TolmBudDropFn on_drop, void* user,
                        std::uint64_t* dropped) {
    while (!t.empty()) {
        const TolmBudLaneSchedulerItem& head = elements[load(t.read, std::memory_order_relaxed)];
        if (!drop_expired || now_us == 0 || !expired(head, now_us)) return true;
        if (on_drop != nullptr) on_drop(&head, user);
        advance_read(t, c);
        bump(c.expired);
        if (dropped != nullptr) ++*dropped;
    }
    return false;
}

TwoIndex indices(TolmBudSpscPayloadRing* r) {
    return {r->read_index, r->write_index, r->capacity};
}
TwoIndex indices(TolmBudSpscQueue* q) {
    return {q->read_index, q->write_index, q->capacity};
}
TwoIndex indices(const TolmBudSpscPayloadRing* r) {
    return indices(const_cast<TolmBudSpscPayloadRing*>(r));
}
TwoIndex indices(const TolmBudSpscQueue* q) {
    return indices(const_cast<TolmBudSpscQueue*>(q));
}

int spsc_ring_peek(TolmBudSpscPayloadRing* ring, std::uint64_t now_us, int drop_expired,
                   TolmBudDropFn on_drop, void* user, TolmBudReadyView* view,
                   std::uint64_t* dropped) {
    if (ring == nullptr || ring->elements == nullptr || view == nullptr) return -1;
    TwoIndex t = indices(ring);
    if (!drop_expired_heads(t, ring->counters, ring->elements, now_us, drop_expired, on_drop, user,
                            dropped)) {
        return -4;
    }
    fill_view(view, ring->elements[load(ring->read_index, std::memory_order_relaxed)]);
    return 0;
}

}  // namespace

int tolm_bud_spsc_payload_ring_init(TolmBudSpscPayloadRing* ring,
                                    TolmBudLaneSchedulerItem* elements, std::uint8_t* slab,
                                    std::uint64_t capacity, std::uint64_t slot_size) {
    if (ring == nullptr || elements == nullptr || slab == nullptr || capacity < 2 ||
        slot_size == 0) {
        return -1;
    }
    std::memset(ring, 0, sizeof(*ring));
    ring->elements = elements;
    ring->slab = slab;
    ring->capacity = capacity;
    ring->slot_size = slot_size;
    return 0;
}

int tolm_bud_spsc_payload_ring_reset(TolmBudSpscPayloadRing* ring) {
    if (ring == nullptr) return -1;
    store(ring->read_index, 0);
    store(ring->write_index, 0);
    reset_counters(ring->counters);
    return 0;
}

int tolm_bud_spsc_payload_ring_empty(const TolmBudSpscPayloadRing* ring) {
    return ring == nullptr || ring->elements == nullptr || indices(ring).empty() ? 1 : 0;
}
int tolm_bud_spsc_payload_ring_full(const TolmBudSpscPayloadRing* ring) {
    return ring != nullptr && ring->elements != nullptr && indices(ring).full() ? 1 : 0;
}
std::uint64_t tolm_bud_spsc_payload_ring_depth(const TolmBudSpscPayloadRing* ring) {
    return ring == nullptr || ring->elements == nullptr ? 0 : indices(ring).depth();
}

int tolm_bud_spsc_payload_ring_push(TolmBudSpscPayloadRing* ring,
                                    const TolmBudLaneSchedulerItem* element,
                                    const std::uint8_t* payload, std::uint64_t len) {
    if (ring == nullptr || ring->elements == nullptr || push_args_bad(element, payload, len)) {
        return -1;
    }
    if (len > ring->slot_size) return -3;
    std::uint64_t slot = 0;
    if (!claim(indices(ring), ring->counters, &slot)) return -4;
    std::uint8_t* area = ring->slab + slot * ring->slot_size;
    if (len > 0) std::memcpy(area, payload, len);
    TolmBudLaneSchedulerItem& e = ring->elements[slot];
    e = *element;
    e.payload = area;
    e.payload_len = len;
    publish(indices(ring), ring->counters, slot);
    return 0;
}

int tolm_bud_spsc_payload_ring_peek_ready(TolmBudSpscPayloadRing* ring, std::uint64_t now_us,
                                          int drop_expired, TolmBudDropFn on_drop, void* user,
                                          TolmBudReadyView* view) {
    return spsc_ring_peek(ring, now_us, drop_expired, on_drop, user, view, nullptr);
}

int tolm_bud_spsc_payload_ring_commit_pop(TolmBudSpscPayloadRing* ring) {
    if (ring == nullptr || ring->elements == nullptr) return -1;
    if (indices(ring).empty()) return -4;
    advance_read(indices(ring), ring->counters);
    bump(ring->counters.popped);
    return 0;
}

int tolm_bud_spsc_payload_ring_stats(const TolmBudSpscPayloadRing* ring, TolmBudRingStats* out) {
    if (ring == nullptr || ring->elements == nullptr) return -1;
    return copy_stats(ring->counters, out);
}

int tolm_bud_spsc_payload_ring_index_lock_free() {
    return Ref::is_always_lock_free ? 1 : 0;
}

TolmBudSpscPayloadReadyLane tolm_bud_spsc_payload_ready_lane_make(TolmBudSpscPayloadRing* ring,
                                                                  int drop_expired,
                                                                  TolmBudDropFn on_drop, void* user,
                                                                  std::uint64_t* drop_delta) {
    return {ring, static_cast<std::uint8_t>(drop_expired ? 1 : 0), on_drop, user, drop_delta};
}

int tolm_bud_spsc_payload_ring_peek_first_ready(TolmBudSpscPayloadReadyLane* lanes,
                                                std::uint64_t count, std::uint64_t now_us,
                                                TolmBudReadyPopResult* result) {
    if (result != nullptr) {
        std::memset(result, 0, sizeof(*result));
        result->index = TOLM_BUD_READY_NONE;
    }
    if (lanes == nullptr || count == 0 || result == nullptr) return -1;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (lanes[i].drop_delta != nullptr) *lanes[i].drop_delta = 0;
    }
    for (std::uint64_t i = 0; i < count; ++i) {
        TolmBudSpscPayloadReadyLane& lane = lanes[i];
        if (tolm_bud_spsc_payload_ring_empty(lane.ring)) continue;
        std::uint64_t dropped = 0;
        const int rc = spsc_ring_peek(lane.ring, now_us, lane.drop_expired, lane.on_drop, lane.user,
                                      &result->view, &dropped);
        if (lane.drop_delta != nullptr) *lane.drop_delta = dropped;
        if (rc != -4) {
            if (rc == 0) result->index = i;
            return rc;
        }
    }
    return -4;
}

int tolm_bud_spsc_payload_ring_commit_lane(TolmBudSpscPayloadReadyLane* lanes, std::uint64_t count,
                                           std::uint64_t index) {
    if (lanes == nullptr || index >= count) return -1;
    return tolm_bud_spsc_payload_ring_commit_pop(lanes[index].ring);
}

int tolm_bud_spsc_queue_init(TolmBudSpscQueue* queue, TolmBudLaneSchedulerItem* elements,
                             std::uint64_t capacity) {
    if (queue == nullptr || elements == nullptr || capacity < 2) return -1;
    std::memset(queue, 0, sizeof(*queue));
    queue->elements = elements;
    queue->capacity = capacity;
    return 0;
}

int tolm_bud_spsc_queue_reset(TolmBudSpscQueue* queue) {
    if (queue == nullptr) return -1;
    store(queue->read_index, 0);
    store(queue->write_index, 0);
    reset_counters(queue->counters);
    return 0;
}

int tolm_bud_spsc_queue_empty(const TolmBudSpscQueue* q) {
    return q == nullptr || q->elements == nullptr || indices(q).empty() ? 1 : 0;
}
int tolm_bud_spsc_queue_full(const TolmBudSpscQueue* q) {
    return q != nullptr && q->elements != nullptr && indices(q).full() ? 1 : 0;
}
std::uint64_t tolm_bud_spsc_queue_depth(const TolmBudSpscQueue* q) {
    return q == nullptr || q->elements == nullptr ? 0 : indices(q).depth();
}

int tolm_bud_spsc_queue_push_descriptor(TolmBudSpscQueue* q, const TolmBudLaneSchedulerItem* e) {
    if (q == nullptr || q->elements == nullptr || e == nullptr) return -1;
    std::uint64_t slot = 0;
    if (!claim(indices(q), q->counters, &slot)) return -4;
    q->elements[slot] = *e;
    publish(indices(q), q->counters, slot);
    return 0;
}

int tolm_bud_spsc_queue_push(TolmBudSpscQueue* q, const TolmBudLaneSchedulerItem* e) {
    if (e == nullptr || e->payload == nullptr || e->payload_len == 0) return -1;
    return tolm_bud_spsc_queue_push_descriptor(q, e);
}

int tolm_bud_spsc_queue_pop(TolmBudSpscQueue* q, TolmBudLaneSchedulerItem* out) {
    if (q == nullptr || q->elements == nullptr || out == nullptr) return -1;
    if (indices(q).empty()) return -4;
    *out = q->elements[load(q->read_index, std::memory_order_relaxed)];
    advance_read(indices(q), q->counters);
    bump(q->counters.popped);
    return 0;
}

int tolm_bud_spsc_queue_pop_ready_with_drop_delta(TolmBudSpscQueue* q, std::uint64_t now_us,
                                                  int drop_expired, TolmBudDropFn on_drop,
                                                  void* user, TolmBudReadyView* out,
                                                  std::uint64_t* drop_delta) {
    if (drop_delta != nullptr) *drop_delta = 0;
    if (q == nullptr || q->elements == nullptr || out == nullptr) return -1;
    if (!drop_expired_heads(indices(q), q->counters, q->elements, now_us, drop_expired, on_drop,
                            user, drop_delta)) {
        return -4;
    }
    fill_view(out, q->elements[load(q->read_index, std::memory_order_relaxed)]);
    advance_read(indices(q), q->counters);
    bump(q->counters.popped);
    return 0;
}

int tolm_bud_spsc_queue_pop_ready(TolmBudSpscQueue* q, std::uint64_t now_us, int drop_expired,
                                  TolmBudDropFn on_drop, void* user, TolmBudReadyView* out) {
    return tolm_bud_spsc_queue_pop_ready_with_drop_delta(q, now_us, drop_expired, on_drop, user,
                                                         out, nullptr);
}

namespace {

int scan_queues(TolmBudSpscReadyQueue* queues, std::uint64_t count, std::uint64_t now_us,
                TolmBudReadyPopResult* result) {
    for (std::uint64_t i = 0; i < count; ++i) {
        TolmBudSpscReadyQueue& rq = queues[i];
        if (tolm_bud_spsc_queue_empty(rq.queue) && rq.pending_hint == 0) continue;
        std::uint64_t dropped = 0;
        const int rc = tolm_bud_spsc_queue_pop_ready_with_drop_delta(
            rq.queue, now_us, rq.drop_expired, rq.on_drop, rq.user, &result->view, &dropped);
        if (rq.drop_delta != nullptr) *rq.drop_delta = dropped;
        if (rc != -4) {
            if (rc == 0) result->index = i;
            return rc;
        }
    }
    return -4;
}

bool begin_scan(TolmBudSpscReadyQueue* queues, std::uint64_t count, TolmBudReadyPopResult* result) {
    if (result != nullptr) {
        std::memset(result, 0, sizeof(*result));
        result->index = TOLM_BUD_READY_NONE;
    }
    if (queues == nullptr || count == 0 || result == nullptr) return false;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (queues[i].drop_delta != nullptr) *queues[i].drop_delta = 0;
    }
    return true;
}

}  // namespace

int tolm_bud_spsc_queue_pop_first_ready_with_drop_delta(TolmBudSpscReadyQueue* queues,
                                                        std::uint64_t count, std::uint64_t now_us,
                                                        TolmBudReadyPopResult* result) {
    if (!begin_scan(queues, count, result)) return -1;
    return scan_queues(queues, count, now_us, result);
}

int tolm_bud_spsc_queue_try_pop_first_ready_with_drop_delta(TolmBudSpscReadyQueue* queues,
                                                            std::uint64_t count,
                                                            std::uint64_t now_us,
                                                            TolmBudReadyPopResult* result) {
    if (!begin_scan(queues, count, result)) return -1;
    if (!tolm_bud_spsc_ready_queues_have_pending_work(queues, count)) return -4;
    return scan_queues(queues, count, now_us, result);
}

int tolm_bud_spsc_queue_stats(const TolmBudSpscQueue* q, TolmBudRingStats* out) {
    if (q == nullptr || q->elements == nullptr) return -1;
    return copy_stats(q->counters, out);
}

int tolm_bud_spsc_queue_index_lock_free() {
    return Ref::is_always_lock_free ? 1 : 0;
}

TolmBudSpscReadyQueue tolm_bud_spsc_ready_queue_make(TolmBudSpscQueue* queue,
                                                     std::uint64_t pending_hint, int drop_expired,
                                                     TolmBudDropFn on_drop, void* user,
                                                     std::uint64_t* drop_delta) {
    return {queue,   pending_hint, static_cast<std::uint8_t>(drop_expired ? 1 : 0),
            on_drop, user,         drop_delta};
}

int tolm_bud_spsc_ready_queue_has_work(const TolmBudSpscReadyQueue* q) {
    return q != nullptr && q->pending_hint != 0 && !tolm_bud_spsc_queue_empty(q->queue) ? 1 : 0;
}

int tolm_bud_spsc_ready_queue_has_pending_work(const TolmBudSpscReadyQueue* q) {
    return q != nullptr && (!tolm_bud_spsc_queue_empty(q->queue) || q->pending_hint != 0) ? 1 : 0;
}

int tolm_bud_spsc_ready_queues_have_work(const TolmBudSpscReadyQueue* qs, std::uint64_t count) {
    for (std::uint64_t i = 0; qs != nullptr && i < count; ++i) {
        if (tolm_bud_spsc_ready_queue_has_work(&qs[i])) return 1;
    }
    return 0;
}

int tolm_bud_spsc_ready_queues_have_pending_work(const TolmBudSpscReadyQueue* qs,
                                                 std::uint64_t count) {
    for (std::uint64_t i = 0; qs != nullptr && i < count; ++i) {
        if (tolm_bud_spsc_ready_queue_has_pending_work(&qs[i])) return 1;
    }
    return 0;
}

int tolm_bud_spsc_ready_pop_valid(int status, const TolmBudReadyPopResult* result) {
    return status == 0 && result != nullptr && result->index != TOLM_BUD_READY_NONE ? 1 : 0;
}

int tolm_bud_spsc_ready_pop_selects_queue(int status, const TolmBudReadyPopResult* result,
                                          std::uint64_t index) {
    return tolm_bud_spsc_ready_pop_valid(status, result) && result->index == index ? 1 : 0;
}

TolmBudReadySelection tolm_bud_spsc_ready_pop_selection(int status,
                                                        const TolmBudReadyPopResult* result) {
    if (!tolm_bud_spsc_ready_pop_valid(status, result)) return {TOLM_BUD_READY_NONE, 0, 0};
    return {result->index, result->view.item.user_tag, 1};
}

int tolm_bud_spsc_ready_selection_matches_queue(const TolmBudReadySelection* s,
                                                std::uint64_t index) {
    return s != nullptr && s->valid && s->index == index ? 1 : 0;
}

std::uint64_t tolm_bud_spsc_ready_pop_selected_queue_index(int status,
                                                           const TolmBudReadyPopResult* result) {
    return status != 0 || result == nullptr ? TOLM_BUD_READY_NONE : result->index;
}

std::uint64_t tolm_bud_spsc_ready_pop_selected_user_tag(int status,
                                                        const TolmBudReadyPopResult* result,
                                                        std::uint64_t index) {
    return tolm_bud_spsc_ready_pop_selects_queue(status, result, index) ? result->view.item.user_tag
                                                                        : 0;
}

std::uint64_t tolm_bud_spsc_ready_selection_user_tag_for_queue(const TolmBudReadySelection* s,
                                                               std::uint64_t index) {
    return tolm_bud_spsc_ready_selection_matches_queue(s, index) ? s->user_tag : 0;
}

int tolm_bud_spsc_ready_selection_should_drain_queue(const TolmBudReadySelection* s,
                                                     std::uint64_t index, int drain) {
    if (!drain) return 0;
    return s != nullptr && s->valid && s->index != index ? 0 : 1;
}

std::uint64_t tolm_bud_spsc_ready_selection_drain_queue_index(const TolmBudReadySelection* s,
                                                              const std::uint64_t* counts,
                                                              std::uint64_t n) {
    if (counts == nullptr || n == 0) return TOLM_BUD_READY_NONE;
    if (s != nullptr && s->valid) {
        return s->index < n && counts[s->index] != 0 ? s->index : TOLM_BUD_READY_NONE;
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        if (counts[i] != 0) return i;
    }
    return TOLM_BUD_READY_NONE;
}

int tolm_bud_spsc_ready_should_drain_queue(int status, const TolmBudReadyPopResult* result,
                                           std::uint64_t index, int drain) {
    if (status != 0 || result == nullptr) return drain ? 1 : 0;
    if (!drain) return 0;
    return result->index == TOLM_BUD_READY_NONE || result->index == index ? 1 : 0;
}
