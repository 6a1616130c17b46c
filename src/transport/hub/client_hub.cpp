// The client hub: one socket and one reader thread shared by up to 32 client
// transports, so every remote display window reaches the host from one address.

#include <pthread.h>

#include <cstring>
#include <memory>
#include <new>

#include "transport/hub/transport_internal.h"
#include "transport/packet/packet_policy.h"

namespace tolm::transport::hub {

namespace {

void queue_stun(HubSlot& slot, const TolmBudEndpoint& source, const uint8_t* data, uint64_t length,
                int32_t status) {
    if (slot.count >= kStunQueue) return;
    StunEntry& e = slot.queue[(slot.head + slot.count) % kStunQueue];
    e.source = source;
    e.length = length;
    std::memcpy(e.bytes, data, length);
    e.status = status;
    ++slot.count;
}

void ingest_into(ClientHub* hub, std::unique_lock<std::mutex>& lock, TolmBudSession* session,
                 const TolmBudEndpoint& source, const uint8_t* data, uint64_t length,
                 uint64_t stamp) {
    TolmBudSession* s = tolm_bud_session_retain(session);
    lock.unlock();
    tolm_bud_session_ingest_datagram_at(s, &source, data, length, stamp);
    tolm_bud_session_release(s);
    lock.lock();
    (void)hub;
}

void handle_datagram(ClientHub* hub, const TolmBudEndpoint& source, const uint8_t* data,
                     uint64_t length, uint64_t stamp) {
    if (is_wake_packet(data, length)) return;
    std::unique_lock<std::mutex> lock(hub->mu);
    if (tolm_stun_is_binding_success_response(data, length)) {
        if (length > kStunEntryMax) return;
        for (auto& slot : hub->slots) {
            if (slot.member != nullptr) queue_stun(slot, source, data, length, 0);
        }
        return;
    }
    TolmStunBindingRequestInfo request{};
    if (tolm_stun_decode_binding_request(data, length, &request) == 0) {
        for (auto& slot : hub->slots) {
            if (slot.member != nullptr && slot.has_spray_token &&
                std::memcmp(slot.spray_token, request.transaction_id, 12) == 0) {
                return;  // one of our own spray probes came back
            }
        }
        int32_t status = -1;
        uint8_t reply[44];
        uint64_t n = 0;
        if (tolm_bud_endpoint_is_valid(&source) &&
            tolm_stun_encode_binding_success_for_bud_endpoint(&request, &source, reply, &n) == 0 &&
            tolm_bud_socket_send(hub->socket, &source, reply, n) == 0) {
            status = 1;
        }
        if (length <= kStunEntryMax) {
            for (auto& slot : hub->slots) {
                if (slot.member != nullptr) queue_stun(slot, source, data, length, status);
            }
        }
        return;
    }
    TolmBudReceivePathDecision path{};
    if (tolm_bud_packet_receive_path_decision(data, length, now_us(), &path) != 0 ||
        !path.receive.accept) {
        return;
    }
    const bool handshake_path = path.hint.handshake != 0;
    for (auto& slot : hub->slots) {
        if (slot.member == nullptr || slot.session == nullptr) continue;
        bool take = false;
        if (handshake_path) {
            take = tolm_bud_session_matches_endpoint(slot.session, &source) &&
                   tolm_bud_session_matches_handshake(slot.session, data, length);
        } else if (path.header.connection_id != 0) {
            take = tolm_bud_session_local_routing_connection_id(slot.session) ==
                   path.header.connection_id;
        }
        if (take) {
            ingest_into(hub, lock, slot.session, source, data, length, stamp);
            return;
        }
    }
    const uint8_t type = path.header.type;
    const bool sealed = (path.header.flags & TOLM_BUD_FLAG_SEALED) != 0;
    if (type != TOLM_BUD_PACKET_RESUME_REJECT &&
        !(type == TOLM_BUD_PACKET_REPAIR_REQUEST && !sealed)) {
        return;
    }
    TolmBudSession* only = nullptr;
    int candidates = 0;
    for (auto& slot : hub->slots) {
        if (slot.member == nullptr || slot.session == nullptr) continue;
        if (tolm_bud_session_matches_endpoint(slot.session, &source) &&
            !tolm_bud_session_is_ready(slot.session)) {
            only = slot.session;
            ++candidates;
        }
    }
    if (candidates == 1) ingest_into(hub, lock, only, source, data, length, stamp);
}

void bump_generation(ClientHub* hub) {
    std::lock_guard<std::mutex> lock(hub->mu);
    ++hub->generation;
    hub->cv.notify_all();
}

void reader(ClientHub* hub) {
    pthread_setname_np(pthread_self(), "bud_hub_reader");
    // Datagrams are read in batches, one system call for up to 32.
    constexpr uint32_t kBatch = 32;
    std::unique_ptr<uint8_t[]> storage(new uint8_t[kBatch * kMaxDatagram]);
    TolmBudRecvSlot slots[kBatch];
    while (hub->stop.load() == 0) {
        if (tolm_bud_socket_wait_readable(hub->socket, 50) == -5) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        int handled = 0;
        while (hub->stop.load() == 0 && handled < 256) {
            for (uint32_t i = 0; i < kBatch; ++i) {
                slots[i] = {};
                slots[i].buffer = storage.get() + uint64_t{i} * kMaxDatagram;
                slots[i].capacity = kMaxDatagram;
            }
            uint32_t got = 0;
            if (tolm_bud_socket_recv_batch(hub->socket, slots, kBatch, &got) != 0) break;
            const uint64_t stamp = hub->timestamps.load() ? now_us() : 0;
            for (uint32_t i = 0; i < got; ++i) {
                if (slots[i].length != 0) {
                    handle_datagram(hub, slots[i].source, slots[i].buffer, slots[i].length, stamp);
                }
                if (++handled % 32 == 0) bump_generation(hub);
            }
        }
        if (handled != 0) bump_generation(hub);
    }
}

}  // namespace

ClientHub* hub_create() {
    return new (std::nothrow) ClientHub();
}

ClientHub* hub_retain(ClientHub* hub) {
    hub->refs.fetch_add(1);
    return hub;
}

void hub_release(ClientHub* hub) {
    if (hub == nullptr || hub->refs.fetch_sub(1) != 1) return;
    hub->stop.store(1);
    if (hub->reader.joinable()) {
        tolm_bud_socket_interrupt_wait(hub->socket);
        hub->reader.join();
    }
    if (hub->socket != nullptr) tolm_bud_socket_close(hub->socket);
    for (auto& slot : hub->slots) {
        if (slot.session != nullptr) tolm_bud_session_release(slot.session);
    }
    delete hub;
}

int hub_open(ClientHub* hub, TolmBudSocket* socket, const char* bind_address, uint16_t port) {
    std::lock_guard<std::mutex> lock(hub->mu);
    if (hub->socket != nullptr) {
        uint16_t local = 0;
        tolm_bud_socket_local_port(hub->socket, &local);
        return port != 0 && port != local ? -1 : 0;
    }
    if (socket != nullptr) {
        hub->socket = tolm_bud_socket_retain(socket);
    } else {
        const int rc = tolm_bud_socket_open_udp(bind_address, port, &hub->socket);
        if (rc != 0) {
            hub->socket = nullptr;
            return rc;
        }
    }
    try {
        hub->reader = std::thread(reader, hub);
    } catch (...) {
        tolm_bud_socket_close(hub->socket);
        hub->socket = nullptr;
        return -5;
    }
    return 0;
}

void hub_set_session(ClientHub* hub, uint32_t slot, TolmBudSession* session) {
    if (slot >= kNoHubSlot) return;
    std::lock_guard<std::mutex> lock(hub->mu);
    HubSlot& s = hub->slots[slot];
    TolmBudSession* old = s.session;
    s.session = tolm_bud_session_retain(session);
    if (old != nullptr) tolm_bud_session_release(old);
    ++hub->generation;
    hub->cv.notify_all();
}

void hub_wake(ClientHub* hub) {
    bump_generation(hub);
}

}  // namespace tolm::transport::hub
