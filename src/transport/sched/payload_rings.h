// Bounded lock-free queues that hand outgoing lane payloads from producer threads to
// one sending thread, and helpers that pick the first queue with a ready element.
// None allocates: the caller supplies every array and keeps it alive.
#pragma once

#include <cstdint>

struct TolmBudLaneSchedulerItem {
    std::uint32_t lane;
    std::uint32_t peer;
    std::uint64_t user_tag;
    std::uint64_t word0;
    std::uint64_t word1;
    std::uint64_t enqueue_us;
    std::uint64_t origin_us;
    std::uint64_t deadline_us;  // 0: none
    const std::uint8_t* payload;
    std::uint64_t payload_len;
};

struct TolmBudRingStats {
    std::uint64_t pushed, popped, expired, full, depth, high_water;
};

// Every peek and ready pop fills one: the element, then the payload to use.
struct TolmBudReadyView {
    TolmBudLaneSchedulerItem item;
    const std::uint8_t* payload;
    std::uint64_t payload_len;
};

using TolmBudDropFn = void (*)(const TolmBudLaneSchedulerItem* item, void* user);

// Counters shared by the family (atomic where producers and consumer both touch them).
struct TolmBudRingCounters {
    std::uint64_t pushed, popped, expired, full;
    std::uint64_t depth, high_water;
};

// The producers' position, the consumer's position and the counters sit on cache lines
// of their own, so the consumer never waits on a line the producers keep writing. The
// pushed, popped and depth figures follow from the two positions and are derived when
// the stats are read (pushed = enqueue position, popped = dequeue position - expired);
// a producer only writes the high-water, and only when it rises.
struct TolmBudMpscPayloadRing {
    TolmBudLaneSchedulerItem* elements;
    std::uint8_t* slab;
    std::uint64_t* sequences;
    std::uint64_t slot_size;
    std::uint64_t capacity;
    alignas(64) std::uint64_t enqueue_pos;  // atomic
    alignas(64) std::uint64_t dequeue_pos;  // written by the consumer only
    alignas(64) TolmBudRingCounters counters;
};

struct TolmBudSpscOverwriteRing {
    TolmBudLaneSchedulerItem* elements;
    std::uint8_t* slab;
    std::uint64_t* versions;
    std::uint64_t slot_size;
    std::uint64_t capacity;
    std::uint64_t write_pos;  // atomic
    std::uint64_t read_pos;   // consumer only
    TolmBudRingCounters counters;
};

struct TolmBudSpscPayloadRing {
    TolmBudLaneSchedulerItem* elements;
    std::uint8_t* slab;
    std::uint64_t slot_size;
    std::uint64_t capacity;
    std::uint64_t read_index;   // atomic
    std::uint64_t write_index;  // atomic
    TolmBudRingCounters counters;
};

struct TolmBudSpscQueue {
    TolmBudLaneSchedulerItem* elements;
    std::uint64_t capacity;
    std::uint64_t read_index;   // atomic
    std::uint64_t write_index;  // atomic
    TolmBudRingCounters counters;
};

struct TolmBudSpscPayloadReadyLane {
    TolmBudSpscPayloadRing* ring;
    std::uint8_t drop_expired;
    TolmBudDropFn on_drop;
    void* user;
    std::uint64_t* drop_delta;
};

struct TolmBudSpscReadyQueue {
    TolmBudSpscQueue* queue;
    std::uint64_t pending_hint;
    std::uint8_t drop_expired;
    TolmBudDropFn on_drop;
    void* user;
    std::uint64_t* drop_delta;
};

inline constexpr std::uint64_t TOLM_BUD_READY_NONE = ~std::uint64_t{0};

struct TolmBudReadyPopResult {
    std::uint64_t index;  // TOLM_BUD_READY_NONE: none
    TolmBudReadyView view;
};

struct TolmBudReadySelection {
    std::uint64_t index;
    std::uint64_t user_tag;
    std::uint8_t valid;
};

// Multi-producer payload ring: capacity a power of two.
int tolm_bud_mpsc_payload_ring_init(TolmBudMpscPayloadRing* ring,
                                    TolmBudLaneSchedulerItem* elements, std::uint8_t* slab,
                                    std::uint64_t* sequences, std::uint64_t capacity,
                                    std::uint64_t slot_size);
int tolm_bud_mpsc_payload_ring_reset(TolmBudMpscPayloadRing* ring);
int tolm_bud_mpsc_payload_ring_empty(const TolmBudMpscPayloadRing* ring);
std::uint64_t tolm_bud_mpsc_payload_ring_depth(const TolmBudMpscPayloadRing* ring);
int tolm_bud_mpsc_payload_ring_push(TolmBudMpscPayloadRing* ring,
                                    const TolmBudLaneSchedulerItem* element,
                                    const std::uint8_t* payload, std::uint64_t len);
int tolm_bud_mpsc_payload_ring_peek_ready(TolmBudMpscPayloadRing* ring, std::uint64_t now_us,
                                          int drop_expired, TolmBudDropFn on_drop, void* user,
                                          TolmBudReadyView* view);
int tolm_bud_mpsc_payload_ring_commit_pop(TolmBudMpscPayloadRing* ring);
int tolm_bud_mpsc_payload_ring_stats(const TolmBudMpscPayloadRing* ring, TolmBudRingStats* out);
int tolm_bud_mpsc_payload_ring_index_lock_free();

// Overwrite ring: one producer that never waits; the oldest elements are overwritten.
int tolm_bud_spsc_overwrite_ring_init(TolmBudSpscOverwriteRing* ring,
                                      TolmBudLaneSchedulerItem* elements, std::uint8_t* slab,
                                      std::uint64_t* versions, std::uint64_t capacity,
                                      std::uint64_t slot_size);
int tolm_bud_spsc_overwrite_ring_reset(TolmBudSpscOverwriteRing* ring);
int tolm_bud_spsc_overwrite_ring_empty(const TolmBudSpscOverwriteRing* ring);
int tolm_bud_spsc_overwrite_ring_push(TolmBudSpscOverwriteRing* ring,
                                      const TolmBudLaneSchedulerItem* element,
                                      const std::uint8_t* payload, std::uint64_t len);
int tolm_bud_spsc_overwrite_ring_pop(TolmBudSpscOverwriteRing* ring, TolmBudReadyView* view,
                                     std::uint8_t* dst, std::uint64_t dst_len,
                                     std::uint64_t* out_len);
int tolm_bud_spsc_overwrite_ring_stats(const TolmBudSpscOverwriteRing* ring, TolmBudRingStats* out);
int tolm_bud_spsc_overwrite_ring_index_lock_free();

// Single-producer payload ring: holds capacity - 1 elements.
int tolm_bud_spsc_payload_ring_init(TolmBudSpscPayloadRing* ring,
                                    TolmBudLaneSchedulerItem* elements, std::uint8_t* slab,
                                    std::uint64_t capacity, std::uint64_t slot_size);
int tolm_bud_spsc_payload_ring_reset(TolmBudSpscPayloadRing* ring);
int tolm_bud_spsc_payload_ring_empty(const TolmBudSpscPayloadRing* ring);
int tolm_bud_spsc_payload_ring_full(const TolmBudSpscPayloadRing* ring);
std::uint64_t tolm_bud_spsc_payload_ring_depth(const TolmBudSpscPayloadRing* ring);
int tolm_bud_spsc_payload_ring_push(TolmBudSpscPayloadRing* ring,
                                    const TolmBudLaneSchedulerItem* element,
                                    const std::uint8_t* payload, std::uint64_t len);
int tolm_bud_spsc_payload_ring_peek_ready(TolmBudSpscPayloadRing* ring, std::uint64_t now_us,
                                          int drop_expired, TolmBudDropFn on_drop, void* user,
                                          TolmBudReadyView* view);
int tolm_bud_spsc_payload_ring_commit_pop(TolmBudSpscPayloadRing* ring);
int tolm_bud_spsc_payload_ring_stats(const TolmBudSpscPayloadRing* ring, TolmBudRingStats* out);
int tolm_bud_spsc_payload_ring_index_lock_free();

TolmBudSpscPayloadReadyLane tolm_bud_spsc_payload_ready_lane_make(TolmBudSpscPayloadRing* ring,
                                                                  int drop_expired,
                                                                  TolmBudDropFn on_drop, void* user,
                                                                  std::uint64_t* drop_delta);
int tolm_bud_spsc_payload_ring_peek_first_ready(TolmBudSpscPayloadReadyLane* lanes,
                                                std::uint64_t count, std::uint64_t now_us,
                                                TolmBudReadyPopResult* result);
int tolm_bud_spsc_payload_ring_commit_lane(TolmBudSpscPayloadReadyLane* lanes, std::uint64_t count,
                                           std::uint64_t index);

// Descriptor queue: payloads are not copied; holds capacity - 1 elements.
int tolm_bud_spsc_queue_init(TolmBudSpscQueue* queue, TolmBudLaneSchedulerItem* elements,
                             std::uint64_t capacity);
int tolm_bud_spsc_queue_reset(TolmBudSpscQueue* queue);
int tolm_bud_spsc_queue_empty(const TolmBudSpscQueue* queue);
int tolm_bud_spsc_queue_full(const TolmBudSpscQueue* queue);
std::uint64_t tolm_bud_spsc_queue_depth(const TolmBudSpscQueue* queue);
int tolm_bud_spsc_queue_push(TolmBudSpscQueue* queue, const TolmBudLaneSchedulerItem* element);
int tolm_bud_spsc_queue_push_descriptor(TolmBudSpscQueue* queue,
                                        const TolmBudLaneSchedulerItem* element);
int tolm_bud_spsc_queue_pop(TolmBudSpscQueue* queue, TolmBudLaneSchedulerItem* out);
int tolm_bud_spsc_queue_pop_ready(TolmBudSpscQueue* queue, std::uint64_t now_us, int drop_expired,
                                  TolmBudDropFn on_drop, void* user, TolmBudReadyView* out);
int tolm_bud_spsc_queue_pop_ready_with_drop_delta(TolmBudSpscQueue* queue, std::uint64_t now_us,
                                                  int drop_expired, TolmBudDropFn on_drop,
                                                  void* user, TolmBudReadyView* out,
                                                  std::uint64_t* drop_delta);
int tolm_bud_spsc_queue_pop_first_ready_with_drop_delta(TolmBudSpscReadyQueue* queues,
                                                        std::uint64_t count, std::uint64_t now_us,
                                                        TolmBudReadyPopResult* result);
int tolm_bud_spsc_queue_try_pop_first_ready_with_drop_delta(TolmBudSpscReadyQueue* queues,
                                                            std::uint64_t count,
                                                            std::uint64_t now_us,
                                                            TolmBudReadyPopResult* result);
int tolm_bud_spsc_queue_stats(const TolmBudSpscQueue* queue, TolmBudRingStats* out);
int tolm_bud_spsc_queue_index_lock_free();

TolmBudSpscReadyQueue tolm_bud_spsc_ready_queue_make(TolmBudSpscQueue* queue,
                                                     std::uint64_t pending_hint, int drop_expired,
                                                     TolmBudDropFn on_drop, void* user,
                                                     std::uint64_t* drop_delta);
int tolm_bud_spsc_ready_queue_has_work(const TolmBudSpscReadyQueue* queue);
int tolm_bud_spsc_ready_queues_have_work(const TolmBudSpscReadyQueue* queues, std::uint64_t count);
int tolm_bud_spsc_ready_queue_has_pending_work(const TolmBudSpscReadyQueue* queue);
int tolm_bud_spsc_ready_queues_have_pending_work(const TolmBudSpscReadyQueue* queues,
                                                 std::uint64_t count);

int tolm_bud_spsc_ready_pop_valid(int status, const TolmBudReadyPopResult* result);
int tolm_bud_spsc_ready_pop_selects_queue(int status, const TolmBudReadyPopResult* result,
                                          std::uint64_t index);
TolmBudReadySelection tolm_bud_spsc_ready_pop_selection(int status,
                                                        const TolmBudReadyPopResult* result);
int tolm_bud_spsc_ready_selection_matches_queue(const TolmBudReadySelection* selection,
                                                std::uint64_t index);
std::uint64_t tolm_bud_spsc_ready_pop_selected_queue_index(int status,
                                                           const TolmBudReadyPopResult* result);
std::uint64_t tolm_bud_spsc_ready_pop_selected_user_tag(int status,
                                                        const TolmBudReadyPopResult* result,
                                                        std::uint64_t index);
std::uint64_t tolm_bud_spsc_ready_selection_user_tag_for_queue(
    const TolmBudReadySelection* selection, std::uint64_t index);
int tolm_bud_spsc_ready_selection_should_drain_queue(const TolmBudReadySelection* selection,
                                                     std::uint64_t index, int drain);
std::uint64_t tolm_bud_spsc_ready_selection_drain_queue_index(
    const TolmBudReadySelection* selection, const std::uint64_t* counts, std::uint64_t n);
int tolm_bud_spsc_ready_should_drain_queue(int status, const TolmBudReadyPopResult* result,
                                           std::uint64_t index, int drain);
