#include "transport/packet/packet_feedback.h"

#include <algorithm>
#include <cstring>

#include "transport/codec/bytes.h"
#include "transport/codec/lanes/lane_policy.h"

using namespace tolm::codec;

namespace {

constexpr std::uint16_t kKnownFlags = 0x1F;
constexpr std::uint32_t kAckMetadataSize = 52;

template <typename T>
int cleared_fail(T* out) {
    if (out != nullptr) std::memset(out, 0, sizeof(*out));
    return -1;
}

bool valid_cadence(const TolmBudFeedbackCadenceConfig& c) {
    auto in_batch = [](std::uint32_t v) { return v >= 1 && v <= 32; };
    return in_batch(c.calm_batch) && in_batch(c.troubled_batch) && in_batch(c.pressure_batch) &&
           in_batch(c.input_limit) && in_batch(c.audio_limit) && in_batch(c.reliable_limit) &&
           in_batch(c.transport_limit) && c.jitter_threshold_us != 0 && c.aux_threshold != 0 &&
           c.pressure_threshold >= 1 && c.pressure_threshold <= 100 && c.max_arrival_span_us != 0;
}

std::uint32_t score_of(const TolmBudFeedbackSummary& s) {
    std::uint64_t score = 25ull * std::min<std::uint32_t>(s.total_missing, 10) +
                          12ull * (s.duplicates + s.reordered) +
                          20ull * (std::min<std::uint32_t>(s.largest_gap, 5) + s.stale_dropped);
    score += s.largest_jitter_us > 40000 ? 20 : s.largest_jitter_us / 2000;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(score, 100));
}

bool valid_lane(std::uint8_t lane) {
    TolmBudLanePolicy policy;
    return lane >= 1 && lane <= 5 && tolm_bud_policy_for_lane(lane, 0, &policy) == 0;
}

}  // namespace

int tolm_bud_sequence_is_newer(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(a - b) > 0 ? 1 : 0;
}
int tolm_bud_sequence_is_older(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(b - a) > 0 ? 1 : 0;
}

int tolm_bud_packet_feedback_entry_validate(const TolmBudFeedbackEntry* e) {
    if (e == nullptr || e->channel >= TOLM_BUD_CHANNEL_COUNT || e->sequence_space > 8 ||
        e->flags > kKnownFlags) {
        return -1;
    }
    const bool received = e->flags & TOLM_BUD_FEEDBACK_RECEIVED;
    if (!received && (e->flags & (TOLM_BUD_FEEDBACK_DUPLICATE | TOLM_BUD_FEEDBACK_REORDERED |
                                  TOLM_BUD_FEEDBACK_AUX))) {
        return -1;
    }
    if ((e->flags & TOLM_BUD_FEEDBACK_STALE) && e->channel > TOLM_BUD_CHANNEL_INPUT_REALTIME) {
        return -1;
    }
    if (!received && e->arrival_us != 0) return -1;
    if (!(e->flags & TOLM_BUD_FEEDBACK_AUX) && e->aux != 0) return -1;
    return 0;
}

std::uint64_t tolm_bud_packet_feedback_encoded_size(std::uint32_t count) {
    return count <= TOLM_BUD_FEEDBACK_MAX_ENTRIES ? 4 + 32ull * count : 0;
}

int tolm_bud_packet_feedback_encode(const TolmBudFeedbackEntry* entries, std::uint32_t count,
                                    std::uint8_t* out, std::uint64_t capacity, std::uint64_t* len) {
    if (out == nullptr || count > TOLM_BUD_FEEDBACK_MAX_ENTRIES ||
        (entries == nullptr && count > 0)) {
        return -1;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        if (tolm_bud_packet_feedback_entry_validate(&entries[i]) != 0) return -1;
    }
    const std::uint64_t size = tolm_bud_packet_feedback_encoded_size(count);
    if (capacity < size) return -3;
    put_u16be(out, static_cast<std::uint16_t>(count));
    out[2] = out[3] = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const TolmBudFeedbackEntry& e = entries[i];
        std::uint8_t* p = out + 4 + 32 * i;
        p[0] = e.channel;
        p[1] = e.sequence_space;
        put_u16be(p + 2, e.flags);
        put_u32be(p + 4, e.sequence);
        put_u64be(p + 8, e.timestamp_us);
        put_u64be(p + 16, e.arrival_us);
        put_u32be(p + 24, e.jitter_us);
        put_u32be(p + 28, e.aux);
    }
    if (len != nullptr) *len = size;
    return 0;
}

int tolm_bud_packet_feedback_decode(const std::uint8_t* bytes, std::uint64_t len,
                                    TolmBudFeedbackEntry* entries, std::uint32_t capacity,
                                    std::uint32_t* count) {
    if (count != nullptr) *count = 0;
    if (bytes == nullptr || entries == nullptr || count == nullptr) return -1;
    if (len < 4) return -3;
    const std::uint32_t n = get_u16be(bytes);
    if (n > TOLM_BUD_FEEDBACK_MAX_ENTRIES || bytes[2] != 0 || bytes[3] != 0) return -1;
    if (n > capacity || len < 4 + 32ull * n) return -3;
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint8_t* p = bytes + 4 + 32 * i;
        TolmBudFeedbackEntry e{p[0],
                               p[1],
                               get_u16be(p + 2),
                               get_u32be(p + 4),
                               get_u64be(p + 8),
                               get_u64be(p + 16),
                               get_u32be(p + 24),
                               get_u32be(p + 28)};
        if (tolm_bud_packet_feedback_entry_validate(&e) != 0) return -1;
        entries[i] = e;
    }
    *count = n;
    return 0;
}

int tolm_bud_packet_feedback_batch_clear(TolmBudFeedbackBatch* b) {
    if (b == nullptr) return -1;
    std::memset(b, 0, sizeof(*b));
    return 0;
}

int tolm_bud_packet_feedback_batch_append(TolmBudFeedbackBatch* b, const TolmBudFeedbackEntry* e) {
    if (b == nullptr || tolm_bud_packet_feedback_entry_validate(e) != 0) return -1;
    if (b->count >= TOLM_BUD_FEEDBACK_MAX_ENTRIES) return -3;
    b->entries[b->count++] = *e;
    return 0;
}

int tolm_bud_packet_feedback_batch_encode(const TolmBudFeedbackBatch* b, std::uint8_t* out,
                                          std::uint64_t capacity, std::uint64_t* len) {
    if (b == nullptr) return -1;
    return tolm_bud_packet_feedback_encode(b->entries, b->count, out, capacity, len);
}

int tolm_bud_packet_feedback_batch_decode(const std::uint8_t* bytes, std::uint64_t len,
                                          TolmBudFeedbackBatch* b) {
    if (b == nullptr) return -1;
    TolmBudFeedbackBatch fresh{};
    std::uint32_t n = 0;
    const int rc = tolm_bud_packet_feedback_decode(bytes, len, fresh.entries,
                                                   TOLM_BUD_FEEDBACK_MAX_ENTRIES, &n);
    if (rc != 0) return rc;
    fresh.count = static_cast<std::uint16_t>(n);
    *b = fresh;
    return 0;
}

int tolm_bud_packet_feedback_summarize(const TolmBudFeedbackEntry* entries, std::uint32_t count,
                                       TolmBudFeedbackSummary* s) {
    if (s == nullptr || (entries == nullptr && count > 0) ||
        count > TOLM_BUD_FEEDBACK_MAX_ENTRIES) {
        return cleared_fail(s);
    }
    std::memset(s, 0, sizeof(*s));
    for (std::uint32_t i = 0; i < count; ++i) {
        const TolmBudFeedbackEntry& e = entries[i];
        if (tolm_bud_packet_feedback_entry_validate(&e) != 0) return cleared_fail(s);
        ++s->entries;
        s->received += (e.flags & TOLM_BUD_FEEDBACK_RECEIVED) ? 1 : 0;
        s->duplicates += (e.flags & TOLM_BUD_FEEDBACK_DUPLICATE) ? 1 : 0;
        s->reordered += (e.flags & TOLM_BUD_FEEDBACK_REORDERED) ? 1 : 0;
        s->aux_marked += (e.flags & TOLM_BUD_FEEDBACK_AUX) ? 1 : 0;
        s->stale_dropped += (e.flags & TOLM_BUD_FEEDBACK_STALE) ? 1 : 0;
        s->largest_jitter_us = std::max(s->largest_jitter_us, e.jitter_us);
        s->largest_aux = std::max(s->largest_aux, e.aux);
        if (i > 0) {
            const TolmBudFeedbackEntry& prev = entries[i - 1];
            if (prev.channel == e.channel && prev.sequence_space == e.sequence_space) {
                const auto diff = static_cast<std::int32_t>(e.sequence - prev.sequence);
                if (diff > 1) {
                    const auto gap = static_cast<std::uint32_t>(diff - 1);
                    s->total_missing += gap;
                    s->largest_gap = std::max(s->largest_gap, gap);
                }
            }
        }
    }
    return 0;
}

int tolm_bud_packet_feedback_pressure_from_score(std::uint32_t score, TolmBudCongestionState* st) {
    if (st == nullptr) return -1;
    st->score = std::min<std::uint32_t>(score, 100);
    st->congested = st->score > 24;
    st->severe = st->score > 59;
    return 0;
}

int tolm_bud_packet_feedback_pressure(const TolmBudFeedbackSummary* s, TolmBudCongestionState* st) {
    if (s == nullptr) return cleared_fail(st);
    return tolm_bud_packet_feedback_pressure_from_score(score_of(*s), st);
}

int tolm_bud_packet_feedback_batch_analyze(const TolmBudFeedbackBatch* b,
                                           TolmBudFeedbackAnalysis* out) {
    if (b == nullptr || out == nullptr) return cleared_fail(out);
    std::memset(out, 0, sizeof(*out));
    if (tolm_bud_packet_feedback_summarize(b->entries, b->count, &out->summary) != 0) {
        return cleared_fail(out);
    }
    tolm_bud_packet_feedback_pressure(&out->summary, &out->pressure);
    if (b->count > 0) out->last = b->entries[b->count - 1];
    for (std::uint32_t i = 0; i < b->count; ++i) {
        const std::uint16_t f = b->entries[i].flags;
        out->aux_flagged += (f & TOLM_BUD_FEEDBACK_AUX) ? 1 : 0;
        out->duplicate_flagged += (f & TOLM_BUD_FEEDBACK_DUPLICATE) ? 1 : 0;
        out->reordered_flagged += (f & TOLM_BUD_FEEDBACK_REORDERED) ? 1 : 0;
    }
    return 0;
}

int tolm_bud_packet_feedback_bitrate_recommendation(
    const TolmBudCongestionState* st, std::uint32_t current, std::uint32_t new_loss_events,
    std::uint32_t /*reserved*/, std::uint32_t calm_streak, std::uint32_t fallback,
    TolmBudBitrateRecommendation* r) {
    if (st == nullptr || r == nullptr) return cleared_fail(r);
    std::memset(r, 0, sizeof(*r));
    r->state = *st;
    r->current_kbps = current;
    r->new_loss_events = new_loss_events;
    r->calm_streak = calm_streak;
    r->fallback_kbps = fallback;
    auto percent = [&](std::uint64_t p) {
        return static_cast<std::uint32_t>(std::max<std::uint64_t>(current * p / 100, 3000));
    };
    if (current == 0) {
        r->recommended_kbps = fallback;
        r->hold = fallback == 0;
    } else if (st->severe || new_loss_events > 1) {
        r->recommended_kbps = percent(65);
        r->decrease = 1;
    } else if (!st->congested && new_loss_events == 0) {
        if (calm_streak < 3 || st->score > 5) {
            r->recommended_kbps = fallback;
            r->hold = 1;
        } else {
            const std::uint64_t up = std::max<std::uint64_t>(std::uint64_t{current} * 105 / 100,
                                                             std::uint64_t{current} + 500);
            r->recommended_kbps =
                static_cast<std::uint32_t>(std::min<std::uint64_t>(up, UINT32_MAX));
            r->increase = 1;
        }
    } else {
        r->recommended_kbps = percent(80);
        r->decrease = 1;
    }
    return 0;
}

TolmBudFeedbackCadenceConfig tolm_bud_packet_feedback_default_cadence_config() {
    return {8, 4, 1, 4, 2, 2, 2, 12500, 10000, 25, 10000};
}

int tolm_bud_packet_feedback_flush_decision_ex(const TolmBudFeedbackEntry* entries,
                                               std::uint32_t count,
                                               const TolmBudFeedbackCadenceConfig* c,
                                               TolmBudFeedbackFlushDecision* d) {
    if (c == nullptr || d == nullptr || !valid_cadence(*c)) return cleared_fail(d);
    std::memset(d, 0, sizeof(*d));
    TolmBudFeedbackSummary s;
    if (tolm_bud_packet_feedback_summarize(entries, count, &s) != 0) return cleared_fail(d);
    const std::uint32_t score = score_of(s);
    const bool calm = score < c->pressure_threshold;
    const bool troubled = s.total_missing || s.duplicates || s.reordered || s.stale_dropped ||
                          s.largest_jitter_us >= c->jitter_threshold_us ||
                          s.largest_aux >= c->aux_threshold;
    std::uint32_t threshold = !calm      ? c->pressure_batch
                              : troubled ? c->troubled_batch
                                         : c->calm_batch;
    std::uint64_t oldest = 0, newest = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const TolmBudFeedbackEntry& e = entries[i];
        switch (e.channel) {
            case TOLM_BUD_CHANNEL_AUDIO:
                threshold = std::min(threshold, c->audio_limit);
                break;
            case TOLM_BUD_CHANNEL_INPUT_REALTIME:
                threshold = std::min(threshold, c->input_limit);
                break;
            case TOLM_BUD_CHANNEL_INPUT_RELIABLE:
            case TOLM_BUD_CHANNEL_CONTROL:
                threshold = std::min(threshold, c->reliable_limit);
                break;
            case TOLM_BUD_CHANNEL_TRANSPORT:
                threshold = std::min(threshold, c->transport_limit);
                break;
            default:
                break;
        }
        if (e.flags & TOLM_BUD_FEEDBACK_AUX) d->has_aux = 1;
        if (e.arrival_us != 0) {
            if (oldest == 0 || e.arrival_us < oldest) oldest = e.arrival_us;
            newest = std::max(newest, e.arrival_us);
        }
    }
    d->threshold = threshold;
    d->score = score;
    d->arrival_span_us = oldest != 0 ? newest - oldest : 0;
    d->not_calm = !calm;
    d->batch_full = count >= TOLM_BUD_FEEDBACK_MAX_ENTRIES;
    d->count_reached = count >= threshold;
    d->span_reached = d->arrival_span_us >= c->max_arrival_span_us;
    d->flush = d->has_aux || d->not_calm || d->batch_full || d->count_reached || d->span_reached;
    return 0;
}

int tolm_bud_packet_feedback_flush_decision(const TolmBudFeedbackEntry* entries,
                                            std::uint32_t count, TolmBudFeedbackFlushDecision* d) {
    const TolmBudFeedbackCadenceConfig c = tolm_bud_packet_feedback_default_cadence_config();
    return tolm_bud_packet_feedback_flush_decision_ex(entries, count, &c, d);
}

int tolm_bud_packet_feedback_batch_flush_decision_ex(const TolmBudFeedbackBatch* b,
                                                     const TolmBudFeedbackCadenceConfig* c,
                                                     TolmBudFeedbackFlushDecision* d) {
    if (b == nullptr) return cleared_fail(d);
    return tolm_bud_packet_feedback_flush_decision_ex(b->entries, b->count, c, d);
}

int tolm_bud_packet_feedback_batch_flush_decision(const TolmBudFeedbackBatch* b,
                                                  TolmBudFeedbackFlushDecision* d) {
    const TolmBudFeedbackCadenceConfig c = tolm_bud_packet_feedback_default_cadence_config();
    return tolm_bud_packet_feedback_batch_flush_decision_ex(b, &c, d);
}

int tolm_bud_packet_feedback_from_routing(const TolmBudRoutingHint* h, std::uint16_t flags,
                                          std::uint64_t arrival_us, std::uint32_t jitter_us,
                                          std::uint32_t aux, TolmBudFeedbackEntry* e) {
    if (h == nullptr || e == nullptr) return cleared_fail(e);
    *e = TolmBudFeedbackEntry{h->channel, h->sequence_space, flags, h->sequence, h->timestamp, 0, 0,
                              0};
    if (flags & TOLM_BUD_FEEDBACK_RECEIVED) {
        if (arrival_us == 0) return cleared_fail(e);
        e->arrival_us = arrival_us;
        e->jitter_us = jitter_us;
    }
    if (flags & TOLM_BUD_FEEDBACK_AUX) {
        if (aux == 0) return cleared_fail(e);
        e->aux = aux;
    }
    return tolm_bud_packet_feedback_entry_validate(e) == 0 ? 0 : cleared_fail(e);
}

int tolm_bud_packet_order_observe(TolmBudOrderState* st, const TolmBudRoutingHint* h,
                                  TolmBudOrderObservation* o) {
    if (st == nullptr || h == nullptr || o == nullptr || h->sequence_space >= 9) {
        return cleared_fail(o);
    }
    std::memset(o, 0, sizeof(*o));
    o->channel = h->channel;
    o->sequence_space = h->sequence_space;
    o->sequence = h->sequence;
    o->timestamp_us = h->timestamp;
    if (!st->started) {
        st->started = 1;
        st->highest = h->sequence;
        o->new_highest = 1;
    } else if (h->sequence == st->highest) {
        o->duplicate = 1;
    } else if (tolm_bud_sequence_is_newer(h->sequence, st->highest)) {
        o->gap = h->sequence - st->highest - 1;
        o->new_highest = 1;
        st->highest = h->sequence;
    } else {
        o->reordered = 1;
    }
    return 0;
}

int tolm_bud_packet_feedback_from_order_observation(const TolmBudOrderObservation* o,
                                                    std::uint64_t arrival_us,
                                                    std::uint32_t jitter_us,
                                                    TolmBudFeedbackEntry* e) {
    if (o == nullptr || e == nullptr || arrival_us == 0) return cleared_fail(e);
    std::uint16_t flags = TOLM_BUD_FEEDBACK_RECEIVED;
    if (o->duplicate) flags |= TOLM_BUD_FEEDBACK_DUPLICATE;
    if (o->reordered) flags |= TOLM_BUD_FEEDBACK_REORDERED;
    *e = TolmBudFeedbackEntry{o->channel,      o->sequence_space, flags,     o->sequence,
                              o->timestamp_us, arrival_us,        jitter_us, 0};
    return tolm_bud_packet_feedback_entry_validate(e) == 0 ? 0 : cleared_fail(e);
}

int tolm_bud_packet_feedback_from_stale_drop(const TolmBudRoutingHint* h, TolmBudFeedbackEntry* e) {
    if (h == nullptr || e == nullptr || h->channel > TOLM_BUD_CHANNEL_INPUT_REALTIME) {
        return cleared_fail(e);
    }
    *e = TolmBudFeedbackEntry{
        h->channel, h->sequence_space, TOLM_BUD_FEEDBACK_STALE, h->sequence, h->timestamp, 0, 0, 0};
    return tolm_bud_packet_feedback_entry_validate(e) == 0 ? 0 : cleared_fail(e);
}

int tolm_bud_packet_feedback_from_receive_path_order_observation(
    const TolmBudReceivePathDecision* path, TolmBudOrderState* state, std::uint64_t arrival_us,
    std::uint32_t jitter_us, TolmBudFeedbackEntry* e) {
    if (path == nullptr) return cleared_fail(e);
    TolmBudOrderObservation o;
    if (tolm_bud_packet_order_observe(state, &path->hint, &o) != 0) return cleared_fail(e);
    return tolm_bud_packet_feedback_from_order_observation(&o, arrival_us, jitter_us, e);
}

int tolm_bud_packet_feedback_from_receive_path_stale_drop(const TolmBudReceivePathDecision* path,
                                                          TolmBudFeedbackEntry* e) {
    if (path == nullptr || !path->receive.stale_drop) return cleared_fail(e);
    return tolm_bud_packet_feedback_from_stale_drop(&path->hint, e);
}

namespace {

void put_u64le(std::uint8_t* p, std::uint64_t v) {
    put_u32le(p, static_cast<std::uint32_t>(v));
    put_u32le(p + 4, static_cast<std::uint32_t>(v >> 32));
}
std::uint64_t get_u64le(const std::uint8_t* p) {
    return get_u32le(p) | (std::uint64_t{get_u32le(p + 4)} << 32);
}

}  // namespace

int tolm_bud_ack_metadata_encode(const TolmBudAckMetadata* m, std::uint8_t* out,
                                 std::uint64_t capacity, std::uint64_t* len) {
    if (len != nullptr) *len = kAckMetadataSize;
    if (m == nullptr || out == nullptr || !valid_lane(m->lane)) return -1;
    if (capacity < kAckMetadataSize) return -3;
    std::memcpy(out, "TPCA", 4);
    out[4] = 1;
    out[5] = static_cast<std::uint8_t>((m->valid ? 1 : 0) | (m->duplicate ? 2 : 0) |
                                       (m->reordered ? 4 : 0));
    out[6] = m->lane;
    out[7] = 0;
    put_u32le(out + 8, m->last_sequence);
    put_u32le(out + 12, m->highest_sequence);
    put_u32le(out + 16, m->recent_missing);
    put_u64le(out + 20, m->received);
    put_u64le(out + 28, m->lost);
    put_u64le(out + 36, m->duplicates);
    put_u64le(out + 44, m->reordered_packets);
    return 0;
}

int tolm_bud_ack_metadata_decode(const std::uint8_t* b, std::uint64_t len, TolmBudAckMetadata* m) {
    if (b == nullptr || m == nullptr || len != kAckMetadataSize || std::memcmp(b, "TPCA", 4) != 0 ||
        b[4] != 1 || !valid_lane(b[6])) {
        return cleared_fail(m);
    }
    m->valid = b[5] & 1;
    m->duplicate = (b[5] >> 1) & 1;
    m->reordered = (b[5] >> 2) & 1;
    m->lane = b[6];
    m->last_sequence = get_u32le(b + 8);
    m->highest_sequence = get_u32le(b + 12);
    m->recent_missing = get_u32le(b + 16);
    m->received = get_u64le(b + 20);
    m->lost = get_u64le(b + 28);
    m->duplicates = get_u64le(b + 36);
    m->reordered_packets = get_u64le(b + 44);
    return 0;
}

namespace {

constexpr std::uint32_t kCompactHeader = 60;

std::uint32_t set_bits(const TolmBudCompactFeedback& r) {
    std::uint32_t n = 0;
    for (std::uint32_t i = 0; i < r.bitmap_len; ++i) n += __builtin_popcount(r.bitmap[i]);
    return n;
}

bool bit_set(const TolmBudCompactFeedback& r, std::uint32_t seq) {
    const std::uint32_t i = seq - r.base;
    return i < 8u * r.bitmap_len && ((r.bitmap[i / 8] >> (i % 8)) & 1);
}

}  // namespace

int bud_compact_feedback_validate(const TolmBudCompactFeedback* r) {
    if (r == nullptr) return -1;
    const TolmBudFeedbackSummary& s = r->summary;
    const TolmBudFeedbackEntry& last = r->last;
    if (r->bitmap_len > 32 || s.entries < 1 || s.entries > 32 || s.received > s.entries ||
        s.duplicates > s.received || s.reordered > s.received || s.aux_marked > s.received ||
        s.stale_dropped > s.entries || (s.largest_aux != 0 && s.aux_marked == 0) ||
        s.total_missing < s.largest_gap) {
        return -1;
    }
    if (last.channel != 0 || last.sequence_space != 0 ||
        tolm_bud_packet_feedback_entry_validate(&last) != 0 ||
        last.jitter_us > s.largest_jitter_us || last.aux > s.largest_aux) {
        return -1;
    }
    const std::uint16_t f = last.flags;
    if (((f & TOLM_BUD_FEEDBACK_RECEIVED) && s.received == 0) ||
        ((f & TOLM_BUD_FEEDBACK_DUPLICATE) && s.duplicates == 0) ||
        ((f & TOLM_BUD_FEEDBACK_REORDERED) && s.reordered == 0) ||
        ((f & TOLM_BUD_FEEDBACK_AUX) && s.aux_marked == 0) ||
        ((f & TOLM_BUD_FEEDBACK_STALE) && s.stale_dropped == 0)) {
        return -1;
    }
    const std::uint32_t bits = set_bits(*r);
    if (bits > s.received || (s.received != 0 && bits == 0)) return -1;
    if (bits == 0) return r->bitmap_len == 0 && r->base == 0 ? 0 : -1;
    if (!(r->bitmap[0] & 1) || r->bitmap[r->bitmap_len - 1] == 0) return -1;
    if ((f & TOLM_BUD_FEEDBACK_RECEIVED) && !bit_set(*r, last.sequence)) return -1;
    return 0;
}

int tolm_bud_packet_feedback_compact_encode(const TolmBudFeedbackBatch* b, std::uint8_t* out,
                                            std::uint64_t capacity, std::uint64_t* len) {
    if (b == nullptr || out == nullptr || b->count < 1 || b->count > 32) return -1;
    TolmBudCompactFeedback r{};
    if (tolm_bud_packet_feedback_summarize(b->entries, b->count, &r.summary) != 0) return -1;
    bool any = false;
    for (std::uint32_t i = 0; i < b->count; ++i) {
        const TolmBudFeedbackEntry& e = b->entries[i];
        if (e.channel != 0 || e.sequence_space != 0) return -1;
        if (!(e.flags & TOLM_BUD_FEEDBACK_RECEIVED)) continue;
        if (!any || tolm_bud_sequence_is_older(e.sequence, r.base)) r.base = e.sequence;
        any = true;
    }
    for (std::uint32_t i = 0; i < b->count && any; ++i) {
        const TolmBudFeedbackEntry& e = b->entries[i];
        if (!(e.flags & TOLM_BUD_FEEDBACK_RECEIVED)) continue;
        const std::uint32_t bit = e.sequence - r.base;
        if (bit > 255) return -1;
        r.bitmap[bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
        r.bitmap_len = std::max<std::uint8_t>(r.bitmap_len, static_cast<std::uint8_t>(bit / 8 + 1));
    }
    r.last = b->entries[b->count - 1];
    if (bud_compact_feedback_validate(&r) != 0) return -1;
    const std::uint64_t size = kCompactHeader + r.bitmap_len;
    if (capacity < size) return -3;
    const TolmBudFeedbackSummary& s = r.summary;
    out[0] = out[1] = 0xFF;
    out[2] = 1;
    out[3] = r.bitmap_len;
    put_u32be(out + 4, r.base);
    out[8] = static_cast<std::uint8_t>(s.entries);
    out[9] = static_cast<std::uint8_t>(s.received);
    out[10] = static_cast<std::uint8_t>(s.duplicates);
    out[11] = static_cast<std::uint8_t>(s.reordered);
    out[12] = static_cast<std::uint8_t>(s.aux_marked);
    out[13] = static_cast<std::uint8_t>(s.stale_dropped);
    put_u16be(out + 14, r.last.flags);
    put_u32be(out + 16, r.last.sequence);
    put_u64be(out + 20, r.last.timestamp_us);
    put_u64be(out + 28, r.last.arrival_us);
    put_u32be(out + 36, s.largest_jitter_us);
    put_u32be(out + 40, s.largest_aux);
    put_u32be(out + 44, s.total_missing);
    put_u32be(out + 48, s.largest_gap);
    put_u32be(out + 52, r.last.jitter_us);
    put_u32be(out + 56, r.last.aux);
    std::memcpy(out + kCompactHeader, r.bitmap, r.bitmap_len);
    if (len != nullptr) *len = size;
    return 0;
}

int tolm_bud_packet_feedback_compact_decode(const std::uint8_t* b, std::uint64_t len,
                                            TolmBudCompactFeedback* r) {
    if (b == nullptr || r == nullptr) return -1;
    if (len < kCompactHeader) return -3;
    if (b[0] != 0xFF || b[1] != 0xFF || b[2] != 1 || b[3] > 32) return -1;
    if (len < kCompactHeader + b[3]) return -3;
    if (len > kCompactHeader + b[3]) return -1;
    TolmBudCompactFeedback d{};
    d.bitmap_len = b[3];
    d.base = get_u32be(b + 4);
    d.summary.entries = b[8];
    d.summary.received = b[9];
    d.summary.duplicates = b[10];
    d.summary.reordered = b[11];
    d.summary.aux_marked = b[12];
    d.summary.stale_dropped = b[13];
    d.last.flags = get_u16be(b + 14);
    d.last.sequence = get_u32be(b + 16);
    d.last.timestamp_us = get_u64be(b + 20);
    d.last.arrival_us = get_u64be(b + 28);
    d.summary.largest_jitter_us = get_u32be(b + 36);
    d.summary.largest_aux = get_u32be(b + 40);
    d.summary.total_missing = get_u32be(b + 44);
    d.summary.largest_gap = get_u32be(b + 48);
    d.last.jitter_us = get_u32be(b + 52);
    d.last.aux = get_u32be(b + 56);
    std::memcpy(d.bitmap, b + kCompactHeader, d.bitmap_len);
    if (bud_compact_feedback_validate(&d) != 0) return -1;
    tolm_bud_packet_feedback_pressure(&d.summary, &d.pressure);
    *r = d;
    return 0;
}

int tolm_bud_packet_feedback_compact_receipts(const TolmBudCompactFeedback* r,
                                              std::uint32_t* sequences, std::uint32_t capacity,
                                              std::uint32_t* count) {
    if (count != nullptr) *count = 0;
    if (r == nullptr || count == nullptr || bud_compact_feedback_validate(r) != 0) return -1;
    std::uint32_t n = 0;
    for (std::uint32_t i = 0; i < 8u * r->bitmap_len; ++i) {
        if (!((r->bitmap[i / 8] >> (i % 8)) & 1)) continue;
        if (sequences == nullptr || n >= capacity) return -3;
        sequences[n++] = r->base + i;
    }
    *count = n;
    return 0;
}
