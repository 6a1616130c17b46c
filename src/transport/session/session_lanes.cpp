// The lane face of a session: per-lane sends, the receive queues and their bounds,
// the ordering of reliable against realtime input, and the bulk send queue with its
// pacing against video.

#include <cstring>
#include <new>

#include "transport/packet/packet_header.h"
#include "transport/session/session_dispatch.h"
#include "transport/session/session_state.h"
#include "transport/session/session_upload.h"

namespace tolm::bud {
namespace {

// Realtime input older than this is no longer worth acting on.
constexpr uint64_t kRealtimeInputDeadlineUs = 8000;
constexpr uint64_t kBulkDrainUs = 1000;
constexpr uint64_t kDriverWakeEveryUs = 1000;
constexpr uint64_t kVideoRecentUs = 250000;
// Header and payload of a bulk packet waiting for the pacer.
constexpr uint64_t kBulkPayloadMax = 1205;

uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Serial comparison: a is older than b.
bool older(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - b) < 0;
}

void push_bounded(std::deque<Datagram>& q, size_t max, const uint8_t* p, uint64_t len,
                  uint64_t arrival, uint64_t* dropped) {
    while (q.size() >= max) {
        q.pop_front();
        ++*dropped;
    }
    Datagram d;
    d.bytes.assign(p, p + len);
    d.arrival_us = arrival;
    q.push_back(std::move(d));
}

// A marked node is stale once a later reliable input message has been read.
bool stale_mark(const TolmBudSession* s, const Datagram& d) {
    return d.has_mark && older(d.mark, s->last_reliable_input_delivered);
}

// The realtime head waits for the reliable input message it was sent after.
bool input_head_held(const TolmBudSession* s) {
    const Datagram& d = s->input_queue.front();
    return d.has_mark && older(s->last_reliable_input_delivered, d.mark);
}

}  // namespace

void push_video(TolmBudSession* s, const uint8_t* p, uint64_t len) {
    push_bounded(s->video_queue, kVideoQueueMax, p, len, s->arrival_us,
                 &s->counters.video_queue_dropped);
    ++s->counters.video_queued;
}

void push_audio(TolmBudSession* s, const uint8_t* p, uint64_t len) {
    push_bounded(s->audio_queue, kAudioQueueMax, p, len, s->arrival_us,
                 &s->counters.audio_queue_dropped);
    ++s->counters.audio_queued;
}

void push_realtime_input(TolmBudSession* s, const TolmBudHeader& h, const uint8_t* p,
                         uint64_t len) {
    ++s->counters.input_received;
    Datagram d;
    d.key = tolm_bud_latest_input_key(p, len);
    d.sequence = h.sequence;
    d.has_mark = h.has_media_metadata && (h.media_flags & TOLM_BUD_MEDIA_FLAG_INPUT_SEQUENCE);
    d.mark = d.has_mark ? h.input_sequence : 0;
    d.arrival_us = s->arrival_us;
    auto& q = s->input_queue;
    uint64_t& dropped = s->counters.input_replaced;
    if (d.has_mark && (stale_mark(s, d) || (s->marked_input_delivered &&
                                            !older(s->last_marked_input_delivered, d.sequence)))) {
        ++dropped;
        return;
    }
    d.expires_us = now_us() + kRealtimeInputDeadlineUs;
    // Key 0 means the payload has no key: it neither replaces nor is replaced.
    if (d.key.key != 0 && d.key.never_replace == 0) {
        for (auto it = q.begin(); it != q.end();) {
            const bool same = it->key.key == d.key.key && it->key.second == d.key.second &&
                              it->has_mark == d.has_mark && it->mark == d.mark;
            if (!same) {
                ++it;
                continue;
            }
            if (d.has_mark && !older(it->sequence, d.sequence)) {
                ++dropped;  // the queued one is the newer
                return;
            }
            it = q.erase(it);
            ++dropped;
        }
    }
    d.bytes.assign(p, p + len);
    if (d.has_mark) {
        auto at = q.end();
        for (auto it = q.begin(); it != q.end(); ++it) {
            if (!it->has_mark) continue;
            if (it->sequence == d.sequence) {
                ++dropped;
                return;
            }
            if (older(d.sequence, it->sequence)) {
                at = it;
                break;
            }
        }
        q.insert(at, std::move(d));
        for (; q.size() > kRealtimeInputQueueMax; ++dropped) q.pop_front();
    } else {
        for (; q.size() >= kRealtimeInputQueueMax; ++dropped) q.pop_front();
        q.push_back(std::move(d));
    }
}

void drop_expired_input(TolmBudSession* s) {
    const uint64_t now = now_us();
    s->counters.input_expired += std::erase_if(s->input_queue, [&](const Datagram& d) {
        return (d.expires_us != 0 && d.expires_us <= now) || stale_mark(s, d);
    });
}

void clear_lanes(TolmBudSession* s) {
    s->video_queue.clear();
    s->audio_queue.clear();
    s->input_queue.clear();
    s->bulk_queue.clear();
    clear_audio_ring(s);
    for (auto& t : s->audio_trackers) t = AudioTracker{};
    s->audio_seen = false;
    s->last_reliable_input_sent = 0;
    s->last_reliable_input_delivered = 0;
    s->last_marked_input_delivered = 0;
    s->marked_input_delivered = false;
}

int bulk_intercept(TolmBudSession* s, const uint8_t* datagram, uint64_t len) {
    TolmBudHeader h{};
    uint32_t hlen = 0;
    if (tolm_bud_header_decode(datagram, len, &h, &hlen) != 0) return -1;
    // A retransmission of a packet still waiting for the pacer is already queued.
    for (const auto& queued : s->bulk_queue) {
        if (queued.sequence == h.sequence) return 0;
    }
    if (s->bulk_queue.size() >= kBulkWaitingMax) return -4;
    if (len - hlen > kBulkPayloadMax - hlen) return -3;
    try {
        s->bulk_queue.push_back(BulkPacket{h.sequence, {datagram, datagram + len}});
    } catch (const std::bad_alloc&) {
        return -2;
    }
    return 0;
}

bool ack_covers(const uint8_t* ack, uint64_t len, uint32_t sequence) {
    if (ack == nullptr || len < 6) return false;
    const uint32_t cumulative = be32(ack + 2);
    if (!older(cumulative, sequence)) return true;
    const uint32_t offset = sequence - cumulative - 1;
    if (ack[1] == 1) {
        if (len < 12) return false;
        const uint32_t pairs = (uint32_t{ack[10]} << 8) | ack[11];
        if (len < 12 + 2ull * pairs) return false;
        uint32_t at = 0;
        for (uint32_t i = 0; i < pairs && at <= offset; ++i) {
            const uint32_t run = ack[12 + 2 * i], gap = ack[13 + 2 * i];
            if (offset < at + run) return true;
            at += run + gap;
        }
        return false;
    }
    if (ack[1] != 0 || len < 8) return false;
    const uint32_t bits = (uint32_t{ack[6]} << 8) | ack[7];
    if (offset >= bits || len < 8 + (bits + 7) / 8ull) return false;
    return (ack[8 + offset / 8] & (0x80u >> (offset % 8))) != 0;
}

void forget_acked_bulk(TolmBudSession* s, const uint8_t* ack, uint64_t len) {
    std::erase_if(s->bulk_queue,
                  [&](const BulkPacket& p) { return ack_covers(ack, len, p.sequence); });
}

bool video_active_for_bulk(TolmBudSession* s) {
    if (!upload_lets_bulk_run(s)) return true;
    const uint64_t now = now_us();
    auto recent = [&](uint64_t t) { return t > now || now - t < kVideoRecentUs; };
    const uint64_t ready = s->ready_us.load();
    return !s->video_pending.empty() || ready == 0 || recent(ready) ||
           recent(s->last_video_send_us.load()) || recent(s->last_video_arrival_us.load());
}

void drain_bulk(TolmBudSession* s) {
    std::lock_guard<std::mutex> state(s->state_mu);
    if (s->bulk_queue.empty()) return;
    const bool active = video_active_for_bulk(s);
    uint64_t now = now_us();
    {
        std::lock_guard<std::mutex> lock(s->pacer_mu);
        const uint32_t rate = s->video_pacer.rate_kbps;
        uint32_t bulk_rate = 0;
        if (active) {
            if (s->bulk_free) {
                s->video_pacer = s->saved_pacer;
                tolm_bud_wire_pacer_configure(&s->video_pacer, rate, now);
                s->bulk_free = false;
            }
            bulk_rate = (rate != 0 ? rate : 10000) / 5;
            if (bulk_rate == 0) bulk_rate = 1;
        } else {
            if (!s->bulk_free) {
                s->saved_pacer = s->video_pacer;
                s->bulk_free = true;
            }
            tolm_bud_wire_pacer_configure(&s->saved_pacer, 0, now);
        }
        tolm_bud_wire_pacer_configure(&s->bulk_pacer, bulk_rate, now);
    }
    if (!s->video_pending.empty()) return;
    const uint64_t end = now + kBulkDrainUs;
    uint8_t buf[kMaxDatagram];
    for (int sent = 0; sent < (active ? 1 : 64) && !s->bulk_queue.empty() && now < end; ++sent) {
        TolmBudEndpoint to{};
        if (!current_endpoint(s, &to)) break;
        BulkPacket& head = s->bulk_queue.front();
        const uint64_t n = seal_reliable_packet(s, head.bytes.data(), head.bytes.size(), buf);
        if (n == 0) {
            s->bulk_queue.pop_front();  // the reliability layer asks again after its time-out
            continue;
        }
        const uint64_t wire = wire_size(s, n);
        {
            std::lock_guard<std::mutex> lock(s->pacer_mu);
            TolmBudWirePacer* video = s->bulk_free ? &s->saved_pacer : &s->video_pacer;
            if (tolm_bud_wire_pacer_delay(video, wire, now) != 0 ||
                tolm_bud_wire_pacer_delay(&s->bulk_pacer, wire, now) != 0) {
                ++s->counters.bulk_pacer_waits;
                break;
            }
        }
        // Arbitration may have changed since the drain began (a viewer subscribed, a
        // grant ran out): full speed only while it still allows it.
        if (!active && !upload_lets_bulk_run(s)) break;
        const uint8_t* datagrams[1] = {buf};
        const uint64_t lengths[1] = {n};
        if (send_batch(s, datagrams, lengths, 1, now + kBulkDrainUs) != 1) break;
        tolm_bud_reliability_mark_sent(s->rel[kRelBulk], head.sequence, now);
        charge_wire(s, n);
        {
            std::lock_guard<std::mutex> lock(s->pacer_mu);
            tolm_bud_wire_pacer_charge(&s->bulk_pacer, wire, now);
        }
        s->counters.bulk_bytes += n;
        s->bulk_queue.pop_front();
        now = now_us();
    }
}

}  // namespace tolm::bud

namespace {

using namespace tolm::bud;

int send_reliable(TolmBudSession* s, int which, const uint8_t* data, uint64_t length) {
    if (s == nullptr || (data == nullptr && length != 0)) return -1;
    if (length > kMaxReliablePayload) return -3;
    if (!crypto_ready(s)) return -6;
    int rc;
    {
        std::lock_guard<std::mutex> lock(s->state_mu);
        if (s->rel[which] == nullptr) return -1;
        // A client offering bulk data keeps asking its host for the link, even when its
        // queue is full for now.
        const bool upload = which == kRelBulk && length != 0;
        if (which == kRelBulk && s->bulk_queue.size() >= kBulkWaitingMax) {
            if (upload) upload_note_bulk(s);
            return -4;
        }
        uint32_t first = 0;
        rc = tolm_bud_reliability_send(s->rel[which], data, length, &first);
        if (rc == 0 && upload) upload_note_bulk(s);
        if (rc == 0) {
            if (which == kRelInput) s->last_reliable_input_sent = first;
            ++(which == kRelInput     ? s->counters.input_reliable_sent
               : which == kRelControl ? s->counters.control_sent
                                      : s->counters.bulk_sent);
        }
    }
    if (rc != 0) return rc;
    if (which == kRelBulk) drain_bulk(s);
    // The driver wakes to plan its wait around the new packet's timers. Once woken it
    // plans for the earliest of them, which no later packet moves closer, so a stream of
    // sends wakes it at most once a millisecond instead of once a packet.
    const uint64_t now = now_us();
    const uint64_t woken = s->driver_woken_us.load(std::memory_order_relaxed);
    if (woken == 0 || now < woken || now - woken >= kDriverWakeEveryUs) {
        s->driver_woken_us.store(now, std::memory_order_relaxed);
        tolm_bud_socket_interrupt_wait(s->socket);
    }
    return 0;
}

// Next non-empty reliable message (empty ones are keep-alive probes; bulk delivers them).
int recv_reliable(TolmBudSession* s, int which, uint8_t* buffer, uint64_t capacity,
                  uint64_t* length) {
    if (s == nullptr || length == nullptr) return -1;
    std::lock_guard<std::mutex> lock(s->state_mu);
    if (which == kRelInput) {
        drop_expired_input(s);
        // Realtime input sent after the last reliable message is read before the next one.
        if (!s->input_queue.empty() && s->input_queue.front().has_mark &&
            s->input_queue.front().mark == s->last_reliable_input_delivered) {
            return -6;
        }
    }
    while (!s->has_held[which]) {
        const uint8_t* p = nullptr;
        uint64_t n = 0;
        if (tolm_bud_reliability_pop(s->rel[which], &p, &n) != 0) return -6;
        if (n == 0 && which != kRelBulk) continue;
        s->held[which].assign(p, p + n);
        s->has_held[which] = true;
        if (which == kRelInput) {
            TolmBudReliabilityStats st{};
            tolm_bud_reliability_stats(s->rel[which], &st);
            s->last_reliable_input_delivered = st.delivered;
        }
    }
    std::vector<uint8_t>& m = s->held[which];
    *length = m.size();
    if (buffer != nullptr) {
        if (m.size() > capacity) return -3;
        std::memcpy(buffer, m.data(), m.size());
    }
    s->has_held[which] = false;
    m.clear();
    ++(which == kRelInput     ? s->counters.input_reliable_received
       : which == kRelControl ? s->counters.control_received
                              : s->counters.bulk_received);
    return 0;
}

int send_unreliable(TolmBudSession* s, uint8_t type, const uint8_t* data, uint64_t length) {
    if (s == nullptr || data == nullptr || length == 0) return -1;
    const bool ready = crypto_ready(s);
    if (!ready && !(s->role == TOLM_BUD_ROLE_INITIATOR && crypto_early_ready(s))) return -6;
    // The largest payload that fits one datagram behind the 32-byte media header.
    if (length > kMaxReliablePayload) return -3;
    std::lock_guard<std::mutex> lock(s->state_mu);
    if (type == TOLM_BUD_PACKET_AUDIO && s->audio_blocked) return 0;
    TolmBudHeader h{};
    if (fill_media_metadata(type, data, length, &h) != 0) return -5;
    if (tolm_bud_packet_signal_allowed(type, h.media_signal) != 1) {
        // An input kind this lane does not carry keeps the lane's own signal.
        TolmBudPacketTypePolicy policy{};
        tolm_bud_packet_type_policy(type, &policy);
        h.media_signal = policy.default_signal;
    }
    h.flags |= TOLM_BUD_FLAG_SEALED;
    if (type == TOLM_BUD_PACKET_INPUT_REALTIME) {
        h.input_sequence = s->last_reliable_input_sent;
        h.media_flags |= TOLM_BUD_MEDIA_FLAG_INPUT_SEQUENCE;
    }
    h.sequence = next_sequence(s, type);
    h.connection_id = s->peer_id.load();
    // The audio ring keeps the full form: a resend goes out plain.
    TolmBudHeader wire_header = h;
    const uint8_t* payload = data;
    uint64_t plen = length;
    uint8_t compact[kMaxDatagram];
    if (ready) {
        const uint64_t n =
            compact_for_peer(s, &wire_header, data, length, compact, sizeof(compact));
        if (n != 0) {
            payload = compact;
            plen = n;
        }
    }
    if (sender_budget_try_consume(s, wire_header,
                                  tolm_bud_header_encoded_size(wire_header.flags, 0) + plen +
                                      TOLM_BUD_SEAL_OVERHEAD) != 0) {
        return -4;
    }
    uint8_t buf[kMaxDatagram];
    const uint64_t n = seal_into(s, wire_header, payload, plen, !ready, buf);
    if (n == 0) return -5;
    const int rc = send_raw(s, buf, n);
    if (rc == 0) {
        if (type == TOLM_BUD_PACKET_AUDIO) remember_audio(s, h, data, length);
        ++(type == TOLM_BUD_PACKET_AUDIO ? s->counters.audio_sent
                                         : s->counters.input_realtime_sent);
        count_channel_bytes(s, type == TOLM_BUD_PACKET_AUDIO ? 1 : 2, n);
        ++s->counters.media_packets_sent;
    }
    return rc;
}

// Takes the head of a receive queue; the caller holds the state mutex.
int copy_head(std::deque<Datagram>& q, uint8_t* buffer, uint64_t capacity, uint64_t* length) {
    if (q.empty()) return -6;
    const auto& d = q.front().bytes;
    *length = d.size();
    if (buffer != nullptr) {
        if (d.size() > capacity) return -3;
        std::memcpy(buffer, d.data(), d.size());
    }
    q.pop_front();
    return 0;
}

int take_head(std::deque<Datagram>& q, TolmBudReceivedPacket* out) {
    if (out->owner != nullptr) return -1;
    if (q.empty()) return -6;
    auto* node = new (std::nothrow) Datagram(std::move(q.front()));
    q.pop_front();
    if (node == nullptr) return -2;
    out->owner = node;
    out->data = node->bytes.data();
    out->length = node->bytes.size();
    out->arrival_us = node->arrival_us;
    return 0;
}

// Readies the realtime input head for a read; 0 when one may be read.
int realtime_head_ready(TolmBudSession* s) {
    drop_expired_input(s);
    if (s->input_queue.empty()) return -6;
    return input_head_held(s) ? -6 : 0;
}

void note_realtime_read(TolmBudSession* s, uint32_t sequence, bool has_mark) {
    if (!has_mark) return;
    s->last_marked_input_delivered = sequence;
    s->marked_input_delivered = true;
}

}  // namespace

extern "C" {

void tolm_bud_received_packet_release(TolmBudReceivedPacket* packet) {
    if (packet == nullptr) return;
    delete static_cast<Datagram*>(packet->owner);
    *packet = TolmBudReceivedPacket{};
}

int tolm_bud_session_send_control(TolmBudSession* s, const uint8_t* data, uint64_t length) {
    return send_reliable(s, kRelControl, data, length);
}
int tolm_bud_session_send_input_reliable(TolmBudSession* s, const uint8_t* data, uint64_t length) {
    return send_reliable(s, kRelInput, data, length);
}
int tolm_bud_session_send_bulk(TolmBudSession* s, const uint8_t* data, uint64_t length) {
    return send_reliable(s, kRelBulk, data, length);
}
int tolm_bud_session_recv_control(TolmBudSession* s, uint8_t* buffer, uint64_t capacity,
                                  uint64_t* length) {
    return recv_reliable(s, kRelControl, buffer, capacity, length);
}
int tolm_bud_session_recv_input_reliable(TolmBudSession* s, uint8_t* buffer, uint64_t capacity,
                                         uint64_t* length) {
    return recv_reliable(s, kRelInput, buffer, capacity, length);
}
int tolm_bud_session_recv_bulk(TolmBudSession* s, uint8_t* buffer, uint64_t capacity,
                               uint64_t* length) {
    return recv_reliable(s, kRelBulk, buffer, capacity, length);
}

int tolm_bud_session_send_audio(TolmBudSession* s, const uint8_t* data, uint64_t length) {
    return send_unreliable(s, TOLM_BUD_PACKET_AUDIO, data, length);
}
int tolm_bud_session_send_input_realtime(TolmBudSession* s, const uint8_t* data, uint64_t length) {
    return send_unreliable(s, TOLM_BUD_PACKET_INPUT_REALTIME, data, length);
}

int tolm_bud_session_recv_video(TolmBudSession* s, uint8_t* buffer, uint64_t capacity,
                                uint64_t* length) {
    if (s == nullptr || length == nullptr) return -1;
    std::lock_guard<std::mutex> lock(s->state_mu);
    return copy_head(s->video_queue, buffer, capacity, length);
}
int tolm_bud_session_recv_audio(TolmBudSession* s, uint8_t* buffer, uint64_t capacity,
                                uint64_t* length) {
    if (s == nullptr || length == nullptr) return -1;
    std::lock_guard<std::mutex> lock(s->state_mu);
    return copy_head(s->audio_queue, buffer, capacity, length);
}
int tolm_bud_session_recv_input_realtime(TolmBudSession* s, uint8_t* buffer, uint64_t capacity,
                                         uint64_t* length) {
    if (s == nullptr || length == nullptr) return -1;
    std::lock_guard<std::mutex> lock(s->state_mu);
    const int ready = realtime_head_ready(s);
    if (ready != 0) return ready;
    const uint32_t sequence = s->input_queue.front().sequence;
    const bool marked = s->input_queue.front().has_mark;
    const int rc = copy_head(s->input_queue, buffer, capacity, length);
    if (rc == 0) note_realtime_read(s, sequence, marked);
    return rc;
}

int tolm_bud_session_take_video(TolmBudSession* s, TolmBudReceivedPacket* out) {
    if (s == nullptr || out == nullptr) return -1;
    std::lock_guard<std::mutex> lock(s->state_mu);
    return take_head(s->video_queue, out);
}
int tolm_bud_session_take_audio(TolmBudSession* s, TolmBudReceivedPacket* out) {
    if (s == nullptr || out == nullptr) return -1;
    std::lock_guard<std::mutex> lock(s->state_mu);
    return take_head(s->audio_queue, out);
}
int tolm_bud_session_take_input_realtime(TolmBudSession* s, TolmBudReceivedPacket* out) {
    if (s == nullptr || out == nullptr) return -1;
    if (out->owner != nullptr) return -1;
    std::lock_guard<std::mutex> lock(s->state_mu);
    const int ready = realtime_head_ready(s);
    if (ready != 0) return ready;
    const uint32_t sequence = s->input_queue.front().sequence;
    const bool marked = s->input_queue.front().has_mark;
    const int rc = take_head(s->input_queue, out);
    if (rc == 0) note_realtime_read(s, sequence, marked);
    return rc;
}

int tolm_bud_session_has_pending_receive(TolmBudSession* s, int include_bulk) {
    if (s == nullptr) return 0;
    std::lock_guard<std::mutex> lock(s->state_mu);
    if (!s->video_queue.empty() || !s->audio_queue.empty() || realtime_head_ready(s) == 0) {
        return 1;
    }
    for (int i = 0; i < 3; ++i) {
        if (i == kRelBulk && !include_bulk) continue;
        if (s->has_held[i] || tolm_bud_reliability_has_pending_receive(s->rel[i]) == 1) return 1;
    }
    return 0;
}

}  // extern "C"
