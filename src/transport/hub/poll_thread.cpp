// The transport's poll thread: receives on a server's socket and routes each datagram
// to its peer or opens a listener peer, drives every session's timers, closes idle
// and closed peers, announces peers and hands received messages to the callbacks.

#include <openssl/crypto.h>
#include <pthread.h>

#include <algorithm>
#include <cstring>

#include "transport/hub/transport_internal.h"
#include "transport/packet/packet_header.h"
#include "transport/packet/packet_policy.h"

namespace tolm::transport::hub {

namespace {

using Lock = std::unique_lock<std::mutex>;

constexpr int kRoundBudget = 256;

constexpr uint32_t kReceiveBatch = 32;

struct Round {
    uint8_t buffer[kMaxDatagram];
    // The server's socket is read in batches, one system call for up to 32 datagrams.
    uint8_t batch[kReceiveBatch][kMaxDatagram];
    TolmBudRecvSlot slots[kReceiveBatch];
    int budget = kRoundBudget;
    bool budget_noted = false;
};

// Whether an unrouted datagram may open a new peer, with the reject code otherwise.
bool accept_opens_peer(const uint8_t* data, uint64_t length, uint32_t* code, uint8_t* type) {
    *type = length != 0 ? data[0] : 0;
    if (length == 0) {
        *code = 2;
        return false;
    }
    TolmBudReceivePathDecision path{};
    if (tolm_bud_packet_receive_path_decision(data, length, now_us(), &path) != 0 ||
        !path.receive.accept) {
        *code = 3;
        return false;
    }
    *type = path.header.type;
    if (!path.hint.handshake) {
        *code = 4;
        return false;
    }
    if (path.hint.sealed) {
        *code = 5;
        return false;
    }
    // Only a client hello or a resume hello starts a conversation.
    const uint8_t* p = path.payload;
    const bool tagged =
        path.payload_len >= 8 && std::memcmp(p, "TBUD", 4) == 0 && p[4] == 0 && p[5] == 14;
    const bool opens = tagged && ((path.header.type == TOLM_BUD_PACKET_HANDSHAKE && p[6] == 1) ||
                                  (path.header.type == TOLM_BUD_PACKET_RESUME && p[6] == 4));
    *code = opens ? 0 : 7;
    return opens;
}

bool is_client_finished(const uint8_t* data, uint64_t length) {
    TolmBudHeader h{};
    const uint8_t* p = nullptr;
    uint64_t n = 0;
    if (tolm_bud_packet_decode(data, length, &h, &p, &n) != 0) return false;
    return h.type == TOLM_BUD_PACKET_HANDSHAKE && (h.flags & TOLM_BUD_FLAG_SEALED) == 0 && n >= 8 &&
           std::memcmp(p, "TBUD", 4) == 0 && p[4] == 0 && p[5] == 14 && p[6] == 3;
}

int find_opening_handshake_peer(Transport* t, const uint8_t* data, uint64_t length) {
    if (!is_client_finished(data, length)) return -1;
    int found = -1;
    for (int i = 0; i < static_cast<int>(t->slot_limit); ++i) {
        Peer& p = t->peers[i];
        if (!p.in_use || p.session == nullptr) continue;
        if (tolm_bud_session_matches_handshake(p.session, data, length)) {
            if (found >= 0) return -1;
            found = i;
        }
    }
    return found;
}

void send_open_reject(Transport* t, const TolmBudEndpoint& to, uint32_t code, uint8_t type) {
    TolmBudHeader h{};
    h.type = TOLM_BUD_PACKET_REPAIR_REQUEST;
    const uint8_t payload[4] = {14, static_cast<uint8_t>(code), type, 0};
    uint8_t out[32];
    uint64_t n = 0;
    if (tolm_bud_packet_encode(&h, 0, payload, sizeof(payload), out, sizeof(out), &n) == 0) {
        tolm_bud_socket_send(t->own_socket, &to, out, n);
    }
}

void deliver_to_peer(Transport* t, int slot, const TolmBudEndpoint& from, const uint8_t* data,
                     uint64_t length) {
    Peer& p = t->peers[slot];
    TolmBudSession* s = nullptr;
    peer_lock(p);
    s = tolm_bud_session_retain(p.session);
    if (s != nullptr) {
        t->counters.datagrams_ingested.fetch_add(1);
        if (tolm_bud_session_ingest_datagram(s, &from, data, length) != 0) {
            t->counters.ingest_errors.fetch_add(1);
        }
    }
    p.mu.unlock();
    if (s != nullptr) {
        if (p.session == s) sync_routing_id_locked(t, slot);
        tolm_bud_session_release(s);
    }
}

// Clears a peer and closes its session; returns whether it had been announced.
bool drop_peer_locked(Transport* t, int slot, uint32_t* index, uint64_t* incarnation) {
    Peer& p = t->peers[slot];
    const bool was = p.announced.exchange(0) != 0;
    *index = p.connection_index;
    *incarnation = p.incarnation;
    close_peer_locked(t, slot);
    return was;
}

void closed_unlocked(Transport* t, Lock& lock, bool announced, uint32_t index, uint64_t incarnation,
                     uint32_t reason) {
    if (!announced) return;
    lock.unlock();
    fire_closed(t, index, incarnation, reason);
    lock.lock();
}

// Whether a datagram from a new source proves the session's peer moved there.
// Offers a datagram from a new source to a peer's session, which decides whether it
// proves the peer moved; counted either way.
bool offer_rebind(Transport* t, int slot, const TolmBudEndpoint& from, const uint8_t* data,
                  uint64_t length) {
    t->counters.rebind_attempts.fetch_add(1);
    if (tolm_bud_session_can_accept_endpoint_rebind(t->peers[slot].session, &from, data, length) ==
        0) {
        t->counters.rebinds_refused.fetch_add(1);
        return false;
    }
    t->counters.rebinds_accepted.fetch_add(1);
    return true;
}

int first_peer_matching_binding(Transport* t, const Binding* b) {
    for (int i = 0; i < static_cast<int>(t->slot_limit); ++i) {
        Peer& p = t->peers[i];
        if (p.in_use && p.session != nullptr &&
            tolm_bud_session_matches_session_binding(p.session, b->value.binding_id)) {
            return i;
        }
    }
    return -1;
}

int first_peer_at(Transport* t, const TolmBudEndpoint& from) {
    for (int i = 0; i < static_cast<int>(t->slot_limit); ++i) {
        Peer& p = t->peers[i];
        if (p.in_use && p.session != nullptr &&
            tolm_bud_session_matches_endpoint(p.session, &from)) {
            return i;
        }
    }
    return -1;
}

// Answers STUN binding requests and swallows stray responses; true when it was STUN.
bool handle_unmatched_stun(Transport* t, TolmBudSocket* socket, const TolmBudEndpoint& from,
                           const uint8_t* data, uint64_t length) {
    if (socket == nullptr || length == 0) return false;
    TolmStunBindingRequestInfo request{};
    if (tolm_stun_decode_binding_request(data, length, &request) == 0) {
        uint8_t reply[44];
        uint64_t n = 0;
        if (tolm_bud_endpoint_is_valid(&from) &&
            tolm_stun_encode_binding_success_for_bud_endpoint(&request, &from, reply, &n) == 0) {
            tolm_bud_socket_send(socket, &from, reply, n);
        }
        if (t->own_socket != nullptr) t->counters.stun_requests_answered.fetch_add(1);
        return true;
    }
    if (tolm_stun_is_binding_success_response(data, length)) {
        if (t->own_socket != nullptr) t->counters.stun_stray_responses.fetch_add(1);
        return true;
    }
    return false;
}

// Routes one datagram received on the server's own socket.
void route_datagram(Transport* t, Lock& lock, const TolmBudEndpoint& from, const uint8_t* data,
                    uint64_t length) {
    if (is_wake_packet(data, length)) return;
    t->counters.datagrams_received.fetch_add(1);
    t->counters.last_packet_type.store(length != 0 ? data[0] : 0);
    if (handle_job_packet_locked(t, t->own_socket, from, data, length) ||
        handle_unmatched_stun(t, t->own_socket, from, data, length)) {
        return;
    }
    TolmBudReceivePathDecision path{};
    const bool decoded = tolm_bud_packet_receive_path_decision(data, length, now_us(), &path) == 0;
    if (decoded && length >= 14 && path.receive.accept && !path.hint.handshake &&
        (path.hint.sealed || path.header.type == TOLM_BUD_PACKET_COALESCED)) {
        Route* r = find_route_locked(t, path.header.connection_id, true);
        if (r == nullptr) {
            t->counters.routing_unknown.fetch_add(1);
        } else if (r->state == 2) {
            (r->expiry > now_us() ? t->counters.routing_quarantined : t->counters.routing_unknown)
                .fetch_add(1);
        } else {
            t->counters.routing_hits.fetch_add(1);
            const int slot = r->slot;
            Peer& p = t->peers[slot];
            if (slot < static_cast<int>(t->slot_limit) && p.in_use && p.session != nullptr &&
                p.routing_id == path.header.connection_id) {
                if (tolm_bud_session_matches_endpoint(p.session, &from)) {
                    deliver_to_peer(t, slot, from, data, length);
                    return;
                }
                // A known routing id from a new source.
                if (offer_rebind(t, slot, from, data, length)) {
                    deliver_to_peer(t, slot, from, data, length);
                    return;
                }
            }
        }
        t->counters.datagrams_dropped.fetch_add(1);
        return;
    }
    uint32_t code = 0;
    uint8_t type = 0;
    const bool opens = accept_opens_peer(data, length, &code, &type);
    const bool finished = is_client_finished(data, length);
    const Binding* binding =
        opens && t->require_binding ? binding_for_opening_locked(t, data, length) : nullptr;
    int target = -1;
    if (binding != nullptr) target = first_peer_matching_binding(t, binding);
    if (target < 0 && !finished) target = first_peer_at(t, from);
    if (target < 0 && finished) target = find_opening_handshake_peer(t, data, length);
    if (target >= 0) {
        Peer& p = t->peers[target];
        const bool replaces =
            opens && t->require_binding && binding != nullptr &&
            !tolm_bud_session_matches_session_binding(p.session, binding->value.binding_id);
        if (replaces) {
            // The binding's rightful owner opens again from an address a stale peer holds.
            TolmBudSessionBinding value = binding->value;
            uint32_t index = 0;
            uint64_t incarnation = 0;
            const bool was = drop_peer_locked(t, target, &index, &incarnation);
            closed_unlocked(t, lock, was, index, incarnation, TOLM_BUD_CLOSE_LOCAL);
            binding = binding_for_opening_locked(t, data, length);
            const int slot =
                binding != nullptr && CRYPTO_memcmp(&binding->value, &value, sizeof(value)) == 0
                    ? allocate_listener_peer_locked(t, &binding->value)
                    : -1;
            OPENSSL_cleanse(&value, sizeof(value));
            if (slot >= 0) {
                t->counters.peers_opened.fetch_add(1);
                deliver_to_peer(t, slot, from, data, length);
                return;
            }
            target = -1;
        } else if (!(opens && t->require_binding && binding == nullptr)) {
            deliver_to_peer(t, target, from, data, length);
            return;
        }
    }
    if (decoded && path.receive.accept && !path.hint.handshake &&
        (path.hint.sealed || path.header.type == TOLM_BUD_PACKET_INPUT_RELIABLE) &&
        (path.route.authenticated || path.header.type == TOLM_BUD_PACKET_INPUT_RELIABLE)) {
        for (int i = 0; i < static_cast<int>(t->slot_limit); ++i) {
            Peer& p = t->peers[i];
            if (!p.in_use || p.session == nullptr) continue;
            if (offer_rebind(t, i, from, data, length)) {
                deliver_to_peer(t, i, from, data, length);
                return;
            }
        }
    }
    const int opening = find_opening_handshake_peer(t, data, length);
    if (opening >= 0) {
        deliver_to_peer(t, opening, from, data, length);
        return;
    }
    if (opens) {
        t->counters.open_attempts.fetch_add(1);
        int slot = -1;
        if (t->require_binding) {
            binding = binding_for_opening_locked(t, data, length);
            if (binding == nullptr) {
                code = 9;
            } else {
                slot = allocate_listener_peer_locked(t, &binding->value);
            }
        } else {
            slot = allocate_listener_peer_locked(t, nullptr);
        }
        if (slot >= 0) {
            t->counters.peers_opened.fetch_add(1);
            deliver_to_peer(t, slot, from, data, length);
            return;
        }
        if (code != 9) {
            code = 8;
            t->counters.listener_allocation_failures.fetch_add(1);
        }
    }
    t->counters.opens_rejected.fetch_add(1);
    t->counters.last_reject_code.store(code);
    t->counters.last_reject_type.store(type);
    if (code >= 2 && t->own_socket != nullptr) send_open_reject(t, from, code, type);
    t->counters.datagrams_dropped.fetch_add(1);
}

void server_receive(Transport* t, Lock& lock, Round& round) {
    const uint64_t first = now_us();
    uint32_t read = 0;
    while (read < 256 && t->own_socket != nullptr) {
        if (read != 0 && now_us() - first >= 1000) break;
        const uint32_t want = std::min<uint32_t>(kReceiveBatch, 256 - read);
        for (uint32_t i = 0; i < want; ++i) {
            round.slots[i] = {};
            round.slots[i].buffer = round.batch[i];
            round.slots[i].capacity = kMaxDatagram;
        }
        uint32_t got = 0;
        if (tolm_bud_socket_recv_batch(t->own_socket, round.slots, want, &got) != 0) break;
        read += got;
        for (uint32_t i = 0; i < got && t->own_socket != nullptr; ++i) {
            route_datagram(t, lock, round.slots[i].source, round.slots[i].buffer,
                           round.slots[i].length);
        }
    }
}

// Whether the slot still holds this very peer life.
bool same_life(Peer& p, TolmBudSession* s, uint64_t incarnation) {
    return p.in_use && p.session == s && p.incarnation == incarnation;
}

using RecvFn = int (*)(TolmBudSession*, uint8_t*, uint64_t, uint64_t*);
using TakeFn = int (*)(TolmBudSession*, TolmBudReceivedPacket*);

// One delivery of a datagram lane; false when the lane has nothing more. Packet
// callbacks get the payload without a copy.
bool fire_datagram(Transport* t, Lock& lock, Round& round, Peer& p, TolmBudSession* s,
                   uint64_t incarnation, RecvFn recv, TakeFn take) {
    if (!same_life(p, s, incarnation) || !tolm_bud_session_is_ready(s)) return false;
    const auto& c = t->callbacks;
    const bool packets = t->peer_callbacks.on_datagram_peer == nullptr &&
                         (c.on_datagram_packet_ex != nullptr || c.on_datagram_packet != nullptr);
    TolmBudReceivedPacket packet{};
    uint64_t n = 0;
    if (packets ? take(s, &packet) != 0 : recv(s, round.buffer, sizeof(round.buffer), &n) != 0) {
        return false;
    }
    --round.budget;
    const uint32_t index = p.connection_index;
    lock.unlock();
    if (t->peer_callbacks.on_datagram_peer != nullptr) {
        t->peer_callbacks.on_datagram_peer(t->context, index, incarnation, round.buffer, n);
    } else if (packets) {
        if (c.on_datagram_packet_ex != nullptr) {
            c.on_datagram_packet_ex(t->context, index, &packet);
        } else {
            c.on_datagram_packet(t->context, &packet);
        }
        tolm_bud_received_packet_release(&packet);
    } else if (c.on_datagram_ex != nullptr) {
        c.on_datagram_ex(t->context, index, round.buffer, n);
    } else if (c.on_datagram != nullptr) {
        c.on_datagram(t->context, round.buffer, n);
    }
    lock.lock();
    return true;
}

bool fire_stream(Transport* t, Lock& lock, Round& round, Peer& p, TolmBudSession* s,
                 uint64_t incarnation, uint32_t lane, RecvFn recv) {
    if (!same_life(p, s, incarnation) || !tolm_bud_session_is_ready(s)) return false;
    uint64_t n = 0;
    if (recv(s, round.buffer, sizeof(round.buffer), &n) != 0) return false;
    --round.budget;
    const uint32_t index = p.connection_index;
    lock.unlock();
    const auto& c = t->callbacks;
    if (t->peer_callbacks.on_stream_data_peer != nullptr) {
        t->peer_callbacks.on_stream_data_peer(t->context, index, incarnation, lane, round.buffer, n,
                                              0);
    } else if (c.on_stream_data_lane != nullptr) {
        c.on_stream_data_lane(t->context, index, lane, round.buffer, n, 0);
    } else if (c.on_stream_data_ex != nullptr) {
        c.on_stream_data_ex(t->context, index, round.buffer, n, 0);
    } else if (c.on_stream_data != nullptr) {
        c.on_stream_data(t->context, round.buffer, n, 0);
    }
    lock.lock();
    return true;
}

bool budget_left(Transport* t, Round& round) {
    if (round.budget > 0) return true;
    if (!round.budget_noted) {
        round.budget_noted = true;
        t->counters.budget_exhausted_rounds.fetch_add(1);
    }
    return false;
}

// Runs one lane up to its limit; counts a lane-limit hit when the limit stopped it.
template <typename Fire>
void run_lane(Transport* t, Round& round, int limit, Fire fire) {
    int done = 0;
    while (done < limit && budget_left(t, round) && t->stop.load() == 0 && fire()) ++done;
    if (done == limit) t->counters.lane_limit_hits.fetch_add(1);
}

void deliveries(Transport* t, Lock& lock, Round& round, Peer& p, TolmBudSession* s, uint64_t inc) {
    // Realtime and reliable input alternate so neither starves the other.
    int realtime = 0;
    int reliable = 0;
    bool more_realtime = true;
    bool more_reliable = true;
    while ((more_realtime || more_reliable) && t->stop.load() == 0 && budget_left(t, round)) {
        if (more_realtime && realtime < 32) {
            more_realtime =
                fire_datagram(t, lock, round, p, s, inc, tolm_bud_session_recv_input_realtime,
                              tolm_bud_session_take_input_realtime);
            if (more_realtime && ++realtime == 32) {
                more_realtime = false;
                t->counters.lane_limit_hits.fetch_add(1);
            }
        }
        if (more_reliable && reliable < 32 && budget_left(t, round)) {
            more_reliable =
                fire_stream(t, lock, round, p, s, inc, TOLM_BUD_STREAM_LANE_INPUT_RELIABLE,
                            tolm_bud_session_recv_input_reliable);
            if (more_reliable && ++reliable == 32) {
                more_reliable = false;
                t->counters.lane_limit_hits.fetch_add(1);
            }
        }
    }
    run_lane(t, round, 16, [&] {
        return fire_datagram(t, lock, round, p, s, inc, tolm_bud_session_recv_audio,
                             tolm_bud_session_take_audio);
    });
    run_lane(t, round, 32, [&] {
        return fire_stream(t, lock, round, p, s, inc, TOLM_BUD_STREAM_LANE_CONTROL,
                           tolm_bud_session_recv_control);
    });
    run_lane(t, round, 8, [&] {
        return fire_datagram(t, lock, round, p, s, inc, tolm_bud_session_recv_video,
                             tolm_bud_session_take_video);
    });
    if (p.bulk_paused.load() != 0) {
        if (tolm_bud_session_has_pending_receive(s, 1) != 0) t->counters.bulk_skipped_paused++;
        return;
    }
    run_lane(t, round, 32, [&] {
        return fire_stream(t, lock, round, p, s, inc, TOLM_BUD_STREAM_LANE_BULK,
                           tolm_bud_session_recv_bulk);
    });
}

// One peer's share of the round; returns whether its session has receive work left.
bool peer_pass(Transport* t, Lock& lock, Round& round, int slot) {
    Peer& p = t->peers[slot];
    if (!p.in_use || p.session == nullptr) return false;
    peer_lock(p);
    TolmBudSession* s = tolm_bud_session_retain(p.session);
    p.mu.unlock();
    if (s == nullptr) return false;
    const uint64_t inc = p.incarnation;
    if (t->hub == nullptr && t->own_socket == nullptr) {
        tolm_bud_session_poll(s);
    } else {
        tolm_bud_session_tick(s);
    }
    const bool ready = tolm_bud_session_is_ready(s) != 0;
    TolmBudSessionCounters figures{};
    tolm_bud_session_counters(s, &figures);
    const uint64_t now = now_us();
    if (figures.bytes_received != p.last_received) {
        p.last_received = figures.bytes_received;
        p.last_activity = now;
    }
    uint32_t index = 0;
    uint64_t incarnation = 0;
    if (p.last_activity != 0 && now >= p.last_activity &&
        now - p.last_activity >= (ready ? kIdleReadyUs : kIdleNotReadyUs)) {
        t->counters.idle_timeouts.fetch_add(1);
        ++p.idle_timeouts;
        const bool was = drop_peer_locked(t, slot, &index, &incarnation);
        tolm_bud_session_release(s);
        closed_unlocked(t, lock, was, index, incarnation, TOLM_BUD_CLOSE_LOCAL);
        return false;
    }
    if (ready && (p.last_keepalive_sent == 0 || now - p.last_keepalive_sent >= kKeepaliveUs)) {
        if (tolm_bud_session_send_keepalive(s) == 0) {
            p.last_keepalive_sent = now;
            ++p.keepalives_sent;
        }
    }
    if (tolm_bud_session_is_peer_closed(s)) {
        const uint8_t reason = tolm_bud_session_peer_close_reason(s);
        const bool was = drop_peer_locked(t, slot, &index, &incarnation);
        tolm_bud_session_release(s);
        closed_unlocked(t, lock, was, index, incarnation,
                        reason == 3 ? TOLM_BUD_CLOSE_PEER_REASON_3 : 0);
        return false;
    }
    if (ready && p.announced.exchange(1) == 0) {
        index = p.connection_index;
        lock.unlock();
        fire_connected(t, index, inc);
        lock.lock();
    }
    if (ready && same_life(p, s, inc) && p.announced.load() != 0 &&
        figures.keepalives_received != p.last_keepalives_received) {
        p.last_keepalives_received = figures.keepalives_received;
        if (t->peer_callbacks.on_keepalive_peer != nullptr) {
            index = p.connection_index;
            lock.unlock();
            t->peer_callbacks.on_keepalive_peer(t->context, index, inc);
            lock.lock();
        }
    }
    if (t->stop.load() == 0 && same_life(p, s, inc)) deliveries(t, lock, round, p, s, inc);
    const bool pending =
        same_life(p, s, inc) && tolm_bud_session_has_pending_receive(s, p.bulk_paused.load() == 0);
    tolm_bud_session_release(s);
    return pending;
}

void idle_wait(Transport* t, Lock& lock, bool busy, uint64_t generation) {
    uint32_t ms = busy ? 50 : 500;
    for (auto& p : t->peers) {
        if (p.in_use && p.session != nullptr) ms = tolm_bud_session_wait_timeout_ms(p.session, ms);
    }
    if (t->job.active != 0) {
        const uint64_t now = now_us();
        uint64_t next = t->job.deadline;
        if ((t->job.kind == 1 || t->job.kind == 2 || t->job.kind == 4) && t->job.next_send < next) {
            next = t->job.next_send;
        }
        if (t->job.kind == 3 && t->job.schedule_index < t->job.schedule_count) {
            const uint64_t at =
                t->job.start + uint64_t{t->job.schedule[t->job.schedule_index]} * 1000;
            if (at < next) next = at;
        }
        const uint64_t left = next > now ? (next - now + 999) / 1000 : 0;
        if (left < ms) ms = static_cast<uint32_t>(left);
    }
    if (t->hub != nullptr) {
        ClientHub* hub = t->hub;
        lock.unlock();
        {
            std::unique_lock<std::mutex> hub_lock(hub->mu);
            hub->cv.wait_for(hub_lock, std::chrono::milliseconds(ms),
                             [&] { return hub->generation != generation || t->stop.load() != 0; });
        }
        lock.lock();
        return;
    }
    if (t->own_socket != nullptr) {
        TolmBudSocket* socket = tolm_bud_socket_retain(t->own_socket);
        lock.unlock();
        if (tolm_bud_socket_wait_readable(socket, ms) == -5) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        tolm_bud_socket_close(socket);
        lock.lock();
        return;
    }
    t->cv.wait_for(lock, std::chrono::milliseconds(ms < 1 ? 1 : ms));
}

// Whether a queued STUN entry tells of an address of the host worth racing: an
// answer to our port spray, or a punch request the host sent towards us.
bool names_learned_endpoint(Transport* t, const StunEntry& e) {
    if (e.status == 0) {
        TolmBudEndpoint mapped{};
        return t->has_spray_token && tolm_stun_decode_binding_response_for_bud_endpoint(
                                         t->spray_token, e.bytes, e.length, &mapped) == 0;
    }
    TolmStunBindingRequestInfo request{};
    return tolm_stun_decode_binding_request(e.bytes, e.length, &request) == 0 &&
           request.attribute_present != 0 && request.kind == 2;
}

void drain_hub_stun(Transport* t) {
    ClientHub* hub = t->hub;
    if (hub == nullptr || t->hub_slot >= kNoHubSlot) return;
    TolmBudEndpoint learned[kStunQueue];
    int collected = 0;
    {
        std::lock_guard<std::mutex> hub_lock(hub->mu);
        HubSlot& slot = hub->slots[t->hub_slot];
        while (slot.count > 0) {
            StunEntry& e = slot.queue[slot.head];
            slot.head = (slot.head + 1) % kStunQueue;
            --slot.count;
            if (e.status == 0) {
                handle_job_packet_locked(t, hub->socket, e.source, e.bytes, e.length);
            } else if (t->job.active != 0 && t->job.kind == 3 &&
                       tolm_bud_endpoint_equal(&e.source, &t->job.target)) {
                if (t->job.punch.peer_requests_received < 255)
                    ++t->job.punch.peer_requests_received;
                if (e.status >= 1 && t->job.punch.peer_requests_answered < 255) {
                    ++t->job.punch.peer_requests_answered;
                }
            }
            if (collected < kStunQueue && t->server_mode == 0 && names_learned_endpoint(t, e)) {
                learned[collected++] = e.source;
            }
        }
    }
    if (collected == 0 || !t->peers[0].in_use) return;
    TolmBudSession* s = nullptr;
    {
        std::lock_guard<std::mutex> lock(t->peers[0].mu);
        s = tolm_bud_session_retain(t->peers[0].session);
    }
    for (int i = 0; i < collected && s != nullptr; ++i) {
        if (tolm_bud_session_add_learned_endpoint(s, &learned[i]) == 0) t->learned_endpoints++;
    }
    tolm_bud_session_release(s);
}

}  // namespace

void poll_thread(Transport* t) {
    pthread_setname_np(pthread_self(), "bud_transport");
    Round* round = new Round();
    while (t->stop.load() == 0) {
        uint64_t generation = 0;
        if (t->hub != nullptr) {
            std::lock_guard<std::mutex> hub_lock(t->hub->mu);
            generation = t->hub->generation;
        }
        Lock lock(t->mu);
        drain_hub_stun(t);
        if (t->job.active != 0 && receive_socket_locked(t) != nullptr) {
            step_job_locked(t);
        }
        if (t->own_socket != nullptr) server_receive(t, lock, *round);
        round->budget = kRoundBudget;
        round->budget_noted = false;
        const bool server = t->own_socket != nullptr;
        const int visit = server ? static_cast<int>(t->slot_limit) : 1;
        const int start =
            visit > 1 ? static_cast<int>(t->rotation++ % static_cast<uint32_t>(visit)) : 0;
        int visited = 0;
        bool pending = false;
        for (int k = 0; k < visit && t->stop.load() == 0; ++k) {
            const int slot = (start + k) % visit;
            if (!t->peers[slot].in_use || t->peers[slot].session == nullptr) continue;
            ++visited;
            pending = peer_pass(t, lock, *round, slot) || pending;
            if (round->budget <= 0) break;
        }
        t->counters.poll_rounds.fetch_add(1);
        if (t->stop.load() != 0) break;
        if (visited == 0) {
            idle_wait(t, lock, false, generation);
        } else if (!pending) {
            idle_wait(t, lock, true, generation);
        }
    }
    delete round;
}

}  // namespace tolm::transport::hub
