// Coalescing: up to four small sealed packets (control, keep-alive, acknowledgement,
// feedback) ride in one datagram of type 25; a later packet of the same sequence space
// may leave out its sequence number when it follows from the one before it.

#include <cstring>

#include "transport/packet/packet_header.h"
#include "transport/session/session_state.h"

namespace tolm::bud {
namespace {

constexpr uint64_t kCoalesceMaxPacket = 512;
constexpr uint64_t kCoalesceEstimateMax = 1216;
constexpr uint64_t kCoalesceAgeUs = 999;
constexpr uint64_t kInnerMin = TOLM_BUD_HEADER_BASE;
constexpr uint8_t kFull = 0, kShort = 1;

bool coalescable(uint8_t type) {
    return type == TOLM_BUD_PACKET_CONTROL || type == TOLM_BUD_PACKET_KEEPALIVE ||
           type == TOLM_BUD_PACKET_ACK || type == TOLM_BUD_PACKET_FEEDBACK;
}

uint64_t entry_estimate(uint64_t len) {
    return len + 2 + (len > 127 ? 1 : 0);
}

int space_of(uint8_t type) {
    TolmBudPacketTypePolicy policy{};
    if (tolm_bud_packet_type_policy(type, &policy) != 0 || policy.sequence_space > 8) return -1;
    return policy.sequence_space;
}

uint32_t sequence_of(const uint8_t* p) {
    return (uint32_t{p[2]} << 24) | (uint32_t{p[3]} << 16) | (uint32_t{p[4]} << 8) | p[5];
}

// Writes a varint of at most max_bytes; returns the bytes written or 0 when it does not fit.
uint64_t put_varint(uint64_t v, uint8_t* out, uint64_t room, int max_bytes) {
    uint64_t n = 0;
    do {
        if (n >= room || n >= static_cast<uint64_t>(max_bytes)) return 0;
        const uint8_t low = v & 0x7F;
        v >>= 7;
        out[n++] = static_cast<uint8_t>(low | (v != 0 ? 0x80 : 0));
    } while (v != 0);
    return n;
}

bool get_varint(const uint8_t* p, uint64_t room, int max_bytes, uint64_t* value, uint64_t* used) {
    uint64_t v = 0;
    for (int i = 0; i < max_bytes; ++i) {
        if (static_cast<uint64_t>(i) >= room) return false;
        v |= uint64_t{p[i] & 0x7Fu} << (7 * i);
        if ((p[i] & 0x80) == 0) {
            *value = v;
            *used = static_cast<uint64_t>(i) + 1;
            return true;
        }
    }
    return false;
}

// Sends what is pending; the caller holds coalesce_mu.
int flush_locked(TolmBudSession* s) {
    const uint32_t count = s->coalesce_count;
    if (count == 0) return 0;
    if (count == 1) {
        const int rc = send_raw_now(s, s->coalesce[0].data(), s->coalesce[0].size());
        if (rc == 0) s->coalesce_count = 0;
        return rc;
    }
    uint64_t estimate = 1;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t len = s->coalesce[i].size();
        if (len < kInnerMin || len > kMaxDatagram) return -3;
        estimate += entry_estimate(len);
    }
    if (estimate > kCoalesceEstimateMax - 1) return -3;
    TolmBudHeader h{};
    h.type = TOLM_BUD_PACKET_COALESCED;
    if (tolm_bud_packet_default_flags(h.type, 0, &h.flags) != 0) return -5;
    h.sequence = next_sequence(s, h.type);
    h.connection_id = s->peer_id.load();
    uint8_t out[kMaxDatagram];
    uint32_t hlen = 0;
    if (tolm_bud_header_encode(&h, 0, out, sizeof(out), &hlen) != 0) return -5;
    if (hlen + estimate > kMaxDatagram) return -5;
    uint64_t at = hlen;
    out[at++] = static_cast<uint8_t>(count);
    bool has_ref[9] = {};
    uint32_t ref[9] = {};
    uint64_t saved = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const auto& pkt = s->coalesce[i];
        const int space = space_of(pkt[0]);
        const uint32_t seq = sequence_of(pkt.data());
        const uint32_t delta = space >= 0 && has_ref[space] ? seq - ref[space] : 0;
        const bool shortened = space >= 0 && has_ref[space] && delta < (1u << 21);
        if (space >= 0) {
            has_ref[space] = true;
            ref[space] = seq;
        }
        if (at >= sizeof(out)) return -3;
        out[at++] = shortened ? kShort : kFull;
        const uint64_t len = shortened ? pkt.size() - 4 : pkt.size();
        uint64_t w = put_varint(len, out + at, sizeof(out) - at, 2);
        if (w == 0) return -3;
        at += w;
        if (shortened) {
            w = put_varint(delta, out + at, sizeof(out) - at, 3);
            if (w == 0) return -3;
            at += w;
            if (at + len > sizeof(out)) return -3;
            std::memcpy(out + at, pkt.data(), 2);
            std::memcpy(out + at + 2, pkt.data() + 6, pkt.size() - 6);
            saved += 4 - w;
        } else {
            if (at + len > sizeof(out)) return -3;
            std::memcpy(out + at, pkt.data(), pkt.size());
        }
        at += len;
    }
    const int rc = send_raw_now(s, out, at);
    if (rc != 0) return rc;
    s->coalesce_count = 0;
    ++s->counters.coalesced_sent;
    s->counters.coalesced_inner_sent += count;
    s->counters.coalesce_bytes_saved += saved;
    return 0;
}

}  // namespace

int coalesce_or_send(TolmBudSession* s, const uint8_t* data, uint64_t len) {
    std::lock_guard<std::mutex> lock(s->coalesce_mu);
    const bool join = len >= kInnerMin && len <= kCoalesceMaxPacket && coalescable(data[0]) &&
                      (data[1] & TOLM_BUD_FLAG_SEALED) != 0;
    if (!join) {
        // Whatever waits goes first, so packets leave in the order they were made.
        flush_locked(s);
        return send_raw_now(s, data, len);
    }
    const uint64_t now = now_us();
    if (s->coalesce_count != 0 && now - s->coalesce_since_us > kCoalesceAgeUs) {
        ++s->counters.coalesce_age_flushes;
        const int rc = flush_locked(s);
        if (rc != 0) return rc;
    }
    if (s->coalesce_count != 0) {
        uint64_t estimate = 1 + entry_estimate(len);
        for (uint32_t i = 0; i < s->coalesce_count; ++i) {
            estimate += entry_estimate(s->coalesce[i].size());
        }
        if (s->coalesce_count >= 4 || estimate >= kCoalesceEstimateMax) {
            const int rc = flush_locked(s);
            if (rc != 0) return rc;
        }
    }
    const bool was_empty = s->coalesce_count == 0;
    s->coalesce[s->coalesce_count++].assign(data, data + len);
    if (was_empty) {
        s->coalesce_since_us = now;
        tolm_bud_socket_interrupt_wait(s->socket);
    }
    if (s->coalesce_count == 4) return flush_locked(s);
    return 0;
}

int flush_coalesced(TolmBudSession* s) {
    std::lock_guard<std::mutex> lock(s->coalesce_mu);
    return flush_locked(s);
}

bool coalesce_age(TolmBudSession* s, uint64_t now, uint64_t* age) {
    std::lock_guard<std::mutex> lock(s->coalesce_mu);
    if (s->coalesce_count == 0) return false;
    *age = now > s->coalesce_since_us ? now - s->coalesce_since_us : 0;
    return true;
}

int decode_coalesced(const TolmBudHeader& outer, const uint8_t* p, uint64_t len,
                     std::vector<std::vector<uint8_t>>* inner) {
    inner->clear();
    if ((outer.flags & TOLM_BUD_FLAG_SEALED) != 0 || len == 0 || p[0] == 0 || p[0] > 4) return -1;
    const uint32_t count = p[0];
    uint64_t at = 1;
    bool has_ref[9] = {};
    uint32_t ref[9] = {};
    for (uint32_t i = 0; i < count; ++i) {
        if (at >= len) return -1;
        const uint8_t form = p[at++];
        if (form != kFull && form != kShort) return -1;
        uint64_t length = 0, used = 0;
        if (!get_varint(p + at, len - at, 2, &length, &used)) return -1;
        at += used;
        const uint64_t lo = form == kFull ? kInnerMin : kInnerMin - 4;
        const uint64_t hi = form == kFull ? kMaxDatagram : kMaxDatagram - 4;
        if (length < lo || length > hi) return -1;
        if (form == kShort) {
            uint64_t delta = 0;
            if (!get_varint(p + at, len - at, 3, &delta, &used)) return -1;
            at += used;
            if (length > len - at) return -1;
            const uint8_t type = p[at];
            const int space = space_of(type);
            if (type == TOLM_BUD_PACKET_COALESCED || space < 0 || !has_ref[space]) return -1;
            const uint32_t seq = ref[space] + static_cast<uint32_t>(delta);
            std::vector<uint8_t> pkt(length + 4);
            pkt[0] = p[at];
            pkt[1] = p[at + 1];
            pkt[2] = static_cast<uint8_t>(seq >> 24);
            pkt[3] = static_cast<uint8_t>(seq >> 16);
            pkt[4] = static_cast<uint8_t>(seq >> 8);
            pkt[5] = static_cast<uint8_t>(seq);
            std::memcpy(pkt.data() + 6, p + at + 2, length - 2);
            ref[space] = seq;
            inner->push_back(std::move(pkt));
        } else {
            if (length > len - at) return -1;
            const uint8_t type = p[at];
            if (type == TOLM_BUD_PACKET_COALESCED) return -1;
            const int space = space_of(type);
            if (space >= 0) {
                has_ref[space] = true;
                ref[space] = sequence_of(p + at);
            }
            inner->emplace_back(p + at, p + at + length);
        }
        at += length;
    }
    return at == len ? 0 : -1;
}

}  // namespace tolm::bud
