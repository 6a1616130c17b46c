// Which address a session talks to: the initiator's race over alternate addresses of
// the same peer, and the responder following its peer to a new address, but only for
// packets that prove they belong to the session.

#include <algorithm>

#include "transport/packet/packet_header.h"
#include "transport/session/session_state.h"

namespace tolm::bud {
namespace {

constexpr size_t kAlternatesAtOpen = 5;
constexpr size_t kAlternatesMax = 9;
constexpr uint32_t kLearnedMax = 4;
constexpr uint64_t kAlternateResendUs = 400000;

bool is_known(const TolmBudSession* s, const TolmBudEndpoint& e) {
    if (s->has_endpoint && tolm_bud_endpoint_equal(&s->endpoint, &e)) return true;
    return std::any_of(s->alternates.begin(), s->alternates.end(), [&](const Alternate& a) {
        return tolm_bud_endpoint_equal(&a.endpoint, &e);
    });
}

// Opens a packet into scratch space without touching the replay window.
bool probe(TolmBudSession* s, const TolmBudReceivePathDecision& d, const uint8_t* datagram,
           bool allow_replay) {
    uint8_t scratch[kMaxDatagram];
    uint64_t n = 0;
    std::lock_guard<std::mutex> lock(s->crypto_mu);
    if (s->crypto == nullptr || !tolm_bud_crypto_is_ready(s->crypto)) return false;
    const int rc =
        allow_replay
            ? tolm_bud_crypto_probe_open_allow_replay(s->crypto, datagram, d.header_len, d.payload,
                                                      d.payload_len, scratch, sizeof(scratch), &n)
            : tolm_bud_crypto_probe_open(s->crypto, datagram, d.header_len, d.payload,
                                         d.payload_len, scratch, sizeof(scratch), &n);
    return rc == 0;
}

// A sealed session packet addressed to this session's routing id, not a handshake.
bool sealed_for_us(TolmBudSession* s, const TolmBudHeader& h) {
    if (h.type == TOLM_BUD_PACKET_HANDSHAKE || h.type == TOLM_BUD_PACKET_RESUME ||
        h.type == TOLM_BUD_PACKET_RESUME_REJECT) {
        return false;
    }
    return (h.flags & TOLM_BUD_FLAG_SEALED) != 0 && h.connection_id != 0 &&
           h.connection_id == s->local_id.load();
}

}  // namespace

void add_alternate(TolmBudSession* s, const TolmBudEndpoint& e, uint32_t delay_ms) {
    std::lock_guard<std::mutex> lock(s->path_mu);
    if (s->alternates.size() >= kAlternatesAtOpen || is_known(s, e)) return;
    s->alternates.push_back(Alternate{e, delay_ms, 0});
    s->alternates_active = true;
}

void race_alternates(TolmBudSession* s, const uint8_t* flight, uint64_t len) {
    std::vector<TolmBudEndpoint> due;
    const uint64_t now = now_us();
    {
        std::lock_guard<std::mutex> lock(s->path_mu);
        if (!s->alternates_active || s->alternates.empty() || len == 0) return;
        if (s->race_start_us == 0) s->race_start_us = now;
        const uint64_t elapsed = now - s->race_start_us;
        for (auto& a : s->alternates) {
            if (elapsed < uint64_t{a.delay_ms} * 1000) continue;
            if (a.sent_us != 0 && now - a.sent_us < kAlternateResendUs) continue;
            a.sent_us = now;
            due.push_back(a.endpoint);
        }
    }
    for (const auto& e : due) {
        if (send_to(s, e, flight, len) == 0) ++s->counters.handshake_sends;
    }
}

bool admit_initiator_handshake(TolmBudSession* s, const TolmBudEndpoint* from) {
    std::lock_guard<std::mutex> lock(s->path_mu);
    if (!s->has_endpoint) return false;
    bool accepted = tolm_bud_endpoint_equal(&s->endpoint, from);
    if (!accepted && s->alternates_active) {
        for (const auto& a : s->alternates) {
            if (a.sent_us != 0 && tolm_bud_endpoint_equal(&a.endpoint, from)) {
                s->endpoint = *from;
                accepted = true;
                break;
            }
        }
    }
    // The first address that answers wins the race.
    if (accepted) s->alternates_active = false;
    return accepted;
}

int rebind_decision(TolmBudSession* s, const TolmBudEndpoint* source, const uint8_t* datagram,
                    const TolmBudReceivePathDecision& d) {
    if (s->role != TOLM_BUD_ROLE_RESPONDER) return 0;
    TolmBudEndpoint primary{};
    if (!current_endpoint(s, &primary) || tolm_bud_endpoint_equal(&primary, source)) return 0;
    const TolmBudHeader& h = d.header;
    if (h.type == TOLM_BUD_PACKET_COALESCED) {
        std::vector<std::vector<uint8_t>> inner;
        if (h.connection_id == 0 || h.connection_id != s->local_id.load() ||
            decode_coalesced(h, d.payload, d.payload_len, &inner) != 0) {
            return 0;
        }
        // Every inner packet must belong here, and one at least must be fresh.
        bool fresh = false;
        for (const auto& packet : inner) {
            TolmBudReceivePathDecision id{};
            if (tolm_bud_packet_receive_path_decision(packet.data(), packet.size(), now_us(),
                                                      &id) != 0 ||
                id.header.type == TOLM_BUD_PACKET_COALESCED || !sealed_for_us(s, id.header) ||
                !probe(s, id, packet.data(), true)) {
                return 0;
            }
            if (id.header.type != TOLM_BUD_PACKET_INPUT_RELIABLE &&
                probe(s, id, packet.data(), false)) {
                fresh = true;
            }
        }
        return fresh ? 1 : 0;
    }
    if (!sealed_for_us(s, h)) return 0;
    // A replayed reliable input packet is harmless (the lane drops duplicates); anything
    // else must be fresh, or a recorded packet could drag the session to another address.
    return probe(s, d, datagram, h.type == TOLM_BUD_PACKET_INPUT_RELIABLE) ? 1 : 0;
}

}  // namespace tolm::bud

using namespace tolm::bud;

extern "C" {

int tolm_bud_session_add_learned_endpoint(TolmBudSession* s, const TolmBudEndpoint* e) {
    if (s == nullptr || e == nullptr || !tolm_bud_endpoint_is_valid(e)) return -1;
    std::lock_guard<std::mutex> recv(s->recv_mu);
    if (s->role != TOLM_BUD_ROLE_INITIATOR || crypto_ready(s) || s->flight_len == 0) return -6;
    {
        std::lock_guard<std::mutex> lock(s->path_mu);
        bool same_host = s->has_endpoint && tolm_bud_endpoint_same_address(&s->endpoint, e);
        for (const auto& a : s->alternates) {
            same_host = same_host || tolm_bud_endpoint_same_address(&a.endpoint, e);
        }
        if (!same_host || is_known(s, *e) || s->alternates.size() >= kAlternatesMax ||
            s->learned_count >= kLearnedMax) {
            return -6;
        }
        const uint64_t now = now_us();
        if (!s->alternates_active || s->race_start_us == 0) {
            s->alternates_active = true;
            s->race_start_us = now;
        }
        const uint64_t elapsed_ms = (now - s->race_start_us) / 1000;
        s->alternates.push_back(Alternate{
            *e, elapsed_ms > 0xFFFFFFFEu ? 0xFFFFFFFFu : static_cast<uint32_t>(elapsed_ms), 0});
        ++s->learned_count;
    }
    race_alternates(s, s->flight, s->flight_len);
    return 0;
}

int tolm_bud_session_matches_endpoint(TolmBudSession* s, const TolmBudEndpoint* e) {
    if (s == nullptr || e == nullptr) return 0;
    std::lock_guard<std::mutex> lock(s->path_mu);
    if (!s->has_endpoint) return 0;
    if (tolm_bud_endpoint_equal(&s->endpoint, e)) return 1;
    if (!s->alternates_active) return 0;
    return std::any_of(s->alternates.begin(), s->alternates.end(),
                       [&](const Alternate& a) {
                           return a.sent_us != 0 && tolm_bud_endpoint_equal(&a.endpoint, e);
                       })
               ? 1
               : 0;
}

int tolm_bud_session_selected_endpoint(TolmBudSession* s, TolmBudEndpoint* out) {
    if (s == nullptr || out == nullptr) return -1;
    const bool ready = crypto_ready(s);
    std::lock_guard<std::mutex> lock(s->path_mu);
    if (!ready || !s->has_endpoint || s->alternates_active) return -6;
    *out = s->endpoint;
    return 0;
}

int tolm_bud_session_can_accept_endpoint_rebind_with_path(TolmBudSession* s,
                                                          const TolmBudEndpoint* source,
                                                          const uint8_t* datagram, uint64_t length,
                                                          const TolmBudReceivePathDecision* path) {
    if (s == nullptr || source == nullptr || datagram == nullptr || path == nullptr ||
        length == 0 || length > kMaxDatagram) {
        return 0;
    }
    std::lock_guard<std::mutex> recv(s->recv_mu);
    return rebind_decision(s, source, datagram, *path);
}

int tolm_bud_session_can_accept_endpoint_rebind(TolmBudSession* s, const TolmBudEndpoint* source,
                                                const uint8_t* datagram, uint64_t length) {
    if (datagram == nullptr || length == 0 || length > kMaxDatagram) return 0;
    TolmBudReceivePathDecision path{};
    if (tolm_bud_packet_receive_path_decision(datagram, length, now_us(), &path) != 0) return 0;
    return tolm_bud_session_can_accept_endpoint_rebind_with_path(s, source, datagram, length,
                                                                 &path);
}

}  // extern "C"
