// Session bindings: the host admits only peers whose opening handshake presents a
// binding it has authorised, and revoking a binding closes the peers it admitted.

#include <openssl/crypto.h>

#include <cstring>

#include "transport/hub/transport_internal.h"
#include "transport/packet/packet_policy.h"

namespace tolm::transport::hub {

namespace {

Binding* find_binding_locked(Transport* t, const uint8_t id[32]) {
    Binding* found = nullptr;
    for (auto& b : t->bindings) {
        // Every entry is compared so the time taken does not tell which one matched.
        const bool same = b.in_use && CRYPTO_memcmp(b.value.binding_id, id, 32) == 0;
        if (same && found == nullptr) found = &b;
    }
    return found;
}

}  // namespace

const Binding* binding_for_opening_locked(Transport* t, const uint8_t* data, uint64_t length) {
    TolmBudReceivePathDecision path{};
    if (tolm_bud_packet_receive_path_decision(data, length, now_us(), &path) != 0 ||
        !path.receive.accept || !path.hint.handshake || path.hint.sealed || path.payload_len == 0) {
        return nullptr;
    }
    uint8_t id[32];
    if (tolm_bud_crypto_extract_session_binding_id(path.payload, path.payload_len, id) != 0) {
        OPENSSL_cleanse(id, sizeof(id));
        return nullptr;
    }
    const Binding* b = find_binding_locked(t, id);
    OPENSSL_cleanse(id, sizeof(id));
    if (b == nullptr) return nullptr;
    if (tolm_bud_crypto_verify_session_binding_opening(path.payload, path.payload_len, &b->value) !=
        0) {
        return nullptr;
    }
    return b;
}

}  // namespace tolm::transport::hub

using namespace tolm::transport::hub;

extern "C" {

int tolm_bud_transport_authorize_session_binding(TolmBudTransport* t, const uint8_t binding_id[32],
                                                 const uint8_t binding_key[32]) {
    if (t == nullptr || binding_id == nullptr || binding_key == nullptr) return -1;
    std::lock_guard<std::mutex> lock(t->mu);
    if (Binding* b = find_binding_locked(t, binding_id)) {
        return CRYPTO_memcmp(b->value.binding_key, binding_key, 32) == 0 ? 0 : -1;
    }
    for (auto& b : t->bindings) {
        if (b.in_use) continue;
        std::memcpy(b.value.binding_id, binding_id, 32);
        std::memcpy(b.value.binding_key, binding_key, 32);
        b.in_use = true;
        return 0;
    }
    return -2;
}

int tolm_bud_transport_revoke_session_binding(TolmBudTransport* t, const uint8_t binding_id[32]) {
    return tolm_bud_transport_revoke_session_binding_with_reason(t, binding_id, 0);
}

int tolm_bud_transport_revoke_session_binding_with_reason(TolmBudTransport* t,
                                                          const uint8_t binding_id[32],
                                                          uint32_t reason) {
    if (t == nullptr || binding_id == nullptr) return -1;
    uint32_t indices[TOLM_BUD_TRANSPORT_MAX_PEERS];
    uint64_t incarnations[TOLM_BUD_TRANSPORT_MAX_PEERS];
    int noted = 0;
    {
        std::lock_guard<std::mutex> lock(t->mu);
        Binding* b = find_binding_locked(t, binding_id);
        if (b == nullptr) return -6;
        uint8_t id[32];
        std::memcpy(id, b->value.binding_id, 32);
        OPENSSL_cleanse(&b->value, sizeof(b->value));
        b->in_use = false;
        for (uint32_t i = 0; i < t->slot_limit; ++i) {
            Peer& p = t->peers[i];
            TolmBudSession* s = nullptr;
            uint32_t was_announced = 0;
            uint32_t index = 0;
            uint64_t incarnation = 0;
            {
                std::lock_guard<std::mutex> peer(p.mu);
                if (p.session != nullptr &&
                    tolm_bud_session_matches_session_binding(p.session, id)) {
                    s = tolm_bud_session_retain(p.session);
                    index = p.connection_index;
                    incarnation = p.incarnation;
                    was_announced = p.announced.exchange(0);
                }
            }
            if (s == nullptr) continue;
            // The far side learns why; the close packet may be lost, so it goes three times.
            for (int k = 0; k < 3; ++k)
                tolm_bud_session_send_close(s, static_cast<uint8_t>(reason));
            clear_peer_locked(t, static_cast<int>(i));
            tolm_bud_session_close(s);
            tolm_bud_session_release(s);
            if (was_announced != 0 && noted < static_cast<int>(TOLM_BUD_TRANSPORT_MAX_PEERS)) {
                indices[noted] = index;
                incarnations[noted++] = incarnation;
            }
        }
        OPENSSL_cleanse(id, sizeof(id));
    }
    for (int i = 0; i < noted; ++i)
        fire_closed(t, indices[i], incarnations[i], TOLM_BUD_CLOSE_LOCAL);
    return 0;
}

int tolm_bud_transport_peer_matches_session_binding(TolmBudTransport* t, uint32_t index,
                                                    const uint8_t binding_id[32]) {
    if (t == nullptr || binding_id == nullptr || index == 0) return 0;
    std::lock_guard<std::mutex> lock(t->mu);
    for (auto& p : t->peers) {
        if (!p.in_use || p.session == nullptr || p.connection_index != index) continue;
        std::lock_guard<std::mutex> peer(p.mu);
        return p.announced.load() != 0 && p.session != nullptr &&
                       tolm_bud_session_matches_session_binding(p.session, binding_id)
                   ? 1
                   : 0;
    }
    return 0;
}

int tolm_bud_transport_copy_initiator_binding(TolmBudTransport* from, TolmBudTransport* to) {
    if (from == nullptr || to == nullptr || from == to) return -1;
    TolmBudTransport* first = std::less<TolmBudTransport*>()(from, to) ? from : to;
    TolmBudTransport* second = first == from ? to : from;
    std::lock_guard<std::mutex> a(first->mu);
    std::lock_guard<std::mutex> b(second->mu);
    if (from->server_mode != 0 || to->server_mode != 0 || !from->has_initiator_binding ||
        !from->has_pinned || !to->has_pinned || to->primary != nullptr ||
        to->own_socket != nullptr || CRYPTO_memcmp(from->pinned, to->pinned, 32) != 0) {
        return -1;
    }
    OPENSSL_cleanse(&to->initiator_binding, sizeof(to->initiator_binding));
    to->initiator_binding = from->initiator_binding;
    to->has_initiator_binding = true;
    return 0;
}

}  // extern "C"
