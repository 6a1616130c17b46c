#include "transport/packet/packet_engine.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "transport/codec/control/control_frame.h"
#include "transport/codec/lanes/lane_policy.h"
#include "transport/codec/lanes/media_deadline.h"
#include "transport/codec/wire.h"

namespace {

constexpr std::uint32_t kHeader = TOLM_BUD_ENGINE_HEADER_SIZE;
constexpr std::uint32_t kDefaultDatagram = 1500;
constexpr std::uint32_t kRingSize = 64;
constexpr std::uint8_t kMagic[4] = {'T', 'P', 'C', 'Q'};

struct ReliableSlot {
    bool occupied = false;
    bool acknowledged = false;
    std::uint32_t lane = 0;
    std::vector<std::uint8_t> frame;
    TolmBudLanePolicy policy{};
    std::uint32_t reliable_sequence = 0;
    std::uint32_t packet_sequence = 0;
    std::uint32_t transmissions = 0;  // resends after the first send
    std::uint64_t first_send_us = 0;
    std::uint64_t last_send_us = 0;
};

struct OrderedSlot {
    bool occupied = false;
    std::uint32_t lane = 0;
    std::uint8_t address[TOLM_BUD_ENGINE_ADDRESS_MAX]{};
    std::uint32_t address_len = 0;
    TolmBudLanePolicy policy{};
    std::uint32_t reliable_sequence = 0;
    std::uint32_t packet_sequence = 0;
    std::vector<std::uint8_t> payload;
};

// How one payload is treated after the lane policy and its overrides.
struct PayloadPolicy {
    TolmBudLanePolicy lane{};
    bool ordered = false;
    bool droppable = false;
    bool unpaced = false;
    std::uint64_t deadline_us = 0;  // relative budget; 0 = none
};

// One received datagram, before delivery.
struct Incoming {
    std::uint32_t lane = 0;
    std::uint32_t packet_sequence = 0;
    std::uint32_t reliable_sequence = 0;
    PayloadPolicy policy;
    const std::uint8_t* payload = nullptr;
    std::uint64_t len = 0;
    std::uint8_t address[TOLM_BUD_ENGINE_ADDRESS_MAX]{};
    std::uint32_t address_len = 0;
};

std::uint32_t get_u32le(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

void put_u32le(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

bool seq_older(std::uint32_t a, std::uint32_t b) {
    return tolm_bud_sequence_is_older(a, b) != 0;
}

std::uint32_t clamp32(std::uint64_t v) {
    return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
}

int failure_result(int rc) {
    return rc < 0 ? rc : -5;
}

}  // namespace

struct TolmBudPacketEngine {
    TolmBudPacketEngineConfig config{};
    std::vector<ReliableSlot> reliable;
    std::vector<OrderedSlot> ordered;
    std::vector<std::uint8_t> rx;
    std::uint32_t delivered[kRingSize]{};
    std::uint32_t delivered_next = 0;
    TolmBudPacketEngineStats stats{};
    TolmBudAckMetadata ack{};
    bool ack_started = false;
    std::uint64_t clock_us = 0;
    std::uint64_t bucket_clock = 0;
    std::uint64_t bucket_mark = 0;
    std::uint64_t tokens = 0;
    std::uint32_t packet_sequence = 0;
    std::uint32_t reliable_sequence = 0;
    bool jumped = false;
    std::uint32_t next_expected = 1;
};

namespace {

using Engine = TolmBudPacketEngine;

bool in_delivered_ring(const Engine* e, std::uint32_t s) {
    if (s == 0) return false;
    return std::find(std::begin(e->delivered), std::end(e->delivered), s) != std::end(e->delivered);
}

// A control-lane payload that is an acknowledgement record, or a control message whose type
// needs no ordered delivery, travels unordered, droppable and unpaced.
void apply_payload_policy_override(std::uint32_t lane, const std::uint8_t* payload,
                                   std::uint64_t len, PayloadPolicy* p) {
    if (lane != TOLM_BUD_LANE_CONTROL) return;
    bool loose = false;
    if (len == 52 && std::memcmp(payload, "TPCA", 4) == 0) {
        loose = true;
    } else {
        TolmControlMessage m;
        if (tolm_control_decode(payload, len, &m) == 0 ||
            tolm_control_decode_datagram(payload, len, &m) == 0) {
            loose = tolm_control_type_requires_ordered_reliable(m.type) == 0;
        }
    }
    if (loose) {
        p->ordered = false;
        p->droppable = true;
        p->unpaced = true;
    }
}

int lane_payload_policy(const Engine* e, std::uint32_t lane, PayloadPolicy* p) {
    if (tolm_bud_policy_for_lane(lane, e->config.lane_policy_variant, &p->lane) != 0) return -1;
    p->ordered = p->lane.ordered != 0;
    p->droppable = p->lane.droppable != 0;
    p->unpaced = p->lane.pacer_exempt != 0;
    p->deadline_us = p->lane.deadline_us;
    return 0;
}

void apply_metadata(const TolmBudPacketEngineMetadata* m, PayloadPolicy* p) {
    if (m == nullptr || !m->valid) return;
    if (m->media_signal >= 9 && m->media_signal <= 11) {
        p->ordered = false;
        p->droppable = true;
        p->unpaced = true;
    }
    if (m->deadline_us > m->timestamp_us) {
        const std::uint64_t budget = m->deadline_us - m->timestamp_us;
        const std::uint64_t limit = p->lane.deadline_us != 0 ? p->lane.deadline_us : 1ull << 32;
        if (budget < limit) {
            p->deadline_us = budget;
            p->droppable = true;
        }
    }
}

bool late_media_budget(const Engine* e) {
    const std::uint32_t budget = tolm_media_video_drop_budget_us(
        60, static_cast<int>(e->config.lane_policy_variant & TOLM_BUD_MODE_LOW_LATENCY),
        e->config.average_rtt_us);
    return budget < e->config.video_drop_threshold_us;
}

int apply_token_bucket_pacer(Engine* e, std::uint32_t lane, std::uint64_t len,
                             const PayloadPolicy& p) {
    const auto& c = e->config;
    if (c.pacing_rate_bytes_per_s == 0 || c.bucket_capacity_bytes == 0) return 0;
    if (lane == TOLM_BUD_LANE_INPUT || c.pacing_step_us == 0 || p.unpaced || p.ordered ||
        !p.droppable) {
        return 0;
    }
    e->bucket_clock += c.pacing_step_us;
    const unsigned __int128 grown = static_cast<unsigned __int128>(c.pacing_rate_bytes_per_s) *
                                    (e->bucket_clock - e->bucket_mark);
    if (grown > 999999) {
        const unsigned __int128 tokens = e->tokens + grown / 1000000;
        e->tokens = tokens > c.bucket_capacity_bytes ? c.bucket_capacity_bytes
                                                     : static_cast<std::uint64_t>(tokens);
        e->bucket_mark = e->bucket_clock;
        ++e->stats.pacing_refills;
    }
    const std::uint64_t need = len + kHeader;
    if (e->tokens < need) {
        if (p.droppable) ++e->stats.pacing_drops;
        return -4;
    }
    e->tokens -= need;
    ++e->stats.pacing_charged;
    return 0;
}

int apply_send_window_pressure(Engine* e, std::uint32_t lane, const PayloadPolicy& p) {
    const auto& c = e->config;
    if (c.send_window == 0 ||
        (e->stats.packets_sent < c.send_window && c.window_headroom_percent == 0)) {
        return 0;
    }
    TolmBudPathInput in{};
    in.stats_present = 1;
    in.rtt_us = c.average_rtt_us;
    in.baseline_a = c.send_window;
    in.current_a = clamp32(e->stats.packets_sent);
    in.baseline_b = std::uint64_t{c.send_window} * c.datagram_size *
                    (100 + std::uint64_t{c.window_headroom_percent}) / 100;
    in.current_b = e->stats.bytes_sent;
    in.packets_sent = e->stats.packets_sent;
    in.late_video = clamp32(e->stats.late_video_drops);
    TolmBudPathEvaluation out;
    tolm_bud_evaluate_path(&in, &out);
    ++e->stats.window_evaluations;
    if (out.flags & TOLM_BUD_PATH_PRESSURE) ++e->stats.window_pressure;
    if (lane == TOLM_BUD_LANE_AUDIO && p.droppable) ++e->stats.window_audio_droppable;
    if (lane == TOLM_BUD_LANE_VIDEO && p.droppable && late_media_budget(e) &&
        (out.flags & TOLM_BUD_PATH_DROP_LATE_VIDEO)) {
        ++e->stats.window_drops;
        return -4;
    }
    return 0;
}

int apply_reliable_backpressure(Engine* e, std::uint32_t lane, const PayloadPolicy& p) {
    if (lane != TOLM_BUD_LANE_BULK || !p.ordered || e->config.reliable_backpressure_limit == 0) {
        return 0;
    }
    const auto remembered =
        std::count_if(e->reliable.begin(), e->reliable.end(),
                      [](const auto& s) { return s.occupied && s.lane == TOLM_BUD_LANE_BULK; });
    if (static_cast<std::uint64_t>(remembered) < e->config.reliable_backpressure_limit) return 0;
    ++e->stats.backpressure_refusals;
    return -4;
}

void record_sent_lane_policy(Engine* e, std::uint32_t lane, std::uint64_t frame_len) {
    ++e->stats.packets_sent;
    e->stats.bytes_sent += frame_len;
    ++e->stats.lane_packets_sent[lane - 1];
    e->stats.lane_bytes_sent[lane - 1] += frame_len;
}

void remember_reliable_packet(Engine* e, std::uint32_t lane, std::vector<std::uint8_t>&& frame,
                              const PayloadPolicy& p, std::uint32_t packet_sequence,
                              std::uint32_t reliable_sequence) {
    ReliableSlot* slot = nullptr;
    for (auto& s : e->reliable) {
        if (!s.occupied) {
            slot = &s;
            break;
        }
    }
    if (slot == nullptr) {
        slot = &e->reliable.front();
        for (auto& s : e->reliable) {
            if (seq_older(s.packet_sequence, slot->packet_sequence)) slot = &s;
        }
        ++e->stats.evictions;
    }
    slot->occupied = true;
    slot->acknowledged = false;
    slot->lane = lane;
    slot->frame = std::move(frame);
    slot->policy = p.lane;
    slot->reliable_sequence = reliable_sequence;
    slot->packet_sequence = packet_sequence;
    slot->transmissions = 0;
    slot->first_send_us = e->clock_us;
    slot->last_send_us = e->clock_us;
}

void release(ReliableSlot* s) {
    s->occupied = false;
    s->acknowledged = true;
    std::vector<std::uint8_t>().swap(s->frame);
}

int resend(Engine* e, ReliableSlot* s) {
    const int rc = e->config.send(e->config.user, e->config.remote_address,
                                  e->config.remote_address_len, s->frame.data(), s->frame.size());
    if (rc != 0) {
        ++e->stats.send_failures;
        return failure_result(rc);
    }
    ++s->transmissions;
    s->last_send_us = e->clock_us;
    ++e->stats.retransmissions;
    return 0;
}

// Acknowledgement metadata of what was delivered: gaps, duplicates and reordering.
void record_received_sequence(Engine* e, std::uint32_t lane, std::uint32_t s) {
    if (s == 0) return;
    TolmBudAckMetadata& a = e->ack;
    if (!e->ack_started) {
        e->ack_started = true;
        a.highest_sequence = s;
    } else if (tolm_bud_sequence_is_newer(s, a.highest_sequence)) {
        a.lost += s - a.highest_sequence - 1;
        a.duplicate = 0;
        a.reordered = 0;
        a.highest_sequence = s;
    } else if (s == a.highest_sequence) {
        a.duplicate = 1;
        ++a.duplicates;
    } else {
        a.reordered = 1;
        ++a.reordered_packets;
    }
    ++a.received;
    e->delivered[e->delivered_next] = s;
    e->delivered_next = (e->delivered_next + 1) % kRingSize;
    std::uint32_t missing = 0;
    for (std::uint32_t k = 1; k < kRingSize; ++k) {
        const std::uint32_t below = a.highest_sequence - k;
        if (below == 0 || in_delivered_ring(e, below)) break;
        ++missing;
    }
    a.valid = 1;
    a.lane = static_cast<std::uint8_t>(lane);
    a.last_sequence = s;
    a.recent_missing = missing;
}

// Hands a payload to the caller and books its arrival.
int deliver(Engine* e, std::uint32_t lane, std::uint32_t packet_sequence,
            const std::uint8_t* address, std::uint32_t address_len, const std::uint8_t* payload,
            std::uint64_t len, std::uint8_t* buffer, std::uint64_t capacity, std::uint64_t* out_len,
            std::uint32_t* out_lane) {
    if (len > capacity || (len != 0 && buffer == nullptr)) return -3;
    if (len != 0) std::memcpy(buffer, payload, len);
    *out_len = len;
    *out_lane = lane;
    ++e->stats.packets_received;
    e->stats.bytes_received += len;
    ++e->stats.lane_packets_received[lane - 1];
    e->stats.lane_bytes_received[lane - 1] += len;
    record_received_sequence(e, lane, packet_sequence);
    if (address_len != 0) {
        std::memcpy(e->config.remote_address, address, address_len);
        e->config.remote_address_len = address_len;
    }
    return 0;
}

// Receives and checks one datagram (size, framing, lane, sender).
int receive_datagram(Engine* e, Incoming* in) {
    std::uint64_t len = 0;
    const int rc = e->config.receive(e->config.user, in->address, &in->address_len, e->rx.data(),
                                     e->rx.size(), &len);
    if (rc != 0) return failure_result(rc);
    if (len > e->rx.size() || in->address_len > TOLM_BUD_ENGINE_ADDRESS_MAX) {
        ++e->stats.receive_oversize;
        return -3;
    }
    const std::uint8_t* d = e->rx.data();
    if (len >= 4 && std::memcmp(d, kMagic, 4) == 0) {
        if (len < kHeader || d[4] != 1 || d[5] != kHeader || get_u32le(d + 12) != len - kHeader ||
            lane_payload_policy(e, d[6], &in->policy) != 0) {
            ++e->stats.rejected;
            return -5;
        }
        in->lane = d[6];
        in->packet_sequence = get_u32le(d + 8);
        in->reliable_sequence = get_u32le(d + 16);
        in->payload = d + kHeader;
        in->len = len - kHeader;
    } else {
        // Not ours: a lane payload datagram, delivered whole on the lane of its class.
        const std::uint32_t lane = tolm_bud_lane_for_packet_class(
            static_cast<std::uint32_t>(tolm_classify_datagram(d, len)));
        if (lane == TOLM_BUD_LANE_NONE || lane_payload_policy(e, lane, &in->policy) != 0) {
            ++e->stats.rejected;
            return -5;
        }
        in->lane = lane;
        in->payload = d;
        in->len = len;
    }
    apply_payload_policy_override(in->lane, in->payload, in->len, &in->policy);
    const auto& c = e->config;
    if (c.remote_address_len != 0 &&
        (in->address_len != c.remote_address_len ||
         std::memcmp(in->address, c.remote_address, in->address_len) != 0)) {
        ++e->stats.address_mismatches;
        if (!c.accept_any_address) {
            ++e->stats.rejected;
            return -5;
        }
    }
    return 0;
}

int deliver_incoming(Engine* e, const Incoming& in, std::uint8_t* buffer, std::uint64_t capacity,
                     std::uint64_t* len, std::uint32_t* lane) {
    return deliver(e, in.lane, in.packet_sequence, in.address, in.address_len, in.payload, in.len,
                   buffer, capacity, len, lane);
}

int deliver_ordered_reliable_payload(Engine* e, std::uint8_t* buffer, std::uint64_t capacity,
                                     std::uint64_t* len, std::uint32_t* lane) {
    for (auto& s : e->ordered) {
        if (!s.occupied || s.reliable_sequence != e->next_expected) continue;
        const int rc = deliver(e, s.lane, s.packet_sequence, s.address, s.address_len,
                               s.payload.data(), s.payload.size(), buffer, capacity, len, lane);
        if (rc != 0) return rc;  // kept for a larger buffer
        s.occupied = false;
        std::vector<std::uint8_t>().swap(s.payload);
        ++e->next_expected;
        ++e->stats.ordered_deliveries;
        return 0;
    }
    return 1;  // nothing buffered is due
}

int buffer_ordered_reliable_packet(Engine* e, const Incoming& in, std::uint32_t rseq) {
    for (auto& s : e->ordered) {
        if (s.occupied) continue;
        try {
            s.payload.assign(in.payload, in.payload + in.len);
        } catch (const std::bad_alloc&) {
            return -2;
        }
        s.occupied = true;
        s.lane = in.lane;
        std::memcpy(s.address, in.address, sizeof(s.address));
        s.address_len = in.address_len;
        s.policy = in.policy.lane;
        s.reliable_sequence = rseq;
        s.packet_sequence = in.packet_sequence;
        ++e->stats.ordered_buffered;
        return 0;
    }
    ++e->stats.ordered_buffer_full;
    return -4;
}

bool receive_args_ok(const Engine* e, const std::uint64_t* len, const std::uint32_t* lane) {
    return e != nullptr && e->config.receive != nullptr && len != nullptr && lane != nullptr;
}

}  // namespace

int tolm_bud_packet_engine_create(const TolmBudPacketEngineConfig* config, Engine** out) {
    if (out != nullptr) *out = nullptr;
    if (config == nullptr || out == nullptr ||
        (config->send == nullptr && config->receive == nullptr) ||
        config->remote_address_len > TOLM_BUD_ENGINE_ADDRESS_MAX ||
        config->reliable_slots > TOLM_BUD_ENGINE_MAX_SLOTS) {
        return -1;
    }
    Engine* e = new (std::nothrow) Engine;
    if (e == nullptr) return -2;
    e->config = *config;
    auto& c = e->config;
    if (c.datagram_size <= kHeader) c.datagram_size = kDefaultDatagram;
    if (c.sequence_jump_size == 0) c.sequence_jump_size = 1;
    if (c.reliable_slots == 0) c.reliable_slots = 32;
    if (c.retransmit_interval_us == 0) c.retransmit_interval_us = 10000;
    if (c.max_transmissions == 0) c.max_transmissions = 3;
    try {
        e->reliable.resize(c.reliable_slots);
        e->ordered.resize(c.reliable_slots);
        e->rx.resize(c.datagram_size);
    } catch (const std::bad_alloc&) {
        delete e;
        return -2;
    }
    e->tokens = c.bucket_capacity_bytes;
    *out = e;
    return 0;
}

void tolm_bud_packet_engine_destroy(Engine* e) {
    delete e;
}

int tolm_bud_packet_engine_set_remote(Engine* e, const std::uint8_t* address,
                                      std::uint32_t address_len) {
    if (e == nullptr || address == nullptr || address_len == 0 ||
        address_len > TOLM_BUD_ENGINE_ADDRESS_MAX) {
        return -1;
    }
    std::memcpy(e->config.remote_address, address, address_len);
    e->config.remote_address_len = address_len;
    return 0;
}

int tolm_bud_packet_engine_set_average_rtt_us(Engine* e, std::uint32_t rtt_us) {
    if (e == nullptr) return -1;
    e->config.average_rtt_us = rtt_us;
    return 0;
}

int tolm_bud_packet_engine_send(Engine* e, std::uint32_t lane, const std::uint8_t* payload,
                                std::uint64_t len) {
    return tolm_bud_packet_engine_send_with_metadata(e, lane, payload, len, nullptr);
}

int tolm_bud_packet_engine_send_with_metadata(Engine* e, std::uint32_t lane,
                                              const std::uint8_t* payload, std::uint64_t len,
                                              const TolmBudPacketEngineMetadata* metadata) {
    if (e == nullptr || e->config.send == nullptr || e->config.remote_address_len == 0 ||
        (payload == nullptr && len != 0)) {
        return -1;
    }
    const auto& c = e->config;
    if (len > c.datagram_size - kHeader) {
        ++e->stats.oversize;
        return -3;
    }
    PayloadPolicy p;
    if (lane_payload_policy(e, lane, &p) != 0) return -1;
    apply_payload_policy_override(lane, payload, len, &p);
    apply_metadata(metadata, &p);

    if (c.pacing_step_us != 0 && lane == TOLM_BUD_LANE_VIDEO && p.droppable && p.deadline_us != 0 &&
        late_media_budget(e)) {
        ++e->stats.late_video_drops;
        return -4;
    }
    int rc = apply_token_bucket_pacer(e, lane, len, p);
    if (rc == 0) rc = apply_send_window_pressure(e, lane, p);
    if (rc == 0) rc = apply_reliable_backpressure(e, lane, p);
    if (rc != 0) return rc;

    std::vector<std::uint8_t> frame;
    try {
        frame.resize(len + kHeader);
    } catch (const std::bad_alloc&) {
        return -2;
    }
    if (!e->jumped && c.sequence_jump_after != 0 &&
        e->stats.packets_sent >= c.sequence_jump_after) {
        e->jumped = true;
        e->packet_sequence += c.sequence_jump_size;
        if (p.ordered) e->reliable_sequence += c.sequence_jump_size;
    }
    const std::uint32_t pseq = ++e->packet_sequence;
    const std::uint32_t rseq = p.ordered ? ++e->reliable_sequence : 0;
    std::memcpy(frame.data(), kMagic, 4);
    frame[4] = 1;
    frame[5] = kHeader;
    frame[6] = static_cast<std::uint8_t>(lane);
    frame[7] = 0;
    put_u32le(frame.data() + 8, pseq);
    put_u32le(frame.data() + 12, static_cast<std::uint32_t>(len));
    put_u32le(frame.data() + 16, rseq);
    if (len != 0) std::memcpy(frame.data() + kHeader, payload, len);

    rc = c.send(c.user, c.remote_address, c.remote_address_len, frame.data(), frame.size());
    if (rc != 0) {
        ++e->stats.send_failures;
        return failure_result(rc);
    }
    record_sent_lane_policy(e, lane, frame.size());
    if (p.ordered) remember_reliable_packet(e, lane, std::move(frame), p, pseq, rseq);
    return 0;
}

int tolm_bud_packet_engine_receive(Engine* e, std::uint8_t* buffer, std::uint64_t capacity,
                                   std::uint64_t* len, std::uint32_t* lane) {
    if (!receive_args_ok(e, len, lane)) return -1;
    Incoming in;
    const int rc = receive_datagram(e, &in);
    if (rc != 0) return rc;
    if (in.policy.ordered && in_delivered_ring(e, in.packet_sequence)) {
        ++e->stats.duplicates;
        return -5;
    }
    return deliver_incoming(e, in, buffer, capacity, len, lane);
}

int tolm_bud_packet_engine_receive_ordered(Engine* e, std::uint8_t* buffer, std::uint64_t capacity,
                                           std::uint64_t* len, std::uint32_t* lane) {
    if (!receive_args_ok(e, len, lane)) return -1;
    int rc = deliver_ordered_reliable_payload(e, buffer, capacity, len, lane);
    if (rc <= 0) return rc;
    Incoming in;
    rc = receive_datagram(e, &in);
    if (rc != 0) return rc;
    if (!in.policy.ordered || in.reliable_sequence == 0) {
        // No place in the reliable order (a plain lane datagram, or a frame its sender sent
        // unordered): nothing to wait for. Waiting on the packet sequence instead would hold
        // it behind numbers the reliable order never reaches.
        if (in.policy.ordered && in_delivered_ring(e, in.packet_sequence)) {
            ++e->stats.duplicates;
            return -5;
        }
        return deliver_incoming(e, in, buffer, capacity, len, lane);
    }
    const std::uint32_t rseq = in.reliable_sequence;
    const bool buffered = std::any_of(e->ordered.begin(), e->ordered.end(), [&](const auto& s) {
        return s.occupied && s.reliable_sequence == rseq;
    });
    if (seq_older(rseq, e->next_expected) || in_delivered_ring(e, in.packet_sequence) || buffered) {
        ++e->stats.duplicates;
        return -5;
    }
    if (rseq == e->next_expected) {
        rc = deliver_incoming(e, in, buffer, capacity, len, lane);
        if (rc != 0) return rc;
        ++e->next_expected;
        ++e->stats.ordered_deliveries;
        return 0;
    }
    rc = buffer_ordered_reliable_packet(e, in, rseq);
    return rc != 0 ? rc : -5;  // held for later: nothing delivered this time
}

int tolm_bud_packet_engine_stats(const Engine* e, TolmBudPacketEngineStats* stats) {
    if (e == nullptr || stats == nullptr) return -1;
    *stats = e->stats;
    return 0;
}

int tolm_bud_packet_engine_ack_metadata(const Engine* e, TolmBudAckMetadata* metadata) {
    if (e == nullptr || metadata == nullptr) return -1;
    *metadata = e->ack;
    return 0;
}

int tolm_bud_packet_engine_apply_ack(Engine* e, const TolmBudAckMetadata* m) {
    if (e == nullptr || m == nullptr || !m->valid || m->highest_sequence == 0) return -1;
    const std::uint32_t h = m->highest_sequence;
    const std::uint32_t kept = std::min(m->recent_missing, h - 1);
    // Everything up to the gap just below the highest was received, and the highest itself.
    const std::uint32_t through = h - 1 - kept;
    for (auto& s : e->reliable) {
        if (!s.occupied) continue;
        if (s.packet_sequence == h || !tolm_bud_sequence_is_newer(s.packet_sequence, through)) {
            release(&s);
            ++e->stats.acknowledged;
        }
    }
    return 0;
}

int tolm_bud_packet_engine_retransmit_pending(Engine* e, std::uint32_t max_count,
                                              std::uint32_t* sent) {
    if (sent != nullptr) *sent = 0;
    if (e == nullptr || e->config.send == nullptr || e->config.remote_address_len == 0) return -1;
    std::uint32_t n = 0;
    for (auto& s : e->reliable) {
        if (max_count != 0 && n >= max_count) break;
        if (!s.occupied) continue;
        const int rc = resend(e, &s);
        if (rc != 0) return rc;
        ++n;
        if (sent != nullptr) *sent = n;
    }
    return 0;
}

int tolm_bud_packet_engine_tick_reliable(Engine* e, std::uint64_t now, std::uint32_t max_count,
                                         std::uint32_t* sent) {
    if (sent != nullptr) *sent = 0;
    if (e == nullptr) return -1;
    e->clock_us = now;
    const auto& c = e->config;
    std::uint32_t n = 0;
    for (auto& s : e->reliable) {
        if (!s.occupied || now < s.last_send_us ||
            now - s.last_send_us < c.retransmit_interval_us) {
            continue;
        }
        if (s.transmissions >= c.max_transmissions) {
            release(&s);
            s.acknowledged = false;
            ++e->stats.given_up;
            continue;
        }
        if (max_count != 0 && n >= max_count) continue;
        if (c.send == nullptr || c.remote_address_len == 0) return -1;
        const int rc = resend(e, &s);
        if (rc != 0) return rc;
        ++n;
        if (sent != nullptr) *sent = n;
    }
    return 0;
}
