// The session facade over a transport's operations table.

#include "transport/facade/quic_session.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "transport/codec/lanes/media_deadline.h"
#include "transport/sched/send_scheduler.h"
#include "transport/video/video_header.h"

namespace {

constexpr uint16_t kDefaultPort = 48000;
constexpr uint64_t kDefaultMaxPackets = 4096;
constexpr uint64_t kDefaultMaxBytes = 64ull << 20;
constexpr uint64_t kVideoFraming = 34;
constexpr uint64_t kStackDatagram = 1500;

// Counters updated in place; relaxed atomics, since they are statistics only.
struct Counters {
    std::atomic<uint64_t> datagrams_queued{0}, streams_queued{0}, datagrams_sent{0},
        streams_sent{0}, bytes_queued{0}, bytes_sent{0}, send_errors{0}, datagram_send_failures{0},
        stream_send_failures{0}, queue_full_drops{0}, queue_full_drop_bytes{0},
        dropped_realtime_input{0}, expired_drops{0}, expired_drop_bytes{0},
        expired_control_drops{0}, expired_control_drop_bytes{0}, audio_fec_repairs{0},
        video_fec_failures{0}, encoder_reconfigurations{0}, last_video_timestamp_delta{0},
        stale_timestamp_video_drops{0}, last_rtt_us{0}, peak_queued_packets{0},
        peak_queued_bytes{0};
};

void add(std::atomic<uint64_t>& counter, uint64_t value) {
    counter.fetch_add(value, std::memory_order_relaxed);
}

void raise_to(std::atomic<uint64_t>& counter, uint64_t value) {
    uint64_t seen = counter.load(std::memory_order_relaxed);
    while (value > seen && !counter.compare_exchange_weak(seen, value)) {
    }
}

uint32_t clamp32(uint64_t value) {
    return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
}

}  // namespace

struct TolmQuicSession {
    int32_t role = 0;
    uint16_t port = 0;
    uint16_t local_port = 0;
    std::atomic<int32_t> state{TOLM_QUIC_STATE_IDLE};
    TolmQuicTransportOps ops{};
    TolmQuicCredentialConfig credentials{};
    uint8_t ticket[TOLM_QUIC_TICKET_MAX] = {};
    uint64_t ticket_length = 0;
    uint8_t zero_rtt = 0;
    uint32_t default_peer = 0;
    uint8_t peer_addressed = 0;
    TolmScheduler* scheduler = nullptr;
    Counters counters;
};

namespace {

void count_failure(TolmQuicSession* s, bool stream) {
    add(s->counters.send_errors, 1);
    add(stream ? s->counters.stream_send_failures : s->counters.datagram_send_failures, 1);
}

// One item, from a drain or an immediate send.
int send_step(void* context, const TolmSchedulerItem* item) {
    auto* s = static_cast<TolmQuicSession*>(context);
    const bool stream = item->stream_flag != 0;
    uint32_t peer = item->peer;
    if (peer == 0) {
        if (s->peer_addressed != 0) {
            count_failure(s, stream);
            return -1;
        }
        peer = s->default_peer;
    }
    const TolmQuicTransportOps& o = s->ops;
    int rc = 0;
    if (stream) {
        if (peer != 0 && o.send_stream_ex_to != nullptr) {
            rc = o.send_stream_ex_to(o.context, peer, item->stream_kind, item->payload,
                                     item->length, 0);
        } else if (peer == 0 && o.send_stream_ex != nullptr) {
            rc = o.send_stream_ex(o.context, item->stream_kind, item->payload, item->length, 0);
        } else if (peer == 0 && o.send_stream != nullptr) {
            rc = o.send_stream(o.context, item->payload, item->length, 0);
        } else {
            count_failure(s, true);
            return -6;
        }
    } else {
        if (peer != 0 && o.send_datagram_to != nullptr) {
            rc = o.send_datagram_to(o.context, peer, item->payload, item->length);
        } else if (peer == 0 && o.send_datagram != nullptr) {
            rc = o.send_datagram(o.context, item->payload, item->length);
        } else {
            count_failure(s, false);
            return -6;
        }
    }
    if (rc != 0) {
        count_failure(s, stream);
        return rc;
    }
    add(stream ? s->counters.streams_sent : s->counters.datagrams_sent, 1);
    add(s->counters.bytes_sent, item->length);
    return 0;
}

int queue_item(TolmQuicSession* s, uint32_t peer, bool to_form, uint32_t priority, bool stream,
               uint32_t kind, const uint8_t* data, uint64_t length, uint64_t deadline) {
    if (s == nullptr) return -1;
    if ((to_form && peer == 0) || (!to_form && s->peer_addressed != 0)) {
        count_failure(s, stream);
        return -1;
    }
    const int rc = stream ? tolm_scheduler_enqueue_stream_to(s->scheduler, peer, priority, kind,
                                                             data, length, 0)
                          : tolm_scheduler_enqueue_with_deadline_to(s->scheduler, peer, priority, 0,
                                                                    data, length, deadline, 0);
    if (rc == -4) {
        add(s->counters.queue_full_drops, 1);
        add(s->counters.queue_full_drop_bytes, length);
        return -4;
    }
    if (rc != 0) return rc;
    add(stream ? s->counters.streams_queued : s->counters.datagrams_queued, 1);
    add(s->counters.bytes_queued, length);
    raise_to(s->counters.peak_queued_packets, tolm_scheduler_queued_packets(s->scheduler));
    raise_to(s->counters.peak_queued_bytes, tolm_scheduler_queued_bytes(s->scheduler));
    return 0;
}

int send_now(TolmQuicSession* s, uint32_t peer, bool to_form, uint32_t priority, bool stream,
             uint32_t kind, const uint8_t* data, uint64_t length) {
    if (s == nullptr || (stream && kind > 2)) return -1;
    if (to_form && peer == 0) {
        count_failure(s, stream);
        return -1;
    }
    if (data == nullptr || length == 0) return -1;
    TolmSchedulerItem item{priority,
                           stream ? 1u : 0u,
                           stream ? kind : 0u,
                           0,
                           0,
                           peer,
                           const_cast<uint8_t*>(data),
                           length,
                           0};
    return send_step(s, &item);
}

int lane_policy(uint32_t lane, int low_latency, TolmBudLanePolicy* policy) {
    return tolm_bud_policy_for_lane(lane, low_latency != 0 ? TOLM_BUD_MODE_LOW_LATENCY : 0, policy);
}

uint32_t lane_kind(const TolmBudLanePolicy& policy, uint32_t kind) {
    return kind >= 3 ? policy.default_stream_kind : kind;
}

int copy_stats(TolmQuicSession* s, TolmQuicSessionStats* out, bool full) {
    if (s == nullptr || out == nullptr) return -1;
    *out = TolmQuicSessionStats{};
    const Counters& c = s->counters;
    out->datagrams_queued = c.datagrams_queued.load();
    out->streams_queued = c.streams_queued.load();
    out->datagrams_sent = c.datagrams_sent.load();
    out->streams_sent = c.streams_sent.load();
    out->bytes_queued = c.bytes_queued.load();
    out->bytes_sent = c.bytes_sent.load();
    out->send_errors = c.send_errors.load();
    out->datagram_send_failures = c.datagram_send_failures.load();
    out->stream_send_failures = c.stream_send_failures.load();
    out->queue_full_drops = c.queue_full_drops.load();
    out->queue_full_drop_bytes = c.queue_full_drop_bytes.load();
    out->dropped_realtime_input = c.dropped_realtime_input.load();
    out->expired_drops = c.expired_drops.load();
    out->expired_drop_bytes = c.expired_drop_bytes.load();
    out->expired_control_drops = c.expired_control_drops.load();
    out->expired_control_drop_bytes = c.expired_control_drop_bytes.load();
    out->audio_fec_repairs = c.audio_fec_repairs.load();
    out->video_fec_failures = c.video_fec_failures.load();
    out->encoder_reconfigurations = c.encoder_reconfigurations.load();
    out->last_video_timestamp_delta = c.last_video_timestamp_delta.load();
    out->stale_timestamp_video_drops = c.stale_timestamp_video_drops.load();
    out->last_rtt_us = c.last_rtt_us.load();
    out->peak_queued_packets = c.peak_queued_packets.load();
    out->peak_queued_bytes = c.peak_queued_bytes.load();
    out->queued_packets = tolm_scheduler_queued_packets(s->scheduler);
    out->queued_bytes = tolm_scheduler_queued_bytes(s->scheduler);
    const TolmQuicTransportOps& o = s->ops;
    if (o.get_capabilities != nullptr) {
        TolmBudTransportStats block{};
        if (o.get_capabilities(o.context, &block) == 0)
            out->transport.capability = block.capability;
    }
    if (full && o.get_stats != nullptr) {
        TolmBudTransportStats block{};
        if (o.get_stats(o.context, &block) == 0) out->transport = block;
    }
    tolm_bud_channel_budget_plan(clamp32(out->transport.send_rate), &out->budget_plan);
    TolmBudPathInput input{};
    input.stats_present = out->transport.connected != 0 ? 1 : 0;
    input.rtt_us = out->transport.rtt_us;
    input.packets_sent = out->transport.packets_sent;
    input.packets_lost = out->transport.packets_lost;
    input.queue_full_drops = clamp32(out->queue_full_drops);
    input.send_failures = clamp32(out->datagram_send_failures);
    input.last_timestamp_delta_us = static_cast<uint32_t>(out->last_video_timestamp_delta);
    input.stale_timestamp_drops = clamp32(out->stale_timestamp_video_drops);
    tolm_bud_evaluate_path(&input, &out->path);
    return 0;
}

}  // namespace

extern "C" {

const char* tolm_quic_state_name(int32_t state) {
    switch (state) {
        case TOLM_QUIC_STATE_IDLE:
            return "idle";
        case TOLM_QUIC_STATE_LISTENING:
            return "listening";
        case TOLM_QUIC_STATE_CONNECTING:
            return "connecting";
        case TOLM_QUIC_STATE_CONNECTED:
            return "connected";
        case TOLM_QUIC_STATE_CLOSING:
            return "closing";
        case TOLM_QUIC_STATE_CLOSED:
            return "closed";
        default:
            return "unknown";
    }
}

int tolm_quic_session_create(const TolmQuicSessionConfig* c, TolmQuicSession** out) {
    if (c == nullptr || out == nullptr) return -1;
    *out = nullptr;
    if (c->peer_addressed == 1 && (c->default_peer != 0 || c->ops.send_datagram_to == nullptr ||
                                   c->ops.send_stream_ex_to == nullptr)) {
        return -1;
    }
    auto* s = new (std::nothrow) TolmQuicSession();
    if (s == nullptr) return -2;
    s->role = c->role;
    s->port = c->port != 0 ? c->port : kDefaultPort;
    s->local_port = c->local_port;
    s->ops = c->ops;
    s->credentials = c->credentials;
    s->ticket_length =
        c->ticket_length > TOLM_QUIC_TICKET_MAX ? TOLM_QUIC_TICKET_MAX : c->ticket_length;
    std::memcpy(s->ticket, c->ticket, s->ticket_length);
    s->zero_rtt = c->ticket_present == 1 && c->ticket_length != 0 ? 1 : 0;
    s->default_peer = c->default_peer;
    s->peer_addressed = c->peer_addressed;
    if (s->ops.configure_credentials != nullptr &&
        s->ops.configure_credentials(s->ops.context, &s->credentials) != 0) {
        delete s;
        return -5;
    }
    TolmSchedulerConfig sc{};
    sc.max_items = c->max_queued_packets != 0 ? c->max_queued_packets : kDefaultMaxPackets;
    sc.max_bytes = c->max_queued_bytes != 0 ? c->max_queued_bytes : kDefaultMaxBytes;
    sc.send = send_step;
    sc.context = s;
    const int rc = tolm_scheduler_create(&sc, &s->scheduler);
    if (rc != 0) {
        delete s;
        return rc;
    }
    *out = s;
    return 0;
}

void tolm_quic_session_destroy(TolmQuicSession* s) {
    if (s == nullptr) return;
    tolm_scheduler_destroy(s->scheduler);
    std::memset(s->ticket, 0, sizeof(s->ticket));
    delete s;
}

int tolm_quic_session_listen(TolmQuicSession* s) {
    if (s == nullptr || s->role != TOLM_QUIC_ROLE_SERVER) return -1;
    if (s->ops.listen == nullptr) return -6;
    s->state.store(TOLM_QUIC_STATE_LISTENING);
    if (s->ops.listen(s->ops.context, s->port) != 0) {
        s->state.store(TOLM_QUIC_STATE_CLOSED);
        return -5;
    }
    return 0;
}

int tolm_quic_session_connect(TolmQuicSession* s, const char* host) {
    if (s == nullptr || s->role != TOLM_QUIC_ROLE_CLIENT || host == nullptr) return -1;
    if (s->ops.connect == nullptr) return -6;
    s->state.store(TOLM_QUIC_STATE_CONNECTING);
    if (s->ops.connect(s->ops.context, host, s->port, s->local_port,
                       s->zero_rtt != 0 ? s->ticket : nullptr) != 0) {
        s->state.store(TOLM_QUIC_STATE_CLOSED);
        return -5;
    }
    return 0;
}

int tolm_quic_session_mark_connected(TolmQuicSession* s) {
    if (s == nullptr) return -1;
    s->state.store(TOLM_QUIC_STATE_CONNECTED);
    return 0;
}

int tolm_quic_session_mark_disconnected(TolmQuicSession* s) {
    if (s == nullptr) return -1;
    const int32_t state = s->state.load();
    if (state == TOLM_QUIC_STATE_CLOSING || state == TOLM_QUIC_STATE_CLOSED) return 0;
    tolm_scheduler_clear(s->scheduler);
    s->state.store(s->role == TOLM_QUIC_ROLE_SERVER ? TOLM_QUIC_STATE_LISTENING
                                                    : TOLM_QUIC_STATE_CLOSED);
    return 0;
}

int tolm_quic_session_close(TolmQuicSession* s, uint32_t close_code) {
    if (s == nullptr) return -1;
    s->state.store(TOLM_QUIC_STATE_CLOSING);
    if (s->ops.close != nullptr && s->ops.close(s->ops.context, close_code) != 0) {
        s->state.store(TOLM_QUIC_STATE_CLOSED);
        return -5;
    }
    tolm_scheduler_clear(s->scheduler);
    s->state.store(TOLM_QUIC_STATE_CLOSED);
    return 0;
}

int32_t tolm_quic_session_state(TolmQuicSession* s) {
    return s != nullptr ? s->state.load() : TOLM_QUIC_STATE_CLOSED;
}

int tolm_quic_session_queue_datagram(TolmQuicSession* s, uint32_t priority, const uint8_t* data,
                                     uint64_t length) {
    return queue_item(s, 0, false, priority, false, 0, data, length, 0);
}

int tolm_quic_session_queue_datagram_with_deadline(TolmQuicSession* s, uint32_t priority,
                                                   const uint8_t* data, uint64_t length,
                                                   uint64_t deadline_us) {
    return queue_item(s, 0, false, priority, false, 0, data, length, deadline_us);
}

int tolm_quic_session_queue_datagram_with_deadline_to(TolmQuicSession* s, uint32_t peer,
                                                      uint32_t priority, const uint8_t* data,
                                                      uint64_t length, uint64_t deadline_us) {
    return queue_item(s, peer, true, priority, false, 0, data, length, deadline_us);
}

int tolm_quic_session_queue_stream(TolmQuicSession* s, uint32_t priority, const uint8_t* data,
                                   uint64_t length) {
    return queue_item(s, 0, false, priority, true, 0, data, length, 0);
}

int tolm_quic_session_queue_stream_ex(TolmQuicSession* s, uint32_t priority, uint32_t kind,
                                      const uint8_t* data, uint64_t length) {
    return queue_item(s, 0, false, priority, true, kind, data, length, 0);
}

int tolm_quic_session_queue_stream_ex_to(TolmQuicSession* s, uint32_t peer, uint32_t priority,
                                         uint32_t kind, const uint8_t* data, uint64_t length) {
    return queue_item(s, peer, true, priority, true, kind, data, length, 0);
}

int tolm_quic_session_send_datagram_now(TolmQuicSession* s, uint32_t priority, const uint8_t* data,
                                        uint64_t length) {
    return send_now(s, 0, false, priority, false, 0, data, length);
}

int tolm_quic_session_send_datagram_now_to(TolmQuicSession* s, uint32_t peer, uint32_t priority,
                                           const uint8_t* data, uint64_t length) {
    return send_now(s, peer, true, priority, false, 0, data, length);
}

int tolm_quic_session_send_stream_now(TolmQuicSession* s, uint32_t priority, uint32_t kind,
                                      const uint8_t* data, uint64_t length) {
    return send_now(s, 0, false, priority, true, kind, data, length);
}

int tolm_quic_session_send_stream_now_to(TolmQuicSession* s, uint32_t peer, uint32_t priority,
                                         uint32_t kind, const uint8_t* data, uint64_t length) {
    return send_now(s, peer, true, priority, true, kind, data, length);
}

int tolm_quic_session_send_video_datagram_parts_now_to(TolmQuicSession* s, uint32_t peer,
                                                       const TolmVideoHeader* header,
                                                       const uint8_t* payload,
                                                       uint64_t payload_length) {
    if (peer == 0 || s == nullptr || header == nullptr ||
        (payload == nullptr && payload_length != 0)) {
        return -1;
    }
    const TolmQuicTransportOps& o = s->ops;
    if (o.send_video_datagram_parts_to != nullptr) {
        const int rc =
            o.send_video_datagram_parts_to(o.context, peer, header, payload, payload_length);
        if (rc == 0) {
            add(s->counters.datagrams_sent, 1);
            add(s->counters.bytes_sent, payload_length + kVideoFraming);
        } else {
            count_failure(s, false);
        }
        return rc;
    }
    if (payload_length > UINT64_MAX - kVideoFraming) return -3;
    const uint64_t size = payload_length + kVideoFraming;
    uint8_t stack[kStackDatagram];
    uint8_t* buffer = stack;
    if (size > kStackDatagram) {
        buffer = static_cast<uint8_t*>(std::malloc(size));
        if (buffer == nullptr) return -2;
    }
    uint64_t encoded = 0;
    int rc = tolm_video_encode_datagram(header, payload, payload_length, buffer, size, &encoded);
    if (rc == 0 && encoded == 0) rc = -1;
    if (rc == 0) {
        TolmSchedulerItem item{3, 0, 0, 0, 0, peer, buffer, encoded, 0};
        rc = send_step(s, &item);
    }
    if (buffer != stack) std::free(buffer);
    return rc;
}

int tolm_quic_session_send_video_datagram_parts_batch_now_to(TolmQuicSession* s, uint32_t peer,
                                                             const TolmQuicVideoDatagramPart* parts,
                                                             uint64_t count) {
    if (count == 0 || s == nullptr || peer == 0 || parts == nullptr) return -1;
    uint64_t total = 0;
    for (uint64_t i = 0; i < count; ++i) {
        if (parts[i].header == nullptr ||
            (parts[i].payload == nullptr && parts[i].payload_length != 0)) {
            return -1;
        }
    }
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t one = parts[i].payload_length + kVideoFraming;
        if (one < kVideoFraming || total + one < total) return -3;
        total += one;
    }
    const TolmQuicTransportOps& o = s->ops;
    if (o.send_video_datagram_parts_batch_to != nullptr) {
        const int rc = o.send_video_datagram_parts_batch_to(o.context, peer, parts, count);
        if (rc == 0) {
            add(s->counters.datagrams_sent, count);
            add(s->counters.bytes_sent, total);
        } else {
            count_failure(s, false);
        }
        return rc;
    }
    for (uint64_t i = 0; i < count; ++i) {
        if (parts[i].admission_budget_us != 0) return -6;  // a budget needs the transport's batch send
    }
    for (uint64_t i = 0; i < count; ++i) {
        const int rc = tolm_quic_session_send_video_datagram_parts_now_to(
            s, peer, parts[i].header, parts[i].payload, parts[i].payload_length);
        if (rc != 0) return rc;
    }
    return 0;
}

int tolm_quic_session_queue_datagram_for_lane(TolmQuicSession* s, uint32_t lane, int low_latency,
                                              const uint8_t* data, uint64_t length,
                                              uint64_t deadline_us) {
    TolmBudLanePolicy p{};
    const int rc = lane_policy(lane, low_latency, &p);
    if (rc != 0) return rc;
    return tolm_quic_session_queue_datagram_with_deadline(s, p.send_priority, data, length,
                                                          deadline_us);
}

int tolm_quic_session_queue_datagram_for_lane_to(TolmQuicSession* s, uint32_t peer, uint32_t lane,
                                                 int low_latency, const uint8_t* data,
                                                 uint64_t length, uint64_t deadline_us) {
    TolmBudLanePolicy p{};
    const int rc = lane_policy(lane, low_latency, &p);
    if (rc != 0) return rc;
    return tolm_quic_session_queue_datagram_with_deadline_to(s, peer, p.send_priority, data, length,
                                                             deadline_us);
}

int tolm_quic_session_send_datagram_now_for_lane(TolmQuicSession* s, uint32_t lane, int low_latency,
                                                 const uint8_t* data, uint64_t length) {
    TolmBudLanePolicy p{};
    const int rc = lane_policy(lane, low_latency, &p);
    if (rc != 0) return rc;
    return tolm_quic_session_send_datagram_now(s, p.send_priority, data, length);
}

int tolm_quic_session_send_datagram_now_for_lane_to(TolmQuicSession* s, uint32_t peer,
                                                    uint32_t lane, int low_latency,
                                                    const uint8_t* data, uint64_t length) {
    TolmBudLanePolicy p{};
    const int rc = lane_policy(lane, low_latency, &p);
    if (rc != 0) return rc;
    return tolm_quic_session_send_datagram_now_to(s, peer, p.send_priority, data, length);
}

int tolm_quic_session_queue_stream_for_lane(TolmQuicSession* s, uint32_t lane, int low_latency,
                                            uint32_t kind, const uint8_t* data, uint64_t length) {
    TolmBudLanePolicy p{};
    const int rc = lane_policy(lane, low_latency, &p);
    if (rc != 0) return rc;
    return tolm_quic_session_queue_stream_ex(s, p.send_priority, lane_kind(p, kind), data, length);
}

int tolm_quic_session_queue_stream_for_lane_to(TolmQuicSession* s, uint32_t peer, uint32_t lane,
                                               int low_latency, uint32_t kind, const uint8_t* data,
                                               uint64_t length) {
    TolmBudLanePolicy p{};
    const int rc = lane_policy(lane, low_latency, &p);
    if (rc != 0) return rc;
    return tolm_quic_session_queue_stream_ex_to(s, peer, p.send_priority, lane_kind(p, kind), data,
                                                length);
}

int tolm_quic_session_send_stream_now_for_lane(TolmQuicSession* s, uint32_t lane, int low_latency,
                                               uint32_t kind, const uint8_t* data,
                                               uint64_t length) {
    TolmBudLanePolicy p{};
    const int rc = lane_policy(lane, low_latency, &p);
    if (rc != 0) return rc;
    return tolm_quic_session_send_stream_now(s, p.send_priority, lane_kind(p, kind), data, length);
}

int tolm_quic_session_send_stream_now_for_lane_to(TolmQuicSession* s, uint32_t peer, uint32_t lane,
                                                  int low_latency, uint32_t kind,
                                                  const uint8_t* data, uint64_t length) {
    TolmBudLanePolicy p{};
    const int rc = lane_policy(lane, low_latency, &p);
    if (rc != 0) return rc;
    return tolm_quic_session_send_stream_now_to(s, peer, p.send_priority, lane_kind(p, kind), data,
                                                length);
}

uint64_t tolm_quic_session_lane_deadline_us(uint32_t lane, uint64_t origin_us, uint32_t frame_rate,
                                            int low_latency, uint64_t now_us, uint64_t floor_us) {
    return tolm_quic_session_lane_deadline_us_with_rtt(lane, origin_us, frame_rate, low_latency,
                                                       now_us, floor_us, 0);
}

uint64_t tolm_quic_session_lane_deadline_us_with_rtt(uint32_t lane, uint64_t origin_us,
                                                     uint32_t frame_rate, int low_latency,
                                                     uint64_t now_us, uint64_t floor_us,
                                                     uint64_t rtt_us) {
    const uint64_t base = origin_us != 0 ? origin_us : now_us;
    const uint16_t fps = static_cast<uint16_t>(frame_rate > 0xFFFF ? 0xFFFF : frame_rate);
    uint64_t value = 0;
    switch (lane) {
        case TOLM_BUD_LANE_INPUT:
            value = tolm_media_deadline_us(TOLM_MEDIA_INPUT, base, fps, low_latency, now_us);
            break;
        case TOLM_BUD_LANE_CONTROL: {
            TolmBudLanePolicy p{};
            lane_policy(lane, low_latency, &p);
            value = base != 0 ? base + p.deadline_us : 0;
            break;
        }
        case TOLM_BUD_LANE_AUDIO:
            value = tolm_media_deadline_us(TOLM_MEDIA_AUDIO, base, fps, low_latency, now_us);
            break;
        case TOLM_BUD_LANE_VIDEO:
            value = tolm_media_video_deadline_us(origin_us, fps, low_latency, now_us, rtt_us);
            break;
        default:
            return floor_us;
    }
    return value > floor_us ? value : floor_us;
}

int tolm_quic_session_flush(TolmQuicSession* s, uint64_t max_items) {
    if (s == nullptr) return -1;
    return tolm_scheduler_drain(s->scheduler, max_items) != 0 ? -5 : 0;
}

int tolm_quic_session_flush_at(TolmQuicSession* s, uint64_t max_items, uint64_t now_us) {
    if (s == nullptr) return -1;
    TolmSchedulerDropCounts drops{};
    if (now_us != 0) tolm_scheduler_drop_expired(s->scheduler, now_us, &drops);
    add(s->counters.expired_drops, drops.items);
    add(s->counters.expired_drop_bytes, drops.bytes);
    add(s->counters.expired_control_drops, drops.control_datagrams);
    add(s->counters.expired_control_drop_bytes, drops.control_bytes);
    return tolm_quic_session_flush(s, max_items);
}

void tolm_quic_session_save_ticket(TolmQuicSession* s, const uint8_t* bytes, uint64_t length) {
    if (s == nullptr || bytes == nullptr || length == 0) return;
    s->ticket_length = length > TOLM_QUIC_TICKET_MAX ? TOLM_QUIC_TICKET_MAX : length;
    std::memcpy(s->ticket, bytes, s->ticket_length);
    s->zero_rtt = 1;
}

const uint8_t* tolm_quic_session_resume_ticket(TolmQuicSession* s) {
    return s != nullptr ? s->ticket : nullptr;
}

int tolm_quic_session_zero_rtt_enabled(TolmQuicSession* s) {
    return s != nullptr && s->zero_rtt != 0 ? 1 : 0;
}

int tolm_quic_session_stats(TolmQuicSession* s, TolmQuicSessionStats* out) {
    return copy_stats(s, out, true);
}

int tolm_quic_session_stats_fast(TolmQuicSession* s, TolmQuicSessionStats* out) {
    return copy_stats(s, out, false);
}

void tolm_quic_session_note_direct_send_result(TolmQuicSession* s, uint32_t kind, uint64_t packets,
                                               uint64_t bytes, int status) {
    if (s == nullptr || kind > 1 || packets == 0) return;
    if (status != 0) {
        count_failure(s, kind == 1);
        return;
    }
    add(kind == 1 ? s->counters.streams_sent : s->counters.datagrams_sent, packets);
    add(s->counters.bytes_sent, bytes);
}

void tolm_quic_session_note_dropped_realtime_input(TolmQuicSession* s) {
    if (s != nullptr) add(s->counters.dropped_realtime_input, 1);
}

void tolm_quic_session_note_audio_fec_repair(TolmQuicSession* s) {
    if (s != nullptr) add(s->counters.audio_fec_repairs, 1);
}

void tolm_quic_session_note_video_fec_failure(TolmQuicSession* s) {
    if (s != nullptr) add(s->counters.video_fec_failures, 1);
}

void tolm_quic_session_note_encoder_reconfiguration(TolmQuicSession* s) {
    if (s != nullptr) add(s->counters.encoder_reconfigurations, 1);
}

void tolm_quic_session_note_video_timestamp_delta(TolmQuicSession* s, uint64_t delta) {
    if (s != nullptr)
        s->counters.last_video_timestamp_delta.store(delta, std::memory_order_relaxed);
}

void tolm_quic_session_note_video_timestamp_stale_drop(TolmQuicSession* s) {
    if (s != nullptr) add(s->counters.stale_timestamp_video_drops, 1);
}

void tolm_quic_session_note_rtt(TolmQuicSession* s, uint64_t rtt_us) {
    if (s != nullptr) s->counters.last_rtt_us.store(rtt_us, std::memory_order_relaxed);
}

}  // extern "C"
