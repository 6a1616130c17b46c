#include "transport/congestion/video_congestion.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>

namespace {

constexpr std::uint32_t kRecords = 4096;
constexpr std::uint32_t kMaxSpan = 4000;
constexpr std::uint32_t kNone = 0xFFFFFFFFu;
constexpr double kInitialRtt = 100000.0;

bool before(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(a - b) < 0;
}
bool after(std::uint32_t a, std::uint32_t b) {
    return before(b, a);
}

struct Record {
    std::uint64_t sent;
    std::uint64_t last_send;
    std::uint32_t sequence;
    std::uint32_t admission_rtt;
    std::uint32_t prev, next;
    bool in_use, acked, retransmitted, pending, gap_marked;
};

}  // namespace

struct TolmBudVideoCongestion {
    Record records[kRecords];
    std::uint32_t head, tail;
    std::uint32_t highest, lowest;
    std::uint32_t gap_highest;
    bool gap_known;
    bool active, time_set, acked_any, sent_any;
    std::uint64_t last_event, last_send, last_ack;
    std::uint64_t window_start, window_bytes;
    bool window_started;
    std::uint32_t increase_counter, decrease_hold;
    std::uint64_t bytes_sent, packets_sent, packets_acked, packets_lost, decreases, increases;
    // Kept by reset from here on (the round-trip time is set again).
    double rtt;
    double rate, ceiling;
    std::uint32_t minimum, maximum;
    std::uint32_t k;
    int mode;
};

namespace {

using C = TolmBudVideoCongestion;

void clear_state(C* c) {
    std::memset(static_cast<void*>(c), 0, offsetof(C, rtt));
    c->head = c->tail = kNone;
    for (auto& r : c->records) r.prev = r.next = kNone;
    c->rtt = kInitialRtt;
    c->k = 1;
}

Record* find(C* c, std::uint32_t seq) {
    Record& r = c->records[seq % kRecords];
    return r.in_use && r.sequence == seq ? &r : nullptr;
}

void unlink_record(C* c, std::uint32_t idx) {
    Record& r = c->records[idx];
    if (r.prev != kNone)
        c->records[r.prev].next = r.next;
    else
        c->head = r.next;
    if (r.next != kNone)
        c->records[r.next].prev = r.prev;
    else
        c->tail = r.prev;
    r.prev = r.next = kNone;
}

void remove_record(C* c, std::uint32_t idx) {
    Record& r = c->records[idx];
    if (!r.in_use) return;
    unlink_record(c, idx);
    if (!r.acked) ++c->packets_lost;
    r.in_use = false;
}

void retire(C* c, std::uint32_t s) {
    // Only forward: an older point would widen the tracked span backwards.
    if (c->active && !after(s, c->lowest)) return;
    while (c->head != kNone && before(c->records[c->head].sequence, s)) remove_record(c, c->head);
    c->lowest = s;
}

void retire_prefix(C* c) {
    while (!after(c->lowest, c->highest)) {
        Record* r = find(c, c->lowest);
        if (r == nullptr || !r->acked) break;
        remove_record(c, c->lowest % kRecords);
        ++c->lowest;
    }
}

bool event_ok(const C* c, std::uint64_t now) {
    return !c->time_set || now >= c->last_event;
}

void rtt_sample(C* c, double sample) {
    c->rtt = 0.9 * c->rtt + 0.1 * sample;
}

struct Counts {
    std::uint32_t outstanding = 0, late = 0;
};

Counts count_late(const C* c, std::uint64_t now) {
    const double f = c->mode == 1 ? 1.5 : 1.1;
    const double e = c->mode == 1 ? 50000.0 : 20000.0;
    Counts out;
    for (std::uint32_t i = c->head; i != kNone; i = c->records[i].next) {
        const Record& r = c->records[i];
        if (r.acked) continue;
        ++out.outstanding;
        const double age = static_cast<double>(now) - static_cast<double>(r.last_send);
        const bool late = r.pending || r.retransmitted || r.gap_marked || f * c->rtt + e < age ||
                          (r.admission_rtt != 0 && c->rtt > f * r.admission_rtt + e);
        if (late) ++out.late;
    }
    return out;
}

std::uint32_t span_of(const C* c) {
    return c->active ? c->highest - c->lowest + 1 : 0;
}

}  // namespace

TolmBudVideoCongestion* tolm_bud_video_congestion_create() {
    auto* c = new (std::nothrow) TolmBudVideoCongestion;
    if (c == nullptr) return nullptr;
    clear_state(c);
    c->rate = c->ceiling = 10000.0;
    c->minimum = 2000;
    c->maximum = 10000;
    c->mode = 0;
    return c;
}

void tolm_bud_video_congestion_destroy(TolmBudVideoCongestion* c) {
    delete c;
}

void tolm_bud_video_congestion_reset(TolmBudVideoCongestion* c) {
    if (c != nullptr) clear_state(c);
}

void tolm_bud_video_congestion_set_limits(TolmBudVideoCongestion* c, std::uint32_t minimum,
                                          std::uint32_t maximum, std::uint32_t initial) {
    if (c == nullptr) return;
    c->minimum = std::max<std::uint32_t>(minimum, 1);
    c->maximum = std::max(maximum, c->minimum);
    const double lo = c->minimum, hi = c->maximum;
    if (initial != 0) {
        c->increase_counter = 0;
        c->decrease_hold = 0;
        c->k = 1;
        c->window_started = false;
        c->window_start = c->window_bytes = 0;
        c->rate = c->ceiling = std::clamp(static_cast<double>(initial), lo, hi);
    } else {
        c->rate = std::clamp(c->rate, lo, hi);
        c->ceiling = std::clamp(c->ceiling, lo, hi);
    }
}

void tolm_bud_video_congestion_set_mode(TolmBudVideoCongestion* c, int mode) {
    if (c != nullptr) c->mode = mode == 1 ? 1 : 0;
}

int tolm_bud_video_congestion_on_admitted(TolmBudVideoCongestion* c, std::uint32_t seq,
                                          std::uint64_t now) {
    if (c == nullptr || (c->active && !after(seq, c->highest)) || !event_ok(c, now)) return 0;
    c->last_event = now;
    c->time_set = true;
    if (!c->active) c->lowest = seq;
    c->highest = seq;
    c->active = true;
    if (c->highest - c->lowest + 1 > kMaxSpan) retire(c, seq - (kMaxSpan - 1));
    const std::uint32_t idx = seq % kRecords;
    remove_record(c, idx);
    Record& r = c->records[idx];
    r = Record{now,   now,   seq,  static_cast<std::uint32_t>(std::lround(c->rtt)),
               kNone, kNone, true, false,
               false, true,  false};
    r.prev = c->tail;
    if (c->tail != kNone)
        c->records[c->tail].next = idx;
    else
        c->head = idx;
    c->tail = idx;
    return 1;
}

int tolm_bud_video_congestion_on_sent(TolmBudVideoCongestion* c, std::uint32_t seq,
                                      std::uint64_t bytes, std::uint64_t now) {
    if (c == nullptr || bytes == 0) return 0;
    Record* r = find(c, seq);
    if (r != nullptr) {
        if (!r->pending || !event_ok(c, now)) return 0;
    } else {
        if (!tolm_bud_video_congestion_on_admitted(c, seq, now)) return 0;
        r = find(c, seq);
    }
    r->pending = false;
    r->sent = r->last_send = now;
    c->sent_any = true;
    c->last_send = now;
    if (!c->window_started) {
        c->window_started = true;
        c->window_start = now;
        c->window_bytes = c->bytes_sent;
    }
    c->bytes_sent += bytes;
    ++c->packets_sent;
    return 1;
}

int tolm_bud_video_congestion_mark_retransmitted(TolmBudVideoCongestion* c, std::uint32_t seq) {
    Record* r = c != nullptr ? find(c, seq) : nullptr;
    if (r == nullptr || r->acked || r->pending) return 0;
    r->retransmitted = true;
    r->gap_marked = false;
    return 1;
}

int tolm_bud_video_congestion_mark_retransmitted_at(TolmBudVideoCongestion* c, std::uint32_t seq,
                                                    std::uint64_t now) {
    if (c == nullptr || !event_ok(c, now)) return 0;
    if (!tolm_bud_video_congestion_mark_retransmitted(c, seq)) return 0;
    find(c, seq)->last_send = now;
    return 1;
}

int tolm_bud_video_congestion_abandon(TolmBudVideoCongestion* c, std::uint32_t seq) {
    if (c == nullptr || find(c, seq) == nullptr) return 0;
    remove_record(c, seq % kRecords);
    return 1;
}

int tolm_bud_video_congestion_on_feedback(TolmBudVideoCongestion* c, std::uint32_t seq,
                                          std::uint64_t now) {
    Record* r = c != nullptr ? find(c, seq) : nullptr;
    if (r == nullptr || r->acked || r->pending || now < r->sent || !event_ok(c, now)) return 0;
    if (!r->retransmitted) {
        const std::uint64_t sample = now - r->sent;
        rtt_sample(c, sample == 0 ? 1.0 : static_cast<double>(sample));
    }
    r->acked = true;
    c->acked_any = true;
    c->last_ack = now;
    ++c->packets_acked;
    retire_prefix(c);
    return 1;
}

int tolm_bud_video_congestion_on_ack(TolmBudVideoCongestion* c, const TolmBudVideoAck* ack,
                                     std::uint64_t now) {
    if (c == nullptr || !c->active || tolm_bud_video_ack_validate(ack) != 0 ||
        after(ack->highest, c->highest) || after(ack->cumulative, c->highest + 1) ||
        !event_ok(c, now)) {
        return 0;
    }
    const Record* top = find(c, ack->highest);
    if (top == nullptr || top->pending || top->sent > now) return 0;
    for (std::uint32_t i = c->head; i != kNone; i = c->records[i].next) {
        const Record& r = c->records[i];
        if (r.pending && tolm_bud_video_ack_contains(ack, r.sequence)) return 0;
    }
    int acked = 0;
    for (std::uint32_t i = c->head; i != kNone; i = c->records[i].next) {
        Record& r = c->records[i];
        if (r.acked || r.pending || r.sent > now || !tolm_bud_video_ack_contains(ack, r.sequence)) {
            continue;
        }
        r.acked = true;
        ++acked;
        if (r.sequence == ack->highest && !r.retransmitted) {
            const std::uint64_t age = now - r.sent;
            rtt_sample(c, ack->delay_us >= age ? 0.1 : static_cast<double>(age - ack->delay_us));
        }
    }
    if (acked > 0) {
        c->last_ack = now;
        c->acked_any = true;
        c->packets_acked += acked;
    }
    if (static_cast<std::int32_t>(ack->highest - ack->cumulative) > 2 &&
        (!c->gap_known || after(ack->highest, c->gap_highest))) {
        c->gap_known = true;
        c->gap_highest = ack->highest;
        for (std::uint32_t i = c->head; i != kNone; i = c->records[i].next) {
            Record& r = c->records[i];
            if (!r.acked && !r.pending && !before(r.sequence, ack->cumulative) &&
                before(r.sequence, ack->highest)) {
                r.gap_marked = true;
            }
        }
    }
    retire(c, ack->floor);
    retire(c, ack->cumulative);
    retire_prefix(c);
    return acked;
}

void tolm_bud_video_congestion_retire_before(TolmBudVideoCongestion* c, std::uint32_t seq) {
    if (c == nullptr) return;
    retire(c, seq);
    retire_prefix(c);
}

void tolm_bud_video_congestion_update(TolmBudVideoCongestion* c, std::uint64_t now) {
    if (c == nullptr || !c->active || !event_ok(c, now)) return;
    c->last_event = now;
    c->time_set = true;
    const Counts n = count_late(c, now);
    const std::uint64_t span = span_of(c);
    const std::uint64_t threshold = c->mode == 1 ? 350 : 150;
    if (span > 100 && std::uint64_t{n.late} * 1000 > span * threshold) {
        const std::uint32_t was = c->decrease_hold;
        c->decrease_hold = (c->decrease_hold + 1) % 60;
        if (was == 0) {
            c->ceiling *= 0.7;
            c->rate = c->ceiling;
            c->increase_counter = 0;
            ++c->decreases;
        }
        return;
    }
    c->increase_counter = (c->increase_counter + 1) % 30;
    if (c->increase_counter != 0) return;
    double measured = 0;
    if (c->window_started && c->window_start < now) {
        measured = static_cast<double>(c->bytes_sent - c->window_bytes) * 7629.39453125 /
                   static_cast<double>(now - c->window_start);
    }
    c->ceiling = std::max(c->ceiling, measured);
    c->rate += 150.0 * std::min<std::uint32_t>(c->k, 5);
    if (c->k < 5) c->k += 2;
    c->decrease_hold = 0;
    c->window_started = true;
    c->window_start = now;
    c->window_bytes = c->bytes_sent;
    ++c->increases;
}

int tolm_bud_video_congestion_snapshot(const TolmBudVideoCongestion* c, std::uint64_t now,
                                       TolmBudVideoCongestionSnapshot* out) {
    if (c == nullptr || out == nullptr) return 0;
    std::memset(out, 0, sizeof(*out));
    const std::uint64_t t = std::max(now, c->last_event);
    const Counts n = count_late(c, t);
    const double window = std::clamp(4.0 * c->rtt, 1000000.0, 3000000.0);
    const bool in_order = now >= c->last_event;
    const bool fresh = in_order && c->acked_any && c->sent_any &&
                       static_cast<double>(t - c->last_ack) <= window &&
                       static_cast<double>(t - c->last_send) <= window;
    out->acked_any = c->acked_any;
    out->fresh = fresh;
    out->active = c->active && in_order;
    out->rate_kbps = static_cast<std::uint32_t>(
        std::lround(std::clamp(c->rate, double(c->minimum), double(c->maximum))));
    out->ceiling_kbps = static_cast<std::uint32_t>(std::lround(c->ceiling));
    out->rtt_us = static_cast<std::uint32_t>(std::lround(c->rtt));
    out->span = span_of(c);
    out->outstanding = n.outstanding;
    out->late = n.late;
    out->late_per_mille =
        out->span == 0 ? 0 : static_cast<std::uint32_t>(std::uint64_t{n.late} * 1000 / out->span);
    out->time_us = t;
    if (fresh) {
        const double a = window + static_cast<double>(c->last_ack) - static_cast<double>(t);
        const double b = window + static_cast<double>(c->last_send) - static_cast<double>(t);
        out->fresh_remaining_us = static_cast<std::uint64_t>(std::min(a, b));
    }
    out->last_ack_us = c->last_ack;
    out->packets_sent = c->packets_sent;
    out->packets_acked = c->packets_acked;
    out->packets_lost = c->packets_lost;
    out->decreases = c->decreases;
    out->increases = c->increases;
    return 1;
}

// ---- Wire pacer ----------------------------------------------------------------------

namespace {

constexpr std::int64_t kUnitsPerByte = 1000000;
constexpr std::int64_t kUnitsPerKbpsMicro = 125;
constexpr std::int64_t kMinCapacity = 2514000000;

void refill(TolmBudWirePacer* p, std::uint64_t now) {
    if (now <= p->last_us) return;
    const std::uint64_t elapsed = now - p->last_us;
    p->last_us = now;
    const std::int64_t per_us = std::int64_t{p->rate_kbps} * kUnitsPerKbpsMicro;
    if (per_us == 0 || p->tokens >= p->capacity) return;
    const std::uint64_t room = static_cast<std::uint64_t>(p->capacity - p->tokens);
    if (elapsed >= room / static_cast<std::uint64_t>(per_us) + 1) {
        p->tokens = p->capacity;
    } else {
        p->tokens = std::min(p->capacity, p->tokens + static_cast<std::int64_t>(elapsed) * per_us);
    }
}

}  // namespace

void tolm_bud_wire_pacer_reset(TolmBudWirePacer* p) {
    if (p != nullptr) *p = TolmBudWirePacer{};
}

int tolm_bud_wire_pacer_configure(TolmBudWirePacer* p, std::uint32_t rate_kbps, std::uint64_t now) {
    if (p == nullptr) return -1;
    // Ten milliseconds of sending, and at least 2,514 bytes.
    const std::int64_t capacity = std::max(std::int64_t{rate_kbps} * 1250000, kMinCapacity);
    if (!p->configured) {
        p->last_us = now;
        p->tokens = capacity;
        p->configured = 1;
    } else {
        refill(p, now);
        p->tokens = std::min(p->tokens, capacity);
    }
    p->capacity = capacity;
    p->rate_kbps = rate_kbps;
    return 0;
}

std::uint64_t tolm_bud_wire_pacer_delay(TolmBudWirePacer* p, std::uint64_t bytes,
                                        std::uint64_t now) {
    if (p == nullptr || !p->configured || bytes == 0 || p->rate_kbps == 0) return 0;
    refill(p, now);
    const std::int64_t need =
        bytes > static_cast<std::uint64_t>(p->capacity / kUnitsPerByte)
            ? p->capacity
            : std::min(static_cast<std::int64_t>(bytes) * kUnitsPerByte, p->capacity);
    if (p->tokens >= need && p->tokens >= 0) return 0;
    const std::int64_t per_us = std::int64_t{p->rate_kbps} * kUnitsPerKbpsMicro;
    const std::uint64_t debt = static_cast<std::uint64_t>(need - p->tokens);
    return (debt + per_us - 1) / per_us;
}

void tolm_bud_wire_pacer_charge(TolmBudWirePacer* p, std::uint64_t bytes, std::uint64_t now) {
    if (p == nullptr) return;
    refill(p, now);
    constexpr std::int64_t kFloor = INT64_MIN + 1;
    const std::uint64_t room =
        static_cast<std::uint64_t>(p->tokens) - static_cast<std::uint64_t>(kFloor);
    if (bytes >= room / kUnitsPerByte) {
        p->tokens = kFloor;
    } else {
        p->tokens = std::max(kFloor, p->tokens - static_cast<std::int64_t>(bytes) * kUnitsPerByte);
    }
}
