// Sends and controls addressed to one peer, and the transport statistics block.

#include <cstring>
#include <utility>

#include "transport/hub/transport_figures.h"
#include "transport/hub/transport_internal.h"

namespace tolm::transport::hub {

namespace {

// Holds a reference to a peer's session for one call.
struct PeerSession {
    TolmBudSession* session = nullptr;
    int status = -6;
    PeerSession(Transport* t, uint32_t index, uint64_t incarnation, bool require_ready) {
        status = retain_peer_session(t, index, require_ready, incarnation, &session);
    }
    ~PeerSession() { tolm_bud_session_release(session); }
    PeerSession(const PeerSession&) = delete;
    PeerSession& operator=(const PeerSession&) = delete;
};

void set_paused_locked(Transport* t, Peer& p, int paused, bool* resumed) {
    const uint32_t old = p.bulk_paused.exchange(paused != 0 ? 1 : 0);
    if (old != 0 && paused == 0) *resumed = true;
    (void)t;
}

constexpr uint64_t kBucketBounds[9] = {1, 5, 10, 50, 100, 250, 500, 1000, 5000};

void finish_figures(TolmBudPeerLockFigures& f) {
    if (f.count == 0) return;
    const uint64_t needed = (f.count * 95 + 99) / 100;
    uint64_t sum = 0;
    for (int i = 0; i < 9; ++i) {
        sum += f.buckets[i];
        if (sum >= needed) {
            f.p95_bound_us = kBucketBounds[i];
            return;
        }
    }
    f.p95_bound_us = kBucketBounds[8];
}

void peer_figures(Peer& p, uint32_t index, TolmBudPeerLockFigures* out) {
    *out = TolmBudPeerLockFigures{};
    out->connection_index = index;
    out->longest_us = p.lock_stats.longest.load();
    out->slow = p.lock_stats.slow.load();
    out->count = p.lock_stats.count.load();
    for (int i = 0; i < 9; ++i) out->buckets[i] = p.lock_stats.buckets[i].load();
    finish_figures(*out);
}

uint64_t rate(uint64_t now, uint64_t bytes, uint64_t* start, uint64_t* then, uint64_t* last) {
    if (*start == 0 || bytes < *then) {
        *start = now;
        *then = bytes;
        return *last;
    }
    const uint64_t window = now - *start;
    if (window < 100000) return *last;
    *last = (bytes - *then) * 1000000 / window;
    *start = now;
    *then = bytes;
    return *last;
}

}  // namespace

void transport_figures_locked(Transport* t, TolmBudTransportStats* out) {
    const Counters& c = t->counters;
    out->sends_without_index = c.sends_without_index.load();
    out->rebinds_accepted = c.rebinds_accepted.load();
    out->rebind_attempts = c.rebind_attempts.load();
    out->rebinds_refused = c.rebinds_refused.load();
    out->routing_hits = c.routing_hits.load();
    out->routing_unknown = c.routing_unknown.load();
    out->routing_quarantined = c.routing_quarantined.load();
    out->routing_rotations = c.routing_rotations.load();
    out->routing_sync_failures = c.routing_sync_failures.load();
    out->listener_allocation_failures = c.listener_allocation_failures.load();
    out->poll_rounds = c.poll_rounds.load();
    out->lane_limit_hits = c.lane_limit_hits.load();
    out->budget_exhausted_rounds = c.budget_exhausted_rounds.load();
    out->datagrams_received = c.datagrams_received.load();
    out->datagrams_dropped = c.datagrams_dropped.load();
    out->stun_requests_answered = c.stun_requests_answered.load();
    out->stun_stray_responses = c.stun_stray_responses.load();
    out->open_attempts = c.open_attempts.load();
    out->peers_opened = c.peers_opened.load();
    out->opens_rejected = c.opens_rejected.load();
    out->datagrams_ingested = c.datagrams_ingested.load();
    out->ingest_errors = c.ingest_errors.load();
    out->bulk_skipped_paused = c.bulk_skipped_paused.load();
    out->idle_timeouts = c.idle_timeouts.load();
    out->last_packet_type = c.last_packet_type.load();
    out->last_reject_code = c.last_reject_code.load();
    out->last_reject_type = c.last_reject_type.load();
    out->slot_limit = t->slot_limit;
    TolmBudPeerLockFigures all{};
    int top = 0;
    for (uint32_t i = 0; i < t->slot_limit; ++i) {
        Peer& p = t->peers[i];
        TolmBudPeerLockFigures f{};
        peer_figures(p, p.connection_index, &f);
        all.longest_us = f.longest_us > all.longest_us ? f.longest_us : all.longest_us;
        all.slow += f.slow;
        all.count += f.count;
        for (int b = 0; b < 9; ++b) all.buckets[b] += f.buckets[b];
        if (f.count == 0) continue;
        if (f.longest_us >= out->lock_worst.longest_us) out->lock_worst = f;
        // Keep the four peers with the longest waits, highest first.
        int at = top < 4 ? top++ : 3;
        if (at == 3 && top == 4 && out->lock_top[3].longest_us > f.longest_us) continue;
        out->lock_top[at] = f;
        while (at > 0 && out->lock_top[at - 1].longest_us < out->lock_top[at].longest_us) {
            std::swap(out->lock_top[at - 1], out->lock_top[at]);
            --at;
        }
    }
    finish_figures(all);
    out->lock_all = all;
}

}  // namespace tolm::transport::hub

using namespace tolm::transport::hub;

extern "C" {

int tolm_bud_transport_send_datagram_to_peer(TolmBudTransport* t, uint32_t index,
                                             uint64_t incarnation, const uint8_t* data,
                                             uint64_t length) {
    if (t == nullptr || data == nullptr || length == 0) return -1;
    if (index == 0) t->counters.sends_without_index.fetch_add(1);
    PeerSession peer(t, index, incarnation, true);
    if (peer.status != 0) return peer.status;
    // The payload's first byte names its lane; three bytes are too short to carry one.
    const uint8_t lane = length >= 4 ? data[0] : 0;
    if (lane == 3 || lane == 4)
        return tolm_bud_session_send_input_realtime(peer.session, data, length);
    if (lane == 2) return tolm_bud_session_send_audio(peer.session, data, length);
    return tolm_bud_session_send_video(peer.session, data, length);
}

int tolm_bud_transport_send_video_parts_to_peer(TolmBudTransport* t, uint32_t index,
                                                uint64_t incarnation, const TolmVideoHeader* header,
                                                const uint8_t* payload, uint64_t payload_length) {
    if (t == nullptr || index == 0 || header == nullptr) return -1;
    PeerSession peer(t, index, incarnation, true);
    if (peer.status != 0) return peer.status;
    return tolm_bud_session_send_video_datagram_parts(peer.session, header, payload,
                                                      payload_length);
}

int tolm_bud_transport_send_video_parts_batch_to_peer(TolmBudTransport* t, uint32_t index,
                                                      uint64_t incarnation,
                                                      const TolmQuicVideoDatagramPart* parts,
                                                      uint64_t count) {
    if (t == nullptr || index == 0 || parts == nullptr || count == 0 || count > 64) return -1;
    // The smallest admission budget bounds how long finding the peer may take; a batch
    // without any budget needs a ready peer.
    uint32_t smallest = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const uint32_t b = parts[i].admission_budget_us;
        if (b != 0 && (smallest == 0 || b < smallest)) smallest = b;
    }
    const uint64_t started = now_us();
    PeerSession peer(t, index, incarnation, smallest == 0);
    if (peer.status != 0) return peer.status;
    const uint64_t spent = now_us() - started;
    TolmQuicVideoDatagramPart adjusted[64];
    for (uint64_t i = 0; i < count; ++i) {
        adjusted[i] = parts[i];
        for (uint32_t* budget :
             {&adjusted[i].admission_budget_us, &adjusted[i].delivery_budget_us}) {
            if (*budget == 0) continue;
            if (*budget <= spent) return -4;
            *budget -= static_cast<uint32_t>(spent);
        }
    }
    return tolm_bud_session_send_video_datagram_parts_batch(peer.session, adjusted,
                                                            static_cast<uint32_t>(count));
}

int tolm_bud_transport_send_stream_to_peer(TolmBudTransport* t, uint32_t index,
                                           uint64_t incarnation, uint32_t kind, const uint8_t* data,
                                           uint64_t length) {
    if (t == nullptr || data == nullptr || length == 0) return -1;
    if (index == 0) t->counters.sends_without_index.fetch_add(1);
    PeerSession peer(t, index, incarnation, true);
    if (peer.status != 0) return peer.status;
    if (kind == TOLM_STREAM_KIND_INPUT) {
        return tolm_bud_session_send_input_reliable(peer.session, data, length);
    }
    if (kind == TOLM_STREAM_KIND_BULK)
        return tolm_bud_session_send_bulk(peer.session, data, length);
    return tolm_bud_session_send_control(peer.session, data, length);
}

int tolm_bud_transport_send_close(TolmBudTransport* t, uint32_t reason) {
    if (t == nullptr) return -1;
    if (t->server_mode != 0) return -6;
    PeerSession peer(t, 0, 0, false);
    if (peer.status != 0) return -6;
    return tolm_bud_session_send_close(peer.session, static_cast<uint8_t>(reason));
}

int tolm_bud_transport_send_close_to(TolmBudTransport* t, uint32_t index, uint32_t reason) {
    return tolm_bud_transport_send_close_to_peer(t, index, 0, reason);
}

int tolm_bud_transport_send_close_to_peer(TolmBudTransport* t, uint32_t index, uint64_t incarnation,
                                          uint32_t reason) {
    if (t == nullptr) return -1;
    PeerSession peer(t, index, incarnation, false);
    if (peer.status != 0) return peer.status;
    return tolm_bud_session_send_close(peer.session, static_cast<uint8_t>(reason));
}

int tolm_bud_transport_set_bulk_drain_paused(TolmBudTransport* t, int paused) {
    if (t == nullptr) return -1;
    std::lock_guard<std::mutex> lock(t->mu);
    bool resumed = false;
    for (uint32_t i = 0; i < t->slot_limit; ++i)
        set_paused_locked(t, t->peers[i], paused, &resumed);
    if (resumed) wake_poll_thread_locked(t);
    return 0;
}

int tolm_bud_transport_set_bulk_drain_paused_for(TolmBudTransport* t, uint32_t index, int paused) {
    if (t == nullptr || index == 0) return -1;
    std::lock_guard<std::mutex> lock(t->mu);
    for (auto& p : t->peers) {
        if (!p.in_use || p.connection_index != index) continue;
        bool resumed = false;
        set_paused_locked(t, p, paused, &resumed);
        if (resumed) wake_poll_thread_locked(t);
        return 0;
    }
    return -1;
}

int tolm_bud_transport_bulk_drain_paused(TolmBudTransport* t) {
    if (t == nullptr) return 0;
    for (uint32_t i = 0; i < t->slot_limit; ++i) {
        if (t->peers[i].bulk_paused.load() != 0) return 1;
    }
    return 0;
}

int tolm_bud_transport_bulk_drain_paused_for(TolmBudTransport* t, uint32_t index) {
    if (t == nullptr || index == 0) return 0;
    std::lock_guard<std::mutex> lock(t->mu);
    for (auto& p : t->peers) {
        if (p.in_use && p.connection_index == index) return p.bulk_paused.load() != 0 ? 1 : 0;
    }
    return 0;
}

int tolm_bud_transport_get_stats(TolmBudTransport* t, TolmBudTransportStats* out) {
    if (t == nullptr || out == nullptr) return -1;
    *out = TolmBudTransportStats{};
    out->capability = 1;
    std::lock_guard<std::mutex> lock(t->mu);
    transport_figures_locked(t, out);
    const uint64_t now = now_us();
    for (uint32_t i = 0; i < TOLM_BUD_TRANSPORT_MAX_PEERS; ++i) {
        Peer& p = t->peers[i];
        if (!p.in_use || p.session == nullptr) continue;
        ++out->peer_count;
        TolmBudSessionCounters figures{};
        peer_lock(p);
        TolmBudSession* s = tolm_bud_session_retain(p.session);
        p.mu.unlock();
        tolm_bud_session_counters(s, &figures);
        out->total_bytes_sent += figures.bytes_sent;
        out->total_bytes_received += figures.bytes_received;
        out->total_keepalives_received += figures.keepalives_received;
        if (out->peer_present == 0) {
            out->peer_present = 1;
            TolmBudSessionStats session{};
            if (tolm_bud_session_stats(s, &session) == 0) {
                out->rtt_us = session.srtt_us > 0xFFFFFFFFu
                                  ? 0xFFFFFFFFu
                                  : static_cast<uint32_t>(session.srtt_us);
                out->packets_sent =
                    session.counters.media_packets_sent + session.counters.video_packets_sent;
            }
            out->connected = tolm_bud_session_is_ready(s) ? 1 : 0;
            out->connection_index = p.connection_index;
            out->bytes_sent = figures.bytes_sent;
            out->bytes_received = figures.bytes_received;
            out->keepalives_received = figures.keepalives_received;
            out->send_rate = rate(now, figures.bytes_sent, &p.send_window_start,
                                  &p.send_window_bytes, &p.send_rate);
            out->receive_rate = rate(now, figures.bytes_received, &p.recv_window_start,
                                     &p.recv_window_bytes, &p.recv_rate);
            // The session's sender budget follows the measured rate.
            const uint64_t budget = out->send_rate > 0xFFFFFFFFu ? 0xFFFFFFFFu : out->send_rate;
            if (budget != 0) {
                tolm_bud_session_update_sender_budget(s, static_cast<uint32_t>(budget), 1000000);
            }
        }
        tolm_bud_session_release(s);
    }
    return 0;
}

}  // extern "C"
