#include "transport/packet/reliability.h"

#include <algorithm>
#include <new>
#include <vector>

#include "transport/codec/bytes.h"
#include "transport/packet/packet_policy.h"

using namespace tolm::codec;

namespace {

constexpr std::uint32_t kDefaultMaxPayload = 1215;
constexpr std::uint64_t kMaxDatagram = 1229;
constexpr std::uint32_t kMaxAckPairs = 600;  // keeps an acknowledgement inside one datagram

bool newer(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(a - b) > 0;
}

struct SendSlot {
    bool occupied = false;
    std::uint32_t seq = 0;
    std::vector<std::uint8_t> data;
    std::uint64_t first_send = 0;
    std::uint64_t last_send = 0;
    std::uint32_t transmissions = 0;
    bool retransmitted = false;
    bool fast = false;
    bool pending = false;
    int reason = 0;
    std::uint64_t request_time = 0;
    bool requested = false;
};

struct RecvSlot {
    bool occupied = false;
    std::uint32_t seq = 0;
    TolmBudHeader header{};
    std::vector<std::uint8_t> payload;
};

struct Estimator {
    bool started = false;
    std::uint64_t srtt = 0;
    std::uint64_t rttvar = 0;

    std::uint64_t update(std::uint64_t sample) {
        if (!started) {
            started = true;
            srtt = sample;
            rttvar = sample / 2;
        } else {
            const std::uint64_t diff = srtt > sample ? srtt - sample : sample - srtt;
            rttvar = rttvar - rttvar / 4 + diff / 4;
            srtt = srtt + sample / 8 - srtt / 8;
        }
        return srtt + 4 * rttvar;
    }
};

}  // namespace

struct TolmBudReliability {
    TolmBudReliabilityConfig config{};
    std::uint8_t flags = 0;
    bool fragments_allowed = false;
    std::vector<SendSlot> send;
    std::vector<RecvSlot> recv;
    std::uint32_t send_base = 0;
    std::uint32_t last_sent = 0;
    std::uint32_t in_flight = 0;
    // Duplicate-ack tracking.
    bool dup_started = false;
    std::uint32_t dup_cumulative = 0;
    std::uint32_t dup_highest = 0;
    std::uint32_t dup_count = 0;
    Estimator rtt;
    Estimator bulk_rtt;
    std::uint64_t timeout = 0;
    std::uint64_t last_rtt_sample = 0;
    std::uint64_t last_ack_received = 0;
    bool ack_received = false;
    std::uint32_t delivered = 0;
    std::uint32_t since_ack = 0;
    std::uint64_t last_ack_sent = 0;
    std::uint64_t newest_arrival = 0;
    bool ack_owed = false;
    std::int64_t held_slot = -1;  // receive slot whose payload the caller holds
    TolmBudFragmentReassembly reassembly{};
    bool message_finished = false;
    TolmBudReliabilityStats stats{};

    std::uint64_t now(const TolmBudHeader* h = nullptr) const {
        return config.clock != nullptr ? config.clock(config.user, h) : 0;
    }
    std::size_t slot_of(std::uint32_t seq) const { return (seq - 1u) % send.size(); }
    SendSlot* send_slot(std::uint32_t seq) {
        SendSlot& s = send[slot_of(seq)];
        return s.occupied && s.seq == seq ? &s : nullptr;
    }
    bool is_bulk() const { return config.packet_type == TOLM_BUD_PACKET_BULK; }
};

namespace {

int call_send(TolmBudReliability* r, const std::vector<std::uint8_t>& d, int reason) {
    if (r->config.send == nullptr) return -1;
    return r->config.send(r->config.user, d.data(), d.size(), reason);
}

void count_transmission(TolmBudReliability* r, SendSlot& s) {
    ++s.transmissions;
    ++r->stats.transmissions;
    r->stats.bytes_sent += s.data.size();
}

// Asks the owner to transmit a slot (deferred mode).
bool request(TolmBudReliability* r, SendSlot& s, int reason, std::uint64_t now) {
    if (s.pending) return true;
    s.pending = true;
    s.reason = reason;
    s.request_time = now;
    s.requested = true;
    if (call_send(r, s.data, reason) != 0) {
        s.pending = false;
        return false;
    }
    return true;
}

void retransmit(TolmBudReliability* r, SendSlot& s, int reason, std::uint64_t now) {
    if (r->config.deferred) {
        if (s.transmissions == 0 || s.pending ||
            (s.requested && now - s.request_time < r->config.min_timeout_us)) {
            return;
        }
        request(r, s, reason, now);
        return;
    }
    s.last_send = now;
    s.retransmitted = true;
    if (reason == TOLM_BUD_SEND_FAST) s.fast = true;
    count_transmission(r, s);
    ++r->stats.retransmissions;
    if (reason == TOLM_BUD_SEND_FAST) {
        ++r->stats.fast_retransmissions;
    } else {
        ++r->stats.timeout_retransmissions;
        if (reason == TOLM_BUD_SEND_TAIL_PROBE) ++r->stats.probe_retransmissions;
    }
    call_send(r, s.data, reason);
}

void take_sample(TolmBudReliability* r, std::uint64_t raw, std::uint32_t ack_delay,
                 std::uint64_t now) {
    const auto& c = r->config;
    const std::uint64_t sample = ack_delay < raw ? raw - ack_delay : 1;
    std::uint64_t rto = r->rtt.update(sample);
    rto = std::clamp<std::uint64_t>(rto, c.min_timeout_us, c.max_timeout_us);
    if (r->is_bulk()) {
        rto = std::min<std::uint64_t>(rto + c.ack_delay_us, c.max_timeout_us);
        const std::uint64_t second =
            r->bulk_rtt.update(std::min<std::uint64_t>(raw, c.max_timeout_us));
        if (second > rto) rto = std::min<std::uint64_t>(second, c.max_timeout_us);
    }
    r->timeout = rto;
    r->last_rtt_sample = now;
}

void release(TolmBudReliability* r, std::uint32_t seq, std::uint32_t ack_delay, std::uint64_t now,
             std::uint32_t* highest_released) {
    SendSlot* s = r->send_slot(seq);
    if (s == nullptr) return;
    if (s->transmissions == 1 && !s->retransmitted) {
        const std::uint64_t raw = now > s->first_send ? now - s->first_send : 1;
        take_sample(r, raw, ack_delay, now);
    }
    *s = SendSlot{};
    --r->in_flight;
    if (highest_released != nullptr && newer(seq, *highest_released)) *highest_released = seq;
}

void advance_base(TolmBudReliability* r) {
    while (newer(r->last_sent, r->send_base) && r->send_slot(r->send_base + 1) == nullptr) {
        ++r->send_base;
    }
}

int enqueue(TolmBudReliability* r, const std::uint8_t* payload, std::uint64_t len,
            const TolmBudHeader& header, std::uint64_t now) {
    const std::uint32_t seq = header.sequence;
    SendSlot& s = r->send[r->slot_of(seq)];
    if (r->in_flight >= r->send.size() || s.occupied) return -4;
    std::vector<std::uint8_t> data;
    try {
        data.resize(TOLM_BUD_HEADER_FRAGMENT + len);
    } catch (const std::bad_alloc&) {
        return -2;
    }
    std::uint64_t total = 0;
    const int rc =
        tolm_bud_packet_encode(&header, 0, payload, len, data.data(), data.size(), &total);
    if (rc != 0) return rc;
    data.resize(total);
    s = SendSlot{};
    s.occupied = true;
    s.seq = seq;
    s.data = std::move(data);
    r->last_sent = seq;
    ++r->in_flight;
    ++r->stats.enqueued;
    if (r->config.deferred) {
        request(r, s, TOLM_BUD_SEND_FIRST_OR_TIMEOUT, now);
    } else {
        s.first_send = now;
        s.last_send = now;
        count_transmission(r, s);
        call_send(r, s.data, TOLM_BUD_SEND_FIRST_OR_TIMEOUT);
    }
    return 0;
}

// Writes runs of buffered and gaps of missing sequences after the cumulative one.
std::vector<std::uint8_t> ack_pairs(const TolmBudReliability* r) {
    std::vector<std::uint8_t> pairs;
    const std::uint32_t cum = r->delivered;
    const std::uint32_t span = static_cast<std::uint32_t>(r->recv.size()) - 1;
    auto buffered = [&](std::uint32_t seq) {
        const RecvSlot& s = r->recv[(seq - 1u) % r->recv.size()];
        return s.occupied && s.seq == seq;
    };
    std::uint32_t newest = 0;
    for (std::uint32_t i = 1; i <= span; ++i) {
        if (buffered(cum + i)) newest = i;
    }
    std::uint32_t i = 1;
    while (i <= newest && pairs.size() / 2 < kMaxAckPairs) {
        std::uint32_t run = 0;
        while (i <= newest && run < 255 && buffered(cum + i)) ++run, ++i;
        std::uint32_t gap = 0;
        while (i <= newest && gap < 255 && !buffered(cum + i)) ++gap, ++i;
        pairs.push_back(static_cast<std::uint8_t>(run));
        pairs.push_back(static_cast<std::uint8_t>(gap));
    }
    return pairs;
}

void send_ack(TolmBudReliability* r, std::uint64_t now) {
    const std::vector<std::uint8_t> pairs = ack_pairs(r);
    std::vector<std::uint8_t> payload(12 + pairs.size());
    payload[0] = r->config.packet_type;
    payload[1] = 1;
    put_u32be(&payload[2], r->delivered);
    const std::uint64_t delay = now > r->newest_arrival ? now - r->newest_arrival : 0;
    put_u32be(&payload[6], delay > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(delay));
    put_u16be(&payload[10], static_cast<std::uint16_t>(pairs.size() / 2));
    std::copy(pairs.begin(), pairs.end(), payload.begin() + 12);
    TolmBudHeader h{};
    h.type = TOLM_BUD_PACKET_ACK;
    h.sequence = static_cast<std::uint32_t>(r->stats.acks_sent + 1);
    std::vector<std::uint8_t> datagram(TOLM_BUD_HEADER_BASE + payload.size());
    std::uint64_t total = 0;
    if (tolm_bud_packet_encode(&h, 0, payload.data(), payload.size(), datagram.data(),
                               datagram.size(), &total) != 0) {
        return;
    }
    call_send(r, datagram, TOLM_BUD_SEND_FIRST_OR_TIMEOUT);
    ++r->stats.acks_sent;
    r->last_ack_sent = now;
    r->since_ack = 0;
}

// The sequences an acknowledgement names beyond its cumulative one.
struct ParsedAck {
    std::uint32_t cumulative = 0;
    std::uint32_t delay = 0;
    std::vector<std::uint32_t> selective;
};

int parse_ack(const std::uint8_t* p, std::uint64_t len, ParsedAck* out) {
    out->cumulative = get_u32be(p + 2);
    std::uint32_t next = out->cumulative + 1;
    if (p[1] == 1) {
        if (len < 12) return -1;
        out->delay = get_u32be(p + 6);
        const std::uint32_t count = get_u16be(p + 10);
        if (len < 12 + 2ull * count) return -3;
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint8_t run = p[12 + 2 * i];
            const std::uint8_t gap = p[13 + 2 * i];
            if (run == 0 && gap == 0) return -1;
            for (std::uint32_t k = 0; k < run; ++k) out->selective.push_back(next++);
            next += gap;
        }
        return 0;
    }
    if (p[1] != 0) return -1;
    const std::uint32_t bits = get_u16be(p + 6);
    if (len < 8 + (bits + 7ull) / 8) return -3;
    for (std::uint32_t b = 0; b < bits; ++b) {
        if (p[8 + b / 8] & (0x80 >> (b % 8))) out->selective.push_back(next + b);
    }
    return 0;
}

bool bad_config(const TolmBudReliabilityConfig& c) {
    TolmBudPacketTypePolicy policy;
    return tolm_bud_packet_type_policy(c.packet_type, &policy) != 0 || !policy.reliable_allowed ||
           c.window_slots <= 1 || c.window_slots > TOLM_BUD_RELIABILITY_MAX_SLOTS ||
           c.initial_timeout_us == 0 || c.min_timeout_us == 0 ||
           c.max_timeout_us < c.min_timeout_us || c.dup_ack_threshold == 0;
}

}  // namespace

int tolm_bud_reliability_create(const TolmBudReliabilityConfig* config, TolmBudReliability** out) {
    if (out != nullptr) *out = nullptr;
    if (config == nullptr || out == nullptr || bad_config(*config)) return -1;
    auto* r = new (std::nothrow) TolmBudReliability();
    if (r == nullptr) return -2;
    try {
        r->send.resize(config->window_slots);
        r->recv.resize(config->window_slots);
    } catch (const std::bad_alloc&) {
        delete r;
        return -2;
    }
    r->config = *config;
    if (r->config.max_payload < 1 || r->config.max_payload > 1214) {
        r->config.max_payload = kDefaultMaxPayload;
    }
    TolmBudPacketTypePolicy policy;
    tolm_bud_packet_type_policy(config->packet_type, &policy);
    r->fragments_allowed = policy.fragmentation_allowed;
    tolm_bud_packet_default_flags(config->packet_type, TOLM_BUD_FLAG_RELIABLE, &r->flags);
    r->timeout = config->initial_timeout_us;
    tolm_bud_fragment_reassembly_init(&r->reassembly);
    *out = r;
    return 0;
}

void tolm_bud_reliability_destroy(TolmBudReliability* r) {
    if (r == nullptr) return;
    tolm_bud_fragment_reassembly_destroy(&r->reassembly);
    delete r;
}

int tolm_bud_reliability_send(TolmBudReliability* r, const std::uint8_t* payload, std::uint64_t len,
                              std::uint32_t* first_sequence) {
    if (r == nullptr || (payload == nullptr && len > 0)) return -1;
    const std::uint64_t now = r->now();
    const std::uint32_t first = r->last_sent + 1;
    if (len <= r->config.max_payload) {
        TolmBudHeader h{};
        h.type = r->config.packet_type;
        h.flags = r->flags;
        h.sequence = first;
        const int rc = enqueue(r, payload, len, h, now);
        if (rc == 0 && first_sequence != nullptr) *first_sequence = first;
        return rc;
    }
    if (!r->fragments_allowed) return -1;
    TolmBudFragmentPlan plan;
    if (tolm_bud_fragment_plan(len, r->config.max_payload + 30ull, first, &plan) != 0) return -1;
    if (r->send.size() - r->in_flight < plan.fragment_count) return -4;
    for (std::uint32_t i = 0; i < plan.fragment_count; ++i) {
        TolmBudHeader h;
        std::uint64_t off = 0, slice = 0;
        int rc = tolm_bud_fragment_header_for_slice(&plan, i, r->config.packet_type, r->flags,
                                                    first + i, &h, &off, &slice);
        if (rc == 0) rc = enqueue(r, payload + off, slice, h, now);
        if (rc != 0) return rc;
    }
    if (first_sequence != nullptr) *first_sequence = first;
    return 0;
}

int tolm_bud_reliability_mark_sent(TolmBudReliability* r, std::uint32_t sequence,
                                   std::uint64_t now) {
    if (r == nullptr) return -1;
    if (!r->config.deferred) return -6;
    SendSlot* s = r->send_slot(sequence);
    if (s == nullptr || !s->pending || now < s->request_time) return -1;
    if (s->transmissions == 0) {
        s->first_send = now;
    } else {
        s->retransmitted = true;
        ++r->stats.retransmissions;
        if (s->reason == TOLM_BUD_SEND_FAST) {
            s->fast = true;
            ++r->stats.fast_retransmissions;
        } else {
            ++r->stats.timeout_retransmissions;
            if (s->reason == TOLM_BUD_SEND_TAIL_PROBE) ++r->stats.probe_retransmissions;
        }
    }
    s->pending = false;
    s->last_send = now;
    count_transmission(r, *s);
    return 0;
}

int tolm_bud_reliability_on_ack(TolmBudReliability* r, const std::uint8_t* payload,
                                std::uint64_t len) {
    if (r == nullptr || payload == nullptr || len < 8) return -1;
    if (payload[0] != r->config.packet_type) return 0;
    const std::uint64_t now = r->now();
    ParsedAck ack;
    const int rc = parse_ack(payload, len, &ack);
    if (rc != 0) return rc;
    if (r->config.deferred) {
        if (newer(ack.cumulative, r->last_sent)) return -1;
        for (std::uint32_t seq : ack.selective) {
            if (newer(seq, r->last_sent)) return -1;
            const SendSlot* s = r->send_slot(seq);
            if (s != nullptr && s->transmissions == 0) return -1;
        }
        for (std::uint32_t seq = r->send_base + 1; !newer(seq, ack.cumulative); ++seq) {
            const SendSlot* s = r->send_slot(seq);
            if (s != nullptr && s->transmissions == 0) return -1;
        }
    }
    ++r->stats.acks_received;
    r->last_ack_received = now;
    r->ack_received = true;
    for (auto& s : r->send) s.fast = false;
    std::uint32_t highest = 0;
    if (newer(ack.cumulative, r->send_base)) {
        const std::uint32_t upto =
            newer(ack.cumulative, r->last_sent) ? r->last_sent : ack.cumulative;
        for (std::uint32_t seq = r->send_base + 1; !newer(seq, upto); ++seq) {
            release(r, seq, ack.delay, now, nullptr);
        }
        r->send_base = upto;
    }
    std::uint32_t highest_selective = 0;
    bool any_selective = false;
    for (std::uint32_t seq : ack.selective) {
        if (newer(seq, r->last_sent)) break;
        release(r, seq, ack.delay, now, &highest);
        if (!any_selective || newer(seq, highest_selective)) highest_selective = seq;
        any_selective = true;
    }
    advance_base(r);

    if (!r->dup_started) {
        r->dup_started = true;
        r->dup_cumulative = ack.cumulative;
        r->dup_highest = highest_selective;
        r->dup_count = 0;
    } else if (ack.cumulative == r->dup_cumulative) {
        ++r->dup_count;
        ++r->stats.duplicate_acks;
        if (any_selective && newer(highest_selective, r->dup_highest)) {
            r->dup_highest = highest_selective;
        }
    } else {
        r->dup_cumulative = ack.cumulative;
        r->dup_highest = highest_selective;
        r->dup_count = 0;
    }
    if (r->dup_count >= r->config.dup_ack_threshold && newer(r->dup_highest, r->dup_cumulative)) {
        for (std::uint32_t seq = r->dup_cumulative + 1; newer(r->dup_highest, seq); ++seq) {
            SendSlot* s = r->send_slot(seq);
            if (s != nullptr && !s->fast) retransmit(r, *s, TOLM_BUD_SEND_FAST, now);
        }
        r->dup_count = 0;
    }
    return 0;
}

int tolm_bud_reliability_on_packet(TolmBudReliability* r, const TolmBudHeader* h,
                                   const std::uint8_t* payload, std::uint64_t len) {
    if (r == nullptr || h == nullptr || h->type != r->config.packet_type || h->sequence == 0 ||
        (payload == nullptr && len > 0) || len > kMaxDatagram) {
        return -1;
    }
    // A fragmented message can never span more slots than the window has.
    if ((h->flags & TOLM_BUD_FLAG_FRAGMENT) && h->fragment_count > r->recv.size()) return -1;
    const std::uint64_t now = r->now(h);
    ++r->stats.packets_received;
    r->ack_owed = true;
    r->newest_arrival = now;
    const std::uint32_t seq = h->sequence;
    if (newer(seq, r->delivered)) {
        if (seq - r->delivered >= r->recv.size()) return 0;
        RecvSlot& s = r->recv[(seq - 1u) % r->recv.size()];
        if (!s.occupied) {
            try {
                s.payload.assign(payload, payload + len);
            } catch (const std::bad_alloc&) {
                return -2;
            }
            s.occupied = true;
            s.seq = seq;
            s.header = *h;
            ++r->since_ack;
            if (r->since_ack >= r->config.ack_every) send_ack(r, now);
            return 0;
        }
        if (s.seq != seq) return -4;
    }
    ++r->stats.duplicate_packets;
    ++r->since_ack;
    return 0;
}

int tolm_bud_reliability_pop(TolmBudReliability* r, const std::uint8_t** payload,
                             std::uint64_t* len) {
    if (r == nullptr || payload == nullptr || len == nullptr) return -1;
    if (r->message_finished) {
        tolm_bud_fragment_reassembly_reset(&r->reassembly);
        r->message_finished = false;
    }
    if (r->held_slot >= 0) {
        r->recv[r->held_slot] = RecvSlot{};
        r->held_slot = -1;
    }
    for (;;) {
        const std::uint32_t seq = r->delivered + 1;
        const std::size_t index = (seq - 1u) % r->recv.size();
        RecvSlot& s = r->recv[index];
        if (!s.occupied || s.seq != seq) return -6;
        if (!(s.header.flags & TOLM_BUD_FLAG_FRAGMENT)) {
            r->held_slot = static_cast<std::int64_t>(index);
            r->delivered = seq;
            ++r->stats.packets_delivered;
            r->stats.bytes_delivered += s.payload.size();
            *payload = s.payload.data();
            *len = s.payload.size();
            return 0;
        }
        const int rc = tolm_bud_fragment_reassembly_add(&r->reassembly, &s.header, s.payload.data(),
                                                        s.payload.size());
        r->delivered = seq;
        s = RecvSlot{};
        if (rc != 0) {
            // A broken message is dropped whole so the stream behind it still flows.
            tolm_bud_fragment_reassembly_reset(&r->reassembly);
            return rc;
        }
        if (tolm_bud_fragment_reassembly_complete(&r->reassembly)) {
            tolm_bud_fragment_reassembly_payload(&r->reassembly, payload, len);
            r->message_finished = true;
            ++r->stats.packets_delivered;
            r->stats.bytes_delivered += *len;
            return 0;
        }
    }
}

int tolm_bud_reliability_has_pending_receive(const TolmBudReliability* r) {
    if (r == nullptr) return 0;
    const std::uint32_t seq = r->delivered + 1;
    const RecvSlot& s = r->recv[(seq - 1u) % r->recv.size()];
    return s.occupied && s.seq == seq ? 1 : 0;
}

namespace {

// One pass over the due events; acts only when `act`. Returns the smallest wait.
std::uint64_t run_tick(TolmBudReliability* r, std::uint64_t now, bool act) {
    const auto& c = r->config;
    std::uint64_t wait = 0;
    auto shorten = [&](std::uint64_t w) {
        if (w == 0) w = 1;
        if (wait == 0 || w < wait) wait = w;
    };
    for (std::uint32_t seq = r->send_base + 1; !newer(seq, r->last_sent); ++seq) {
        SendSlot* s = r->send_slot(seq);
        if (s == nullptr) continue;
        if (c.deferred) {
            if (s->pending) continue;
            if (s->requested && now - s->request_time < c.min_timeout_us) {
                shorten(c.min_timeout_us - (now - s->request_time));
                continue;
            }
            if (s->transmissions == 0) {
                if (!act) {
                    shorten(1);
                } else if (!request(r, *s, TOLM_BUD_SEND_FIRST_OR_TIMEOUT, now)) {
                    shorten(c.min_timeout_us);
                }
                continue;
            }
        }
        const std::uint64_t age = now - s->last_send;
        if (age >= r->timeout) {
            if (act) {
                retransmit(r, *s, TOLM_BUD_SEND_FIRST_OR_TIMEOUT, now);
            } else {
                shorten(1);
            }
        } else {
            shorten(r->timeout - age);
        }
    }
    if (c.tail_probe_interval_us != 0 && r->ack_received && r->in_flight > 0) {
        const std::uint64_t since = now - r->last_ack_received;
        if (since >= c.tail_probe_interval_us) {
            if (act) {
                SendSlot* s = r->send_slot(r->send_base + 1);
                if (s != nullptr && (!c.deferred || (s->transmissions > 0 && !s->pending))) {
                    retransmit(r, *s, TOLM_BUD_SEND_TAIL_PROBE, now);
                }
                r->last_ack_received = now;
            } else {
                shorten(1);
            }
        } else {
            shorten(c.tail_probe_interval_us - since);
        }
    }
    if (r->ack_owed) {
        const std::uint64_t since = now - r->last_ack_sent;
        const bool due = r->since_ack >= c.ack_every || since >= c.ack_delay_us;
        if (due) {
            if (act) {
                send_ack(r, now);
                shorten(c.ack_delay_us);
            } else {
                shorten(1);
            }
        } else {
            shorten(c.ack_delay_us - since);
        }
    }
    return wait;
}

}  // namespace

int tolm_bud_reliability_tick(TolmBudReliability* r, std::uint64_t* next_wait_us) {
    if (r == nullptr) return -1;
    const std::uint64_t wait = run_tick(r, r->now(), true);
    if (next_wait_us != nullptr) *next_wait_us = wait;
    return 0;
}

std::uint64_t tolm_bud_reliability_next_tick_micros(const TolmBudReliability* r) {
    if (r == nullptr) return 0;
    // Without acting the pass only reads; the cast lets one routine serve both.
    return run_tick(const_cast<TolmBudReliability*>(r), r->now(), false);
}

int tolm_bud_reliability_stats(const TolmBudReliability* r, TolmBudReliabilityStats* out) {
    if (r == nullptr || out == nullptr) return -1;
    *out = r->stats;
    out->srtt_us = r->rtt.srtt;
    out->rttvar_us = r->rtt.rttvar;
    out->timeout_us = r->timeout;
    out->in_flight = r->in_flight;
    out->send_base = r->send_base;
    out->last_sent = r->last_sent;
    out->delivered = r->delivered;
    return 0;
}

int tolm_bud_reliability_window_state(const TolmBudReliability* r,
                                      TolmBudReliabilityWindowState* w) {
    if (r == nullptr || w == nullptr) return -1;
    *w = TolmBudReliabilityWindowState{};
    const std::uint32_t slots = static_cast<std::uint32_t>(r->send.size());
    w->slots = slots;
    w->in_flight = r->in_flight;
    w->free_send_slots = slots > r->in_flight ? slots - r->in_flight : 0;
    for (std::uint32_t i = 1; i < slots; ++i) {
        const std::uint32_t seq = r->delivered + i;
        const RecvSlot& s = r->recv[(seq - 1u) % slots];
        if (s.occupied && s.seq == seq) ++w->receive_buffered;
    }
    w->free_receive_slots = slots > w->receive_buffered ? slots - w->receive_buffered : 0;
    auto percent = [&](std::uint32_t used) -> std::uint32_t {
        if (slots == 0 || used >= slots) return 100;
        return static_cast<std::uint32_t>((std::uint64_t{used} * 100 + slots - 1) / slots);
    };
    w->send_use_percent = percent(r->in_flight);
    w->receive_use_percent = percent(w->receive_buffered);
    w->send_high = w->send_use_percent > 86;
    w->receive_high = w->receive_use_percent > 86;
    const std::uint32_t eighth = std::max<std::uint32_t>(slots / 8, 1);
    const std::uint32_t quarter = std::max<std::uint32_t>(slots / 4, 1);
    w->send_pressure = w->send_high || w->free_send_slots <= eighth;
    w->receive_pressure = w->free_receive_slots <= quarter || w->receive_high;
    return 0;
}

std::uint64_t tolm_bud_reliability_last_rtt_sample_micros(const TolmBudReliability* r) {
    return r != nullptr ? r->last_rtt_sample : 0;
}
