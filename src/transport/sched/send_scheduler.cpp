#include "transport/sched/send_scheduler.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "transport/codec/wire.h"

namespace {

class SpinGuard {
  public:
    explicit SpinGuard(std::uint8_t& word) : lock_(word) {
        while (lock_.exchange(1, std::memory_order_acquire) != 0) {
        }
    }
    ~SpinGuard() { lock_.store(0, std::memory_order_release); }
    SpinGuard(const SpinGuard&) = delete;
    SpinGuard& operator=(const SpinGuard&) = delete;

  private:
    std::atomic_ref<std::uint8_t> lock_;
};

bool less(const TolmSchedulerItem& a, const TolmSchedulerItem& b) {
    return a.priority != b.priority ? a.priority < b.priority : a.sequence < b.sequence;
}

void sift_up(TolmSchedulerItem* items, std::uint64_t i) {
    while (i > 0) {
        const std::uint64_t parent = (i - 1) / 2;
        if (!less(items[i], items[parent])) break;
        std::swap(items[i], items[parent]);
        i = parent;
    }
}

void sift_down(TolmSchedulerItem* items, std::uint64_t count, std::uint64_t i) {
    for (;;) {
        const std::uint64_t l = 2 * i + 1, r = l + 1;
        std::uint64_t smallest = i;
        if (l < count && less(items[l], items[smallest])) smallest = l;
        if (r < count && less(items[r], items[smallest])) smallest = r;
        if (smallest == i) return;
        std::swap(items[i], items[smallest]);
        i = smallest;
    }
}

int enqueue(TolmScheduler* s, std::uint32_t peer, std::uint32_t priority, std::uint32_t stream,
            std::uint32_t kind, const std::uint8_t* data, std::uint64_t length,
            std::uint64_t deadline, std::uint64_t tag) {
    if (s == nullptr || data == nullptr || length == 0) return -1;
    auto* copy = static_cast<std::uint8_t*>(std::malloc(length));
    if (copy == nullptr) return -2;
    std::memcpy(copy, data, length);
    {
        SpinGuard guard(s->lock);
        if (s->count < s->capacity && s->queued_bytes + length <= s->max_bytes &&
            s->queued_bytes + length >= length) {
            TolmSchedulerItem& item = s->items[s->count];
            item = TolmSchedulerItem{priority, stream, kind, s->next_sequence++, deadline, peer,
                                     copy,     length, tag};
            sift_up(s->items, s->count);
            ++s->count;
            s->queued_bytes += length;
            return 0;
        }
    }
    std::free(copy);
    return -4;
}

void free_all(TolmScheduler* s) {
    for (std::uint64_t i = 0; i < s->count; ++i) std::free(s->items[i].payload);
    s->count = 0;
    s->queued_bytes = 0;
}

}  // namespace

int tolm_scheduler_create(const TolmSchedulerConfig* config, TolmScheduler** out) {
    if (config == nullptr || out == nullptr || config->send == nullptr || config->max_items == 0 ||
        config->max_bytes == 0) {
        return -1;
    }
    *out = nullptr;
    auto* s = static_cast<TolmScheduler*>(std::calloc(1, sizeof(TolmScheduler)));
    if (s == nullptr) return -2;
    s->items =
        static_cast<TolmSchedulerItem*>(std::calloc(config->max_items, sizeof(TolmSchedulerItem)));
    if (s->items == nullptr) {
        std::free(s);
        return -2;
    }
    s->capacity = config->max_items;
    s->max_bytes = config->max_bytes;
    s->send = config->send;
    s->context = config->context;
    *out = s;
    return 0;
}

void tolm_scheduler_destroy(TolmScheduler* s) {
    if (s == nullptr) return;
    {
        SpinGuard guard(s->lock);
        free_all(s);
        std::free(s->items);
        s->items = nullptr;
    }
    std::free(s);
}

int tolm_scheduler_enqueue(TolmScheduler* s, std::uint32_t priority, std::uint32_t stream_flag,
                           const std::uint8_t* data, std::uint64_t length, std::uint64_t tag) {
    return enqueue(s, 0, priority, stream_flag, 0, data, length, 0, tag);
}

int tolm_scheduler_enqueue_with_deadline(TolmScheduler* s, std::uint32_t priority,
                                         std::uint32_t stream_flag, const std::uint8_t* data,
                                         std::uint64_t length, std::uint64_t deadline_us,
                                         std::uint64_t tag) {
    return enqueue(s, 0, priority, stream_flag, 0, data, length, deadline_us, tag);
}

int tolm_scheduler_enqueue_to(TolmScheduler* s, std::uint32_t peer, std::uint32_t priority,
                              std::uint32_t stream_flag, const std::uint8_t* data,
                              std::uint64_t length, std::uint64_t tag) {
    return enqueue(s, peer, priority, stream_flag, 0, data, length, 0, tag);
}

int tolm_scheduler_enqueue_with_deadline_to(TolmScheduler* s, std::uint32_t peer,
                                            std::uint32_t priority, std::uint32_t stream_flag,
                                            const std::uint8_t* data, std::uint64_t length,
                                            std::uint64_t deadline_us, std::uint64_t tag) {
    return enqueue(s, peer, priority, stream_flag, 0, data, length, deadline_us, tag);
}

int tolm_scheduler_enqueue_stream(TolmScheduler* s, std::uint32_t priority, std::uint32_t kind,
                                  const std::uint8_t* data, std::uint64_t length,
                                  std::uint64_t tag) {
    return tolm_scheduler_enqueue_stream_to(s, 0, priority, kind, data, length, tag);
}

int tolm_scheduler_enqueue_stream_to(TolmScheduler* s, std::uint32_t peer, std::uint32_t priority,
                                     std::uint32_t kind, const std::uint8_t* data,
                                     std::uint64_t length, std::uint64_t tag) {
    if (kind > 2) return -1;
    return enqueue(s, peer, priority, 1, kind, data, length, 0, tag);
}

int tolm_scheduler_drop_expired(TolmScheduler* s, std::uint64_t now_us,
                                TolmSchedulerDropCounts* counts) {
    TolmSchedulerDropCounts local{};
    if (s == nullptr) return -1;
    if (now_us != 0) {
        SpinGuard guard(s->lock);
        // Expired items are removed in one pass and the heap rebuilt after: moving the
        // last item into a hole can lift it above the scan point, where an expired one
        // would otherwise escape.
        std::uint64_t kept = 0;
        for (std::uint64_t i = 0; i < s->count; ++i) {
            TolmSchedulerItem& item = s->items[i];
            if (item.deadline_us == 0 || item.deadline_us > now_us) {
                s->items[kept++] = item;
                continue;
            }
            if (item.stream_flag == 0 &&
                tolm_classify_datagram(item.payload, item.length) == TOLM_PACKET_CLASS_CONTROL) {
                ++local.control_datagrams;
                local.control_bytes += item.length;
            }
            ++local.items;
            local.bytes += item.length;
            s->queued_bytes -= item.length;
            std::free(item.payload);
        }
        if (kept != s->count) {
            s->count = kept;
            for (std::uint64_t i = kept / 2; i-- > 0;) sift_down(s->items, kept, i);
        }
    }
    if (counts != nullptr) *counts = local;
    return 0;
}

int tolm_scheduler_drain_one(TolmScheduler* s) {
    if (s == nullptr) return -1;
    TolmSchedulerItem item;
    {
        SpinGuard guard(s->lock);
        if (s->count == 0) return 0;
        item = s->items[0];
        --s->count;
        if (s->count > 0) {
            s->items[0] = s->items[s->count];
            sift_down(s->items, s->count, 0);
        }
        s->queued_bytes -= item.length;
    }
    const int rc = s->send(s->context, &item);
    std::free(item.payload);
    if (rc == 0 || rc == -6) return rc;
    return -5;
}

int tolm_scheduler_drain(TolmScheduler* s, std::uint64_t limit) {
    if (s == nullptr) return -1;
    for (std::uint64_t taken = 0; !tolm_scheduler_is_empty(s) && (limit == 0 || taken < limit);
         ++taken) {
        const int rc = tolm_scheduler_drain_one(s);
        if (rc != 0 && rc != -6) return rc;
    }
    return 0;
}

void tolm_scheduler_clear(TolmScheduler* s) {
    if (s == nullptr) return;
    SpinGuard guard(s->lock);
    free_all(s);
}

std::uint64_t tolm_scheduler_queued_packets(TolmScheduler* s) {
    if (s == nullptr) return 0;
    SpinGuard guard(s->lock);
    return s->count;
}

std::uint64_t tolm_scheduler_queued_bytes(TolmScheduler* s) {
    if (s == nullptr) return 0;
    SpinGuard guard(s->lock);
    return s->queued_bytes;
}

int tolm_scheduler_is_empty(TolmScheduler* s) {
    return tolm_scheduler_queued_packets(s) == 0 ? 1 : 0;
}
