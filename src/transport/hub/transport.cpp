// Transport creation, the peer table, routing ids, listen, connect and close.

#include <openssl/crypto.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

#include "transport/hub/transport_internal.h"
#include "transport/session/session_clock.h"

namespace tolm::transport::hub {

uint64_t now_us() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count()) +
           tolm::bud::clock_offset_us();
}

namespace {

uint32_t slot_limit_from(uint32_t configured) {
    if (configured != 0) return configured > 8 ? 8 : configured;
    const char* text = std::getenv("TOLM_BUD_MAX_PEER_SLOTS");
    if (text == nullptr || *text == 0) return 8;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*end != 0 || value < 1 || value > 7) return 8;
    return static_cast<uint32_t>(value);
}

void bucket_for(PeerLockStats& s, uint64_t waited) {
    static constexpr uint64_t kBounds[8] = {2, 6, 11, 51, 101, 251, 501, 1001};
    int b = 8;
    if (waited < 5000) {
        for (int i = 0; i < 8; ++i) {
            if (waited < kBounds[i]) {
                b = i;
                break;
            }
        }
    }
    s.buckets[b].fetch_add(1, std::memory_order_relaxed);
}

// Assigns the connection index and incarnation of a new peer life.
bool take_index_and_incarnation(Transport* t, int slot, TolmBudSession* session, bool listener) {
    uint32_t index = t->fixed_index;
    if (index == 0) {
        if (listener) {
            index = static_cast<uint32_t>(slot) + 1;
        } else if (t->next_index <= 1) {
            index = 1;
            t->next_index = 2;
        } else {
            index = t->next_index++;
        }
    }
    if (tolm_bud_session_set_connection_index(session, index) != 0) return false;
    if (t->incarnations == UINT64_MAX) return false;
    Peer& p = t->peers[slot];
    p.connection_index = index;
    p.incarnation = ++t->incarnations;
    return true;
}

void reset_peer_figures(Peer& p) {
    p.send_window_start = p.send_window_bytes = p.send_rate = 0;
    p.recv_window_start = p.recv_window_bytes = p.recv_rate = 0;
    p.last_activity = now_us();
    p.last_received = 0;
    p.last_keepalive_sent = 0;
    p.keepalives_sent = 0;
    p.last_keepalives_received = 0;
    p.lock_stats.slow = 0;
    p.announced.store(0);
}

void retire_route(Transport* t, Route& live) {
    Route& r = t->retired[t->retired_counter % kRetiredRoutes];
    r = live;
    r.slot = -1;
    r.state = 2;
    r.expiry = now_us() + kRouteQuarantineUs;
    ++t->retired_counter;
    live = Route{};
}

void close_sockets_locked(Transport* t) {
    if (t->listen_socket != nullptr) tolm_bud_socket_close(t->listen_socket);
    t->listen_socket = nullptr;
    if (t->own_socket != nullptr) tolm_bud_socket_close(t->own_socket);
    t->own_socket = nullptr;
}

void cleanse_and_free(Transport* t) {
    if (t->listen_socket != nullptr) tolm_bud_socket_close(t->listen_socket);
    t->listen_socket = nullptr;
    if (t->hub != nullptr) {
        {
            std::lock_guard<std::mutex> lock(t->hub->mu);
            if (t->hub_slot < kNoHubSlot) {
                HubSlot& slot = t->hub->slots[t->hub_slot];
                if (slot.member == t) {
                    if (slot.session != nullptr) tolm_bud_session_release(slot.session);
                    slot = HubSlot{};
                }
            }
        }
        hub_release(t->hub);
        t->hub = nullptr;
    }
    OPENSSL_cleanse(&t->identity, sizeof(t->identity));
    OPENSSL_cleanse(t->pinned, sizeof(t->pinned));
    OPENSSL_cleanse(t->ticket_key, sizeof(t->ticket_key));
    OPENSSL_cleanse(&t->initiator_binding, sizeof(t->initiator_binding));
    for (auto& b : t->bindings) {
        OPENSSL_cleanse(&b.value, sizeof(b.value));
        b.in_use = false;
    }
    delete t;
}

int create_internal(const TolmBudTransportConfig* c, const TolmBudTransportPeerCallbacks* pc,
                    TolmBudTransport** out) {
    if (c == nullptr || out == nullptr) {
        if (c != nullptr && c->listen_socket != nullptr) tolm_bud_socket_close(c->listen_socket);
        return -1;
    }
    *out = nullptr;
    const bool bound = c->binding_id != nullptr && c->binding_key != nullptr;
    bool refused = (c->binding_id == nullptr) != (c->binding_key == nullptr);
    if (c->first_alternate != nullptr &&
        (!bound || c->server_mode != 0 || c->pinned_peer_key == nullptr ||
         !tolm_bud_endpoint_is_valid(c->first_alternate))) {
        refused = true;
    }
    if (c->hub_of != nullptr &&
        (c->server_mode != 0 || c->hub_socket != nullptr || c->listen_socket != nullptr)) {
        refused = true;
    }
    if (c->bind_address != nullptr && std::strlen(c->bind_address) > 63) refused = true;
    if (refused) {
        if (c->listen_socket != nullptr) tolm_bud_socket_close(c->listen_socket);
        return -1;
    }
    auto* t = new (std::nothrow) TolmBudTransport();
    if (t == nullptr) {
        if (c->listen_socket != nullptr) tolm_bud_socket_close(c->listen_socket);
        return -2;
    }
    t->server_mode = c->server_mode != 0 ? 1 : 0;
    if (c->identity != nullptr) {
        std::memcpy(&t->identity, c->identity, sizeof(t->identity));
        t->has_identity = true;
    }
    if (c->pinned_peer_key != nullptr) {
        std::memcpy(t->pinned, c->pinned_peer_key, 32);
        t->has_pinned = true;
    }
    t->psk_cache = c->resumption_cache;
    if (c->first_alternate != nullptr) {
        t->first_alternate = *c->first_alternate;
        t->has_first_alternate = true;
        t->first_alternate_delay = c->first_alternate_delay_ms;
    }
    t->listen_socket = c->listen_socket;
    if (t->server_mode == 0) {
        ClientHub* hub = nullptr;
        if (c->hub_of != nullptr) {
            std::lock_guard<std::mutex> lock(c->hub_of->mu);
            if (c->hub_of->hub != nullptr) hub = hub_retain(c->hub_of->hub);
        } else {
            hub = hub_create();
        }
        if (hub == nullptr) {
            cleanse_and_free(t);
            return -1;
        }
        t->hub = hub;
        {
            std::lock_guard<std::mutex> lock(hub->mu);
            for (uint32_t i = 0; i < TOLM_BUD_HUB_MAX_MEMBERS; ++i) {
                if (hub->slots[i].member == nullptr) {
                    hub->slots[i] = HubSlot{};
                    hub->slots[i].member = t;
                    t->hub_slot = i;
                    break;
                }
            }
            if (hub->socket != nullptr) tolm_bud_socket_local_port(hub->socket, &t->local_port);
        }
        if (t->hub_slot == kNoHubSlot) {
            cleanse_and_free(t);
            return -2;
        }
        if (c->hub_socket != nullptr) {
            const int rc = hub_open(hub, c->hub_socket, nullptr, 0);
            if (rc != 0) {
                cleanse_and_free(t);
                return rc;
            }
            tolm_bud_socket_local_port(hub->socket, &t->local_port);
        }
    }
    if (c->ticket_key != nullptr) {
        std::memcpy(t->ticket_key, c->ticket_key, 32);
        t->has_ticket_key = true;
    }
    if (bound) {
        std::memcpy(t->initiator_binding.binding_id, c->binding_id, 32);
        std::memcpy(t->initiator_binding.binding_key, c->binding_key, 32);
        t->has_initiator_binding = true;
    }
    t->fixed_index = c->fixed_connection_index;
    t->require_binding = c->require_session_binding != 0;
    t->next_index = 1;
    t->slot_limit = slot_limit_from(c->peer_slots);
    if (c->bind_address != nullptr && c->bind_address[0] != 0) {
        std::strncpy(t->bind_address, c->bind_address, sizeof(t->bind_address) - 1);
        t->has_bind_address = true;
    }
    t->context = c->context;
    t->callbacks = *c;
    if (pc != nullptr) t->peer_callbacks = *pc;
    try {
        t->poll_thread = std::thread(poll_thread, t);
    } catch (...) {
        cleanse_and_free(t);
        return -5;
    }
    *out = t;
    return 0;
}

}  // namespace

void peer_lock(Peer& peer) {
    const uint64_t before = now_us();
    peer.mu.lock();
    const uint64_t after = now_us();
    if (after < before) return;
    const uint64_t waited = after - before;
    PeerLockStats& s = peer.lock_stats;
    uint64_t longest = s.longest.load(std::memory_order_relaxed);
    while (waited > longest && !s.longest.compare_exchange_weak(longest, waited)) {
    }
    s.total.fetch_add(waited, std::memory_order_relaxed);
    s.count.fetch_add(1, std::memory_order_relaxed);
    if (waited >= 5000) s.slow.fetch_add(1, std::memory_order_relaxed);
    bucket_for(s, waited);
}

TolmBudSocket* receive_socket_locked(Transport* t) {
    if (t->own_socket != nullptr) return t->own_socket;
    if (t->hub != nullptr && t->hub->socket != nullptr) return t->hub->socket;
    if (t->hub == nullptr && t->peers[0].in_use && t->peers[0].session != nullptr) {
        return tolm_bud_session_socket(t->peers[0].session);
    }
    return nullptr;
}

Peer* lock_peer_locked(Transport* t, uint32_t index, bool require_ready) {
    Peer* found = nullptr;
    if (index == 0) {
        if (t->own_socket == nullptr && t->peers[0].in_use && t->peers[0].session != nullptr) {
            found = &t->peers[0];
        }
    } else {
        for (auto& p : t->peers) {
            if (p.in_use && p.session != nullptr && p.connection_index == index) {
                found = &p;
                break;
            }
        }
    }
    if (found == nullptr) return nullptr;
    peer_lock(*found);
    if (found->session != nullptr &&
        (!require_ready || tolm_bud_session_is_ready(found->session))) {
        return found;
    }
    found->mu.unlock();
    return nullptr;
}

Peer* lock_peer(Transport* t, uint32_t index, bool require_ready) {
    std::lock_guard<std::mutex> lock(t->mu);
    return lock_peer_locked(t, index, require_ready);
}

int retain_peer_session(Transport* t, uint32_t index, bool require_ready, uint64_t incarnation,
                        TolmBudSession** out) {
    *out = nullptr;
    if (incarnation != 0 && index == 0) return -1;
    std::unique_lock<std::mutex> lock(t->mu);
    Peer* p = lock_peer_locked(t, index, false);
    if (p == nullptr) return -6;
    TolmBudSession* s = nullptr;
    if (p->in_use && (incarnation == 0 || p->incarnation == incarnation)) {
        s = tolm_bud_session_retain(p->session);
    }
    p->mu.unlock();
    lock.unlock();
    if (s == nullptr) return -6;
    if (require_ready && !tolm_bud_session_is_ready(s)) {
        tolm_bud_session_release(s);
        return -6;
    }
    *out = s;
    return 0;
}

Route* find_route_locked(Transport* t, uint64_t id, bool include_retired) {
    for (auto& r : t->live) {
        if (r.state == 1 && r.id == id) return &r;
    }
    if (!include_retired) return nullptr;
    for (auto& r : t->retired) {
        if (r.state == 2 && r.id == id) return &r;
    }
    return nullptr;
}

bool sync_routing_id_locked(Transport* t, int slot) {
    Peer& p = t->peers[slot];
    const uint64_t id = tolm_bud_session_local_routing_connection_id(p.session);
    auto fail = [&] {
        t->counters.routing_sync_failures.fetch_add(1);
        return false;
    };
    if (p.session == nullptr || id == 0) return fail();
    if (id == p.routing_id) return true;
    if (static_cast<uint32_t>(slot) >= t->slot_limit) return fail();
    Route* free_entry = nullptr;
    Route* mine = nullptr;
    for (auto& r : t->live) {
        if (r.state == 1 && r.id == id) {
            if (r.slot != slot) return fail();
            mine = &r;
            break;
        }
        if (r.state == 0 && free_entry == nullptr) free_entry = &r;
    }
    if (mine == nullptr) {
        const uint64_t now = now_us();
        for (auto& r : t->retired) {
            if (r.state == 2 && r.id == id && r.expiry > now) return fail();
        }
        if (free_entry == nullptr) return fail();
        *free_entry = Route{id, 0, slot, 1};
    }
    const uint64_t old = p.routing_id;
    p.routing_id = id;
    if (old != 0) {
        for (auto& r : t->live) {
            if (r.state == 1 && r.id == old && r.slot == slot) {
                retire_route(t, r);
                t->counters.routing_rotations.fetch_add(1);
                break;
            }
        }
    }
    return true;
}

void clear_peer_locked(Transport* t, int slot) {
    Peer& p = t->peers[slot];
    if (t->hub != nullptr && slot == 0) hub_set_session(t->hub, t->hub_slot, nullptr);
    if (p.routing_id != 0) {
        for (auto& r : t->live) {
            if (r.state == 1 && r.id == p.routing_id && r.slot == slot) {
                retire_route(t, r);
                break;
            }
        }
    }
    TolmBudSession* session = nullptr;
    {
        std::lock_guard<std::mutex> lock(p.mu);
        session = p.session;
        p.session = nullptr;
    }
    p.in_use = false;
    p.incarnation = 0;
    p.connection_index = 0;
    p.routing_id = 0;
    reset_peer_figures(p);
    p.last_activity = 0;
    p.idle_timeouts = 0;
    if (session != nullptr && session == t->primary) {
        t->primary = nullptr;
        for (auto& other : t->peers) {
            if (other.in_use && other.session != nullptr) {
                t->primary = other.session;
                break;
            }
        }
    }
    bool any = false;
    for (auto& other : t->peers) any = any || (other.in_use && other.session != nullptr);
    if (!any) t->next_index = 1;
}

void close_peer_locked(Transport* t, int slot) {
    Peer& p = t->peers[slot];
    TolmBudSession* s = nullptr;
    {
        std::lock_guard<std::mutex> lock(p.mu);
        s = tolm_bud_session_retain(p.session);
    }
    clear_peer_locked(t, slot);
    if (s != nullptr) {
        tolm_bud_session_close(s);
        tolm_bud_session_release(s);
    }
}

void close_all_peers_locked(Transport* t) {
    for (int i = 0; i < static_cast<int>(TOLM_BUD_TRANSPORT_MAX_PEERS); ++i) {
        close_peer_locked(t, i);
    }
}

bool assign_peer_locked(Transport* t, int slot, TolmBudSession* session, bool listener) {
    Peer& p = t->peers[slot];
    if (!take_index_and_incarnation(t, slot, session, listener)) return false;
    // The hub's peers repair video from the receiver's acknowledgements, so a clean link
    // sends each chunk once.
    tolm_bud_session_set_video_acknowledgements(session, 1);
    {
        std::lock_guard<std::mutex> lock(p.mu);
        p.session = session;
    }
    p.in_use = true;
    if (!sync_routing_id_locked(t, slot)) {
        {
            std::lock_guard<std::mutex> lock(p.mu);
            p.session = nullptr;
        }
        p.in_use = false;
        p.incarnation = 0;
        p.connection_index = 0;
        return false;
    }
    reset_peer_figures(p);
    if (t->primary == nullptr) t->primary = session;
    return true;
}

int allocate_listener_peer_locked(Transport* t, const TolmBudSessionBinding* binding) {
    if (t->own_socket == nullptr) return -1;
    TolmBudSessionOptions o{};
    o.role = TOLM_BUD_ROLE_RESPONDER;
    o.identity = t->has_identity ? &t->identity : nullptr;
    o.ticket_key = t->has_ticket_key ? t->ticket_key : nullptr;
    o.shared_socket = t->own_socket;
    if (binding != nullptr) {
        o.binding_id = binding->binding_id;
        o.binding_key = binding->binding_key;
    }
    TolmBudSession* s = nullptr;
    if (tolm_bud_session_open(&o, &s) != 0) return -1;
    for (int i = 0; i < static_cast<int>(t->slot_limit); ++i) {
        if (t->peers[i].in_use || t->peers[i].session != nullptr) continue;
        if (assign_peer_locked(t, i, s, true)) return i;
        break;
    }
    tolm_bud_session_close(s);
    return -1;
}

void fire_closed(Transport* t, uint32_t index, uint64_t incarnation, uint32_t reason) {
    if (t->peer_callbacks.on_closed_peer != nullptr) {
        t->peer_callbacks.on_closed_peer(t->context, index, incarnation, reason);
    } else if (t->callbacks.on_closed_ex != nullptr) {
        t->callbacks.on_closed_ex(t->context, index, reason);
    } else if (t->callbacks.on_closed != nullptr) {
        t->callbacks.on_closed(t->context, reason);
    }
}

void fire_connected(Transport* t, uint32_t index, uint64_t incarnation) {
    if (t->peer_callbacks.on_connected_peer != nullptr) {
        t->peer_callbacks.on_connected_peer(t->context, index, incarnation);
    } else if (t->callbacks.on_connected_ex != nullptr) {
        t->callbacks.on_connected_ex(t->context, index);
    } else if (t->callbacks.on_connected != nullptr) {
        t->callbacks.on_connected(t->context);
    }
}

void wake_poll_thread_locked(Transport* t) {
    if (t->hub != nullptr) {
        hub_wake(t->hub);
    } else if (t->own_socket != nullptr) {
        tolm_bud_socket_interrupt_wait(t->own_socket);
    } else if (t->peers[0].session != nullptr) {
        tolm_bud_socket_interrupt_wait(tolm_bud_session_socket(t->peers[0].session));
    }
    t->cv.notify_all();
}

namespace {

int qt_configure_credentials(void*, const TolmQuicCredentialConfig*) {
    return 0;
}

int qt_listen(void* context, uint16_t port) {
    auto* t = static_cast<Transport*>(context);
    if (t == nullptr) return -1;
    std::lock_guard<std::mutex> lock(t->mu);
    if (t->primary != nullptr || t->own_socket != nullptr) return -1;
    TolmBudSocket* socket = t->listen_socket;
    t->listen_socket = nullptr;
    if (socket == nullptr) {
        const int rc = tolm_bud_socket_open_udp(t->has_bind_address ? t->bind_address : nullptr,
                                                port, &socket);
        if (rc != 0) return rc;
    }
    uint16_t local = 0;
    if (tolm_bud_socket_local_port(socket, &local) != 0 || local == 0 ||
        (port != 0 && local != port)) {
        tolm_bud_socket_close(socket);
        return -5;
    }
    t->own_socket = socket;
    t->local_port = local;
    wake_poll_thread_locked(t);
    return 0;
}

int qt_connect(void* context, const char* host, uint16_t port, uint16_t local_port,
               const uint8_t*) {
    auto* t = static_cast<Transport*>(context);
    if (t == nullptr || host == nullptr || port == 0) return -1;
    std::lock_guard<std::mutex> lock(t->mu);
    close_all_peers_locked(t);
    close_sockets_locked(t);
    TolmBudEndpoint remote{};
    TolmBudEndpoint secondary{};
    uint32_t secondary_delay = 0;
    const TolmBudEndpoint* alternates = t->alternates;
    const uint32_t* delays = t->alternate_delays;
    uint32_t alternate_count = static_cast<uint32_t>(t->alternate_count);
    if (tolm_bud_endpoint_from_host(host, port, &remote) == 0 &&
        tolm_bud_endpoint_is_valid(&remote)) {
        if (t->has_first_alternate) {
            secondary = t->first_alternate;
            secondary_delay = t->first_alternate_delay;
        }
    } else if (t->has_first_alternate) {
        remote = t->first_alternate;
    } else if (alternate_count != 0) {
        remote = alternates[0];
        ++alternates;
        ++delays;
        --alternate_count;
    } else {
        return -5;
    }
    if (t->hub == nullptr) return -1;
    int rc = hub_open(t->hub, nullptr, t->has_bind_address ? t->bind_address : nullptr, local_port);
    if (rc != 0) return rc;
    TolmBudSessionOptions o{};
    o.role = TOLM_BUD_ROLE_INITIATOR;
    o.identity = t->has_identity ? &t->identity : nullptr;
    o.pinned_peer_key = t->has_pinned ? t->pinned : nullptr;
    o.bind_host = t->has_bind_address ? t->bind_address : nullptr;
    o.bind_port = local_port;
    o.remote = remote;
    o.secondary = secondary;
    o.secondary_delay_ms = secondary_delay;
    o.alternates = alternate_count != 0 ? alternates : nullptr;
    o.alternate_delays_ms = alternate_count != 0 ? delays : nullptr;
    o.alternate_count = alternate_count;
    o.shared_socket = t->hub->socket;
    o.psk_cache_dir = t->psk_cache != nullptr ? t->psk_cache->folder : nullptr;
    if (t->has_initiator_binding) {
        o.binding_id = t->initiator_binding.binding_id;
        o.binding_key = t->initiator_binding.binding_key;
    }
    TolmBudSession* s = nullptr;
    rc = tolm_bud_session_open(&o, &s);
    if (rc != 0) return rc;
    if (t->incarnations == UINT64_MAX || !assign_peer_locked(t, 0, s, false)) {
        clear_peer_locked(t, 0);
        tolm_bud_session_close(s);
        return -5;
    }
    t->primary = s;
    hub_set_session(t->hub, t->hub_slot, s);
    tolm_bud_session_local_port(s, &t->local_port);
    t->cv.notify_all();
    return 0;
}

int qt_close(void* context, uint32_t reason) {
    auto* t = static_cast<Transport*>(context);
    if (t == nullptr) return -1;
    uint32_t indices[TOLM_BUD_TRANSPORT_MAX_PEERS];
    uint64_t incarnations[TOLM_BUD_TRANSPORT_MAX_PEERS];
    int noted = 0;
    {
        std::lock_guard<std::mutex> lock(t->mu);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        for (auto& p : t->peers) {
            if (p.in_use && p.session != nullptr && p.connection_index != 0) {
                indices[noted] = p.connection_index;
                incarnations[noted++] = p.incarnation;
            }
        }
        end_job_locked(t, -5);
        close_all_peers_locked(t);
        close_sockets_locked(t);
    }
    if (t->peer_callbacks.on_closed_peer != nullptr) {
        for (int i = 0; i < noted; ++i) {
            t->peer_callbacks.on_closed_peer(t->context, indices[i], incarnations[i], reason);
        }
    } else if (t->callbacks.on_closed_ex != nullptr) {
        if (noted == 0) t->callbacks.on_closed_ex(t->context, 0, reason);
        for (int i = 0; i < noted; ++i) t->callbacks.on_closed_ex(t->context, indices[i], reason);
    } else if (t->callbacks.on_closed != nullptr) {
        t->callbacks.on_closed(t->context, reason);
    }
    return 0;
}

int qt_send_datagram_to(void* context, uint32_t peer, const uint8_t* data, uint64_t length) {
    return tolm_bud_transport_send_datagram_to_peer(static_cast<Transport*>(context), peer, 0, data,
                                                    length);
}

int qt_send_stream_ex_to(void* context, uint32_t peer, uint32_t kind, const uint8_t* data,
                         uint64_t length, uint32_t) {
    return tolm_bud_transport_send_stream_to_peer(static_cast<Transport*>(context), peer, 0, kind,
                                                  data, length);
}

int qt_send_video_parts_to(void* context, uint32_t peer, const TolmVideoHeader* header,
                           const uint8_t* payload, uint64_t payload_length) {
    auto* t = static_cast<Transport*>(context);
    if (t == nullptr || peer == 0 || header == nullptr) return -1;
    Peer* p = lock_peer(t, peer, true);
    if (p == nullptr) return -6;
    TolmBudSession* s = tolm_bud_session_retain(p->session);
    p->mu.unlock();
    const int rc = tolm_bud_session_send_video_datagram_parts(s, header, payload, payload_length);
    tolm_bud_session_release(s);
    return rc;
}

int qt_send_video_batch_to(void* context, uint32_t peer, const TolmQuicVideoDatagramPart* parts,
                           uint64_t count) {
    return tolm_bud_transport_send_video_parts_batch_to_peer(static_cast<Transport*>(context), peer,
                                                             0, parts, count);
}

int qt_get_stats(void* context, TolmBudTransportStats* stats) {
    return tolm_bud_transport_get_stats(static_cast<Transport*>(context), stats);
}

}  // namespace

}  // namespace tolm::transport::hub

using namespace tolm::transport::hub;

extern "C" {

int tolm_bud_transport_create(const TolmBudTransportConfig* config, TolmBudTransport** out) {
    return create_internal(config, nullptr, out);
}

int tolm_bud_transport_create_with_peer_callbacks(const TolmBudTransportConfig* config,
                                                  const TolmBudTransportPeerCallbacks* callbacks,
                                                  TolmBudTransport** out) {
    return create_internal(config, callbacks, out);
}

void tolm_bud_transport_destroy(TolmBudTransport* t) {
    if (t == nullptr) return;
    if (t->poll_thread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(t->mu);
            t->stop.store(1);
            wake_poll_thread_locked(t);
        }
        t->poll_thread.join();
    }
    {
        std::lock_guard<std::mutex> lock(t->mu);
        end_job_locked(t, -5);
        close_all_peers_locked(t);
        close_sockets_locked(t);
    }
    cleanse_and_free(t);
}

TolmQuicTransportOps tolm_bud_transport_callbacks(TolmBudTransport* t) {
    TolmQuicTransportOps ops{};
    ops.configure_credentials = qt_configure_credentials;
    ops.listen = qt_listen;
    ops.connect = qt_connect;
    ops.send_datagram_to = qt_send_datagram_to;
    ops.send_video_datagram_parts_to = qt_send_video_parts_to;
    ops.send_video_datagram_parts_batch_to = qt_send_video_batch_to;
    ops.send_stream_ex_to = qt_send_stream_ex_to;
    ops.get_stats = qt_get_stats;
    ops.get_capabilities = qt_get_stats;
    ops.close = qt_close;
    ops.context = t;
    return ops;
}

uint16_t tolm_bud_transport_local_port(TolmBudTransport* t) {
    if (t == nullptr) return 0;
    std::lock_guard<std::mutex> lock(t->mu);
    return t->local_port;
}

TolmBudSocket* tolm_bud_transport_socket(TolmBudTransport* t) {
    if (t == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(t->mu);
    return receive_socket_locked(t);
}

int tolm_bud_transport_supports_ipv6(TolmBudTransport* t) {
    TolmBudSocket* s = tolm_bud_transport_socket(t);
    return s != nullptr && tolm_bud_socket_supports_ipv6(s) ? 1 : 0;
}

int tolm_bud_transport_selected_endpoint(TolmBudTransport* t, TolmBudEndpoint* out) {
    if (t == nullptr || out == nullptr) return -1;
    *out = TolmBudEndpoint{};
    TolmBudSession* s = nullptr;
    {
        std::lock_guard<std::mutex> lock(t->mu);
        if (t->own_socket != nullptr || !t->peers[0].in_use) return -6;
        std::lock_guard<std::mutex> peer(t->peers[0].mu);
        s = tolm_bud_session_retain(t->peers[0].session);
    }
    if (s == nullptr) return -6;
    const int rc = tolm_bud_session_selected_endpoint(s, out);
    tolm_bud_session_release(s);
    return rc;
}

int tolm_bud_transport_selected_endpoint_for_peer(TolmBudTransport* t, uint32_t index,
                                                  uint64_t incarnation, TolmBudEndpoint* out) {
    if (t == nullptr || out == nullptr || index == 0 || incarnation == 0) return -1;
    *out = TolmBudEndpoint{};
    TolmBudSession* s = nullptr;
    const int rc = retain_peer_session(t, index, true, incarnation, &s);
    if (rc != 0) return rc;
    int result = -6;
    if (!tolm_bud_socket_is_carrier(tolm_bud_session_socket(s))) {
        result = tolm_bud_session_selected_endpoint(s, out);
    }
    tolm_bud_session_release(s);
    return result;
}

int tolm_bud_transport_add_alternate_endpoint(TolmBudTransport* t, const TolmBudEndpoint* e,
                                              uint32_t delay_ms) {
    if (t == nullptr || e == nullptr || !tolm_bud_endpoint_is_valid(e)) return -1;
    std::lock_guard<std::mutex> lock(t->mu);
    if (t->server_mode != 0 || !t->has_pinned || !t->has_initiator_binding) return -1;
    if (t->alternate_count >= TOLM_BUD_MAX_ALTERNATES) return -6;
    t->alternates[t->alternate_count] = *e;
    t->alternate_delays[t->alternate_count++] = delay_ms;
    return 0;
}

int tolm_bud_transport_add_learned_endpoint(TolmBudTransport* t, const TolmBudEndpoint* e) {
    if (t == nullptr || e == nullptr || !tolm_bud_endpoint_is_valid(e)) return -1;
    TolmBudSession* s = nullptr;
    {
        std::lock_guard<std::mutex> lock(t->mu);
        if (t->server_mode != 0 || !t->peers[0].in_use) return -6;
        std::lock_guard<std::mutex> peer(t->peers[0].mu);
        s = tolm_bud_session_retain(t->peers[0].session);
    }
    if (s == nullptr) return -6;
    const int rc = tolm_bud_session_add_learned_endpoint(s, e);
    if (rc == 0) t->learned_endpoints++;
    tolm_bud_session_release(s);
    return rc;
}

uint32_t tolm_bud_transport_learned_endpoint_count(TolmBudTransport* t) {
    return t != nullptr ? t->learned_endpoints.load() : 0;
}

uint64_t tolm_bud_transport_peer_incarnation(TolmBudTransport* t, uint32_t index) {
    if (t == nullptr || index == 0) return 0;
    std::lock_guard<std::mutex> lock(t->mu);
    for (auto& p : t->peers) {
        if (p.in_use && p.session != nullptr && p.connection_index == index) return p.incarnation;
    }
    return 0;
}

TolmBudTransport* tolm_bud_transport_set_receive_timestamps(TolmBudTransport* t, int on) {
    if (t != nullptr && t->hub != nullptr) t->hub->timestamps.store(on != 0);
    return t;
}

}  // extern "C"
