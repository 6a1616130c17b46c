// The queue behind a session facade's queued sends: strict priority then arrival,
// bounded in items and bytes, with deadline drops. Any thread may enqueue or drain.
#pragma once

#include <cstdint>

struct TolmSchedulerItem {
    std::uint32_t priority;     // lower first
    std::uint32_t stream_flag;  // 0 datagram, 1 stream write
    std::uint32_t stream_kind;  // 0 to 2; 0 for datagrams
    std::uint64_t sequence;
    std::uint64_t deadline_us;  // 0: none
    std::uint32_t peer;         // 0: none
    std::uint8_t* payload;      // the scheduler's own copy
    std::uint64_t length;
    std::uint64_t tag;
};

using TolmSchedulerSendFn = int (*)(void* context, const TolmSchedulerItem* item);

struct TolmSchedulerConfig {
    std::uint64_t max_items;
    std::uint64_t max_bytes;
    TolmSchedulerSendFn send;
    void* context;
};

struct TolmScheduler {
    TolmSchedulerItem* items;
    std::uint64_t count;
    std::uint64_t capacity;
    std::uint64_t queued_bytes;
    std::uint64_t max_bytes;
    std::uint64_t next_sequence;
    std::uint8_t lock;
    TolmSchedulerSendFn send;
    void* context;
};

struct TolmSchedulerDropCounts {
    std::uint64_t items;
    std::uint64_t bytes;
    std::uint64_t control_datagrams;
    std::uint64_t control_bytes;
};

int tolm_scheduler_create(const TolmSchedulerConfig* config, TolmScheduler** out);
void tolm_scheduler_destroy(TolmScheduler* s);
int tolm_scheduler_enqueue(TolmScheduler* s, std::uint32_t priority, std::uint32_t stream_flag,
                           const std::uint8_t* data, std::uint64_t length, std::uint64_t tag);
int tolm_scheduler_enqueue_with_deadline(TolmScheduler* s, std::uint32_t priority,
                                         std::uint32_t stream_flag, const std::uint8_t* data,
                                         std::uint64_t length, std::uint64_t deadline_us,
                                         std::uint64_t tag);
int tolm_scheduler_enqueue_to(TolmScheduler* s, std::uint32_t peer, std::uint32_t priority,
                              std::uint32_t stream_flag, const std::uint8_t* data,
                              std::uint64_t length, std::uint64_t tag);
int tolm_scheduler_enqueue_with_deadline_to(TolmScheduler* s, std::uint32_t peer,
                                            std::uint32_t priority, std::uint32_t stream_flag,
                                            const std::uint8_t* data, std::uint64_t length,
                                            std::uint64_t deadline_us, std::uint64_t tag);
int tolm_scheduler_enqueue_stream(TolmScheduler* s, std::uint32_t priority, std::uint32_t kind,
                                  const std::uint8_t* data, std::uint64_t length,
                                  std::uint64_t tag);
int tolm_scheduler_enqueue_stream_to(TolmScheduler* s, std::uint32_t peer, std::uint32_t priority,
                                     std::uint32_t kind, const std::uint8_t* data,
                                     std::uint64_t length, std::uint64_t tag);
int tolm_scheduler_drop_expired(TolmScheduler* s, std::uint64_t now_us,
                                TolmSchedulerDropCounts* counts);
int tolm_scheduler_drain_one(TolmScheduler* s);
int tolm_scheduler_drain(TolmScheduler* s, std::uint64_t limit);
void tolm_scheduler_clear(TolmScheduler* s);
std::uint64_t tolm_scheduler_queued_packets(TolmScheduler* s);
std::uint64_t tolm_scheduler_queued_bytes(TolmScheduler* s);
int tolm_scheduler_is_empty(TolmScheduler* s);
