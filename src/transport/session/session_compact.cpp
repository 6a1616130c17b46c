// The compact media form (audio body alone, input packets without their framing) on the
// wire when the peer said it takes it, and the reliability layer's way to the wire.

#include "transport/session/session_dispatch.h"

namespace tolm::bud {
namespace {

// A signal the type cannot carry falls back to the type's own.
uint8_t allowed_signal(uint8_t type, uint8_t signal) {
    if (tolm_bud_packet_signal_allowed(type, signal) == 1) return signal;
    TolmBudPacketTypePolicy policy{};
    tolm_bud_packet_type_policy(type, &policy);
    return policy.default_signal;
}

}  // namespace

uint64_t compact_for_peer(TolmBudSession* s, TolmBudHeader* h, const uint8_t* payload, uint64_t len,
                          uint8_t* out, uint64_t capacity) {
    const int feature = tolm_bud_compact_feature(h->type);
    if (feature == 0 || (s->peer_caps.load() & static_cast<uint32_t>(feature)) == 0) return 0;
    uint64_t n = 0;
    if (tolm_bud_compact_encode(h->type, h->input_sequence, payload, len, out, capacity, &n) != 0 ||
        n == 0) {
        return 0;
    }
    h->flags |= TOLM_BUD_FLAG_COMPACT;
    return n;
}

int expand_compact(TolmBudHeader* h, const uint8_t* compact, uint64_t len, uint8_t* out,
                   uint64_t capacity, uint64_t* out_len) {
    uint32_t mark = 0;
    if (tolm_bud_compact_decode(h->type, compact, len, out, capacity, out_len, &mark) != 0) {
        return -1;
    }
    h->flags &= static_cast<uint8_t>(~TOLM_BUD_FLAG_TIMESTAMP);
    if (h->type == TOLM_BUD_PACKET_INPUT_REALTIME) {
        h->input_sequence = mark;
        h->media_flags |= TOLM_BUD_MEDIA_FLAG_INPUT_SEQUENCE;
    }
    if (h->type == TOLM_BUD_PACKET_INPUT_REALTIME || h->type == TOLM_BUD_PACKET_INPUT_RELIABLE) {
        TolmBudPacketTypePolicy policy{};
        tolm_bud_packet_type_policy(h->type, &policy);
        h->media_signal =
            allowed_signal(h->type, tolm_bud_input_signal(out, *out_len, policy.default_signal));
    }
    return 0;
}

void count_channel_bytes(TolmBudSession* s, uint8_t channel, uint64_t bytes) {
    if (channel < 7)
        __atomic_add_fetch(&s->counters.channel_bytes_sent[channel], bytes, __ATOMIC_RELAXED);
}

int intercept_reliable(TolmBudSession* s, const uint8_t* datagram, uint64_t len) {
    if (len < TOLM_BUD_HEADER_BASE || !crypto_ready(s)) return -1;
    if (datagram[0] == TOLM_BUD_PACKET_BULK) return bulk_intercept(s, datagram, len);
    TolmBudHeader h{};
    const uint8_t* payload = nullptr;
    uint64_t plen = 0;
    if (tolm_bud_packet_decode(datagram, len, &h, &payload, &plen) != 0) return -1;
    TolmBudPacketTypePolicy policy{};
    if (tolm_bud_packet_type_policy(h.type, &policy) != 0) return -1;
    uint8_t compact[kMaxDatagram];
    const bool fragment = (h.flags & TOLM_BUD_FLAG_FRAGMENT) != 0;
    if (!fragment && !policy.transport_control && policy.channel < 6) {
        // Data packets carry their send time, deadline and signal like media packets do.
        TolmBudHeader m{};
        if (fill_media_metadata(h.type, payload, plen, &m) != 0) return -1;
        m.media_signal = allowed_signal(h.type, m.media_signal);
        m.sequence = h.sequence;
        m.flags |= TOLM_BUD_FLAG_SEALED | TOLM_BUD_FLAG_RELIABLE;
        if (h.type == TOLM_BUD_PACKET_INPUT_RELIABLE) {
            const uint64_t n = compact_for_peer(s, &m, payload, plen, compact, sizeof(compact));
            if (n != 0) {
                payload = compact;
                plen = n;
            }
        }
        h = m;
    } else {
        h.flags |= TOLM_BUD_FLAG_SEALED;
    }
    h.connection_id = s->peer_id.load();
    const uint64_t wire = tolm_bud_header_encoded_size(h.flags, 0) + plen + TOLM_BUD_SEAL_OVERHEAD;
    if (sender_budget_try_consume(s, h, wire) != 0) return -1;
    uint8_t buf[kMaxDatagram];
    const uint64_t n = seal_into(s, h, payload, plen, false, buf);
    if (n == 0 || send_raw(s, buf, n) != 0) return -1;
    count_channel_bytes(s, policy.channel, n);
    return 0;
}

}  // namespace tolm::bud
