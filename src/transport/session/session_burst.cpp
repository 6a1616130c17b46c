// The burst pacer's rate and the diagnostic burst trace: a ring of the newest traced
// frames, each with what the batch calls and the drain did with its chunks.

#include <algorithm>
#include <cstring>

#include "transport/session/session_feedback.h"

struct TolmBudBurstTrace {
    static constexpr uint32_t kRecords = 256;
    TolmBudVideoBurstTraceRecord records[kRecords];
    bool used[kRecords];
    uint32_t next;  // ring position the next new record takes
    uint64_t epoch;
    uint64_t change;
    uint64_t snapshot_change;
    uint64_t missed;  // overwritten before a snapshot collected them
    TolmBudTraceWordFn epoch_fn;
    TolmBudTraceWordFn clock_fn;
    void* user;
};

namespace tolm::bud {
namespace {

constexpr uint64_t kMeasurementLifeUs = 30000000;
constexpr uint64_t kBurstBudgetMaxUs = 200000;
constexpr uint64_t kMax32 = 0xFFFFFFFFull;
constexpr uint32_t kMinBurstKbps = 2000;
// Per-chunk overhead the pacer plans for beyond the encoded chunk.
constexpr uint64_t kBurstChunkOverhead = 56;

void clear_trace(TolmBudBurstTrace* t) {
    std::memset(t->records, 0, sizeof(t->records));
    std::memset(t->used, 0, sizeof(t->used));
    t->next = 0;
    t->change = 0;
    t->snapshot_change = 0;
    t->missed = 0;
}

// Reads the epoch; a new epoch starts an empty trace. True when tracing is on.
bool refresh(TolmBudBurstTrace* t) {
    if (t->epoch_fn == nullptr) return false;
    const uint64_t epoch = t->epoch_fn(t->user);
    if (epoch != t->epoch) {
        clear_trace(t);
        t->epoch = epoch;
    }
    return (t->epoch & 1) != 0;
}

TolmBudVideoBurstTraceRecord* find(TolmBudBurstTrace* t, uint32_t frame_id, uint8_t stream) {
    for (uint32_t i = 0; i < TolmBudBurstTrace::kRecords; ++i) {
        auto& r = t->records[i];
        if (t->used[i] && r.description.frame_id == frame_id && r.description.stream == stream) {
            return &r;
        }
    }
    return nullptr;
}

void touch(TolmBudBurstTrace* t, TolmBudVideoBurstTraceRecord* r) {
    r->change = ++t->change;
}

uint64_t trace_clock(TolmBudBurstTrace* t) {
    return t->clock_fn != nullptr ? t->clock_fn(t->user) : now_us();
}

TolmBudBurstTrace* active_trace(TolmBudSession* s) {
    TolmBudBurstTrace* t = s->burst_trace.get();
    return t != nullptr && refresh(t) ? t : nullptr;
}

}  // namespace

void configure_burst_pacer(TolmBudSession* s, uint64_t now) {
    if (s->video_pending.empty()) return;
    const uint64_t per_chunk =
        wire_size(s, s->video_pending.front().bytes.size() + kBurstChunkOverhead);
    const uint64_t pending = per_chunk * s->video_pending.size();
    const uint64_t to_deadline = s->video_min_deadline_us == kNoDeadline ? ~uint64_t{0}
                                 : s->video_min_deadline_us > now ? s->video_min_deadline_us - now
                                                                  : 0;
    std::lock_guard<std::mutex> lock(s->pacer_mu);
    const uint32_t rate = tolm_bud_video_burst_pacer_rate_kbps(
        &s->burst_state, s->video_pacer.rate_kbps, pending, to_deadline, now);
    if (rate != 0) {
        tolm_bud_wire_pacer_configure(&s->burst_pacer, rate, now);
    } else {
        tolm_bud_wire_pacer_reset(&s->burst_pacer);
    }
}

bool burst_trace_on(TolmBudSession* s) {
    return active_trace(s) != nullptr;
}

void trace_batch(TolmBudSession* s, const TolmQuicVideoDatagramPart* parts, uint32_t count,
                 uint64_t admission_wait_us) {
    TolmBudBurstTrace* t = active_trace(s);
    if (t == nullptr) return;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t id = tolm_video_header_frame_id(parts[i].header);
        const uint8_t stream = tolm_video_header_stream_index(parts[i].header);
        bool seen = false;  // an earlier part of this batch already counted the frame
        for (uint32_t j = 0; j < i && !seen; ++j) {
            seen = tolm_video_header_frame_id(parts[j].header) == id &&
                   tolm_video_header_stream_index(parts[j].header) == stream;
        }
        TolmBudVideoBurstTraceRecord* r = find(t, id, stream);
        if (r == nullptr) continue;
        ++r->parts_queued;
        if (!seen) {
            if (r->first_send_us == 0) r->first_send_us = trace_clock(t);
            r->admission_wait_total_us += admission_wait_us;
            r->admission_wait_max_us = std::max(r->admission_wait_max_us, admission_wait_us);
        }
        touch(t, r);
    }
}

void trace_burst(TolmBudSession* s, const TracedChunk* chunks, uint64_t count, uint8_t carrier) {
    TolmBudBurstTrace* t = active_trace(s);
    if (t == nullptr) return;
    // Each record counts a burst once, and a partial burst once.
    TolmBudVideoBurstTraceRecord* counted[kVideoBatchMax] = {};
    TolmBudVideoBurstTraceRecord* partial[kVideoBatchMax] = {};
    uint64_t ncounted = 0, npartial = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const TracedChunk& c = chunks[i];
        TolmBudVideoBurstTraceRecord* r = find(t, c.frame_id, c.stream);
        if (r == nullptr) continue;
        r->carrier = carrier;
        if (c.sent_us == 0) {
            if (std::find(partial, partial + npartial, r) == partial + npartial) {
                partial[npartial++] = r;
                ++r->partial_bursts;
            }
            touch(t, r);
            continue;
        }
        if (std::find(counted, counted + ncounted, r) == counted + ncounted) {
            counted[ncounted++] = r;
            ++r->bursts;
        }
        if (r->packets_sent == 0) {
            r->first_sequence = c.sequence;
            r->first_sent_us = c.sent_us;
        } else if (c.sent_us > r->last_sent_us) {
            r->largest_gap_us = std::max(r->largest_gap_us, c.sent_us - r->last_sent_us);
        }
        ++r->packets_sent;
        r->last_sequence = c.sequence;
        r->last_sent_us = c.sent_us;
        r->wire_bytes += c.wire;
        touch(t, r);
    }
}

void trace_deferred(TolmBudSession* s, uint32_t frame_id, uint8_t stream) {
    TolmBudBurstTrace* t = active_trace(s);
    if (t == nullptr) return;
    TolmBudVideoBurstTraceRecord* r = find(t, frame_id, stream);
    if (r == nullptr) return;
    ++r->deferred_bursts;
    touch(t, r);
}

}  // namespace tolm::bud

using namespace tolm::bud;

extern "C" {

uint32_t tolm_bud_video_burst_pacer_rate_kbps(const TolmBudVideoBurstState* burst,
                                              uint32_t wire_rate_kbps, uint64_t pending_bytes,
                                              uint64_t deadline_us, uint64_t now_us) {
    if (burst == nullptr || burst->measured_us == 0 ||
        (now_us >= burst->measured_us && now_us - burst->measured_us > kMeasurementLifeUs) ||
        (burst->delivery_kbps[0] == 0 && burst->delivery_kbps[1] == 0)) {
        return 0;
    }
    const uint64_t budget =
        std::min(std::min(deadline_us, uint64_t{1000000}) * 3 / 4, kBurstBudgetMaxUs);
    if (budget <= 999) return 0;
    const uint64_t needed =
        std::min(std::min(pending_bytes, ~uint64_t{0} / 8000) * 8000 / budget, kMax32);
    const uint64_t delivered = std::max(burst->delivery_kbps[0], burst->delivery_kbps[1]);
    const uint64_t floor = std::max<uint64_t>(wire_rate_kbps, delivered) * 5 / 4;
    return static_cast<uint32_t>(
        std::min(std::max({needed, floor, uint64_t{kMinBurstKbps}}), kMax32));
}

int tolm_bud_session_video_burst_trace_begin(TolmBudSession* s,
                                             const TolmBudVideoBurstDescription* description,
                                             TolmBudTraceWordFn epoch, TolmBudTraceWordFn clock,
                                             void* user) {
    if (s == nullptr || description == nullptr || epoch == nullptr) return -6;
    std::unique_lock<std::mutex> lock(s->state_mu, std::try_to_lock);
    if (!lock.owns_lock()) {
        ++s->burst_trace_missed;
        return -4;
    }
    if (s->burst_trace == nullptr) {
        s->burst_trace = std::make_shared<TolmBudBurstTrace>();
        clear_trace(s->burst_trace.get());
    }
    TolmBudBurstTrace* t = s->burst_trace.get();
    t->epoch_fn = epoch;
    t->clock_fn = clock;
    t->user = user;
    if (!refresh(t)) return -6;
    if (find(t, description->frame_id, description->stream) != nullptr) return 0;
    const uint32_t slot = t->next;
    if (t->used[slot] && t->records[slot].change > t->snapshot_change) ++t->missed;
    t->records[slot] = TolmBudVideoBurstTraceRecord{};
    t->records[slot].description = *description;
    t->used[slot] = true;
    t->next = (slot + 1) % TolmBudBurstTrace::kRecords;
    touch(t, &t->records[slot]);
    return 0;
}

int tolm_bud_session_video_burst_trace_finish(TolmBudSession* s, uint32_t frame_id, uint8_t stream,
                                              uint64_t first_send_us, uint64_t finish_us,
                                              int32_t finish_value) {
    if (s == nullptr) return -1;
    std::unique_lock<std::mutex> lock(s->state_mu, std::try_to_lock);
    if (!lock.owns_lock()) {
        ++s->burst_trace_missed;
        return -4;
    }
    TolmBudBurstTrace* t = s->burst_trace.get();
    if (t == nullptr) return -6;
    refresh(t);
    TolmBudVideoBurstTraceRecord* r = find(t, frame_id, stream);
    if (r == nullptr || (first_send_us != 0 && r->first_send_us != first_send_us)) return -6;
    r->finished = 1;
    r->finish_us = finish_us;
    r->finish_value = finish_value;
    touch(t, r);
    return 0;
}

uint32_t tolm_bud_session_video_burst_trace_snapshot(TolmBudSession* s,
                                                     TolmBudVideoBurstTraceRecord* out,
                                                     uint32_t capacity, uint64_t epoch,
                                                     uint64_t* missed) {
    if (missed != nullptr) *missed = 0;
    if (s == nullptr || out == nullptr || capacity == 0) return 0;
    std::unique_lock<std::mutex> lock(s->state_mu, std::try_to_lock);
    if (!lock.owns_lock()) {
        ++s->burst_trace_missed;
        return 0;
    }
    TolmBudBurstTrace* t = s->burst_trace.get();
    if (t == nullptr) return 0;
    refresh(t);
    if (t->epoch != epoch) {
        clear_trace(t);
        return 0;
    }
    if (missed != nullptr) *missed = t->missed + s->burst_trace_missed.load();
    // Newest change first.
    const TolmBudVideoBurstTraceRecord* changed[TolmBudBurstTrace::kRecords];
    uint32_t n = 0;
    for (uint32_t i = 0; i < TolmBudBurstTrace::kRecords; ++i) {
        if (t->used[i] && t->records[i].change > t->snapshot_change) changed[n++] = &t->records[i];
    }
    std::sort(changed, changed + n,
              [](const auto* a, const auto* b) { return a->change > b->change; });
    n = std::min(n, capacity);
    for (uint32_t i = 0; i < n; ++i) out[i] = *changed[i];
    t->snapshot_change = t->change;
    return n;
}

}  // extern "C"
