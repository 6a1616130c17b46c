#include "transport/codec/control/session_messages.h"

#include <cstdio>
#include <cstring>

#include "transport/codec/bytes.h"
#include "transport/codec/control/frame_writer.h"

using namespace tolm::codec;

namespace {

void dotted_quad(uint32_t network_address, char* text) {
    uint8_t b[4];
    std::memcpy(b, &network_address, 4);
    std::snprintf(text, 16, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

bool access_bits_fit(uint8_t bits, uint8_t format) {
    if (format == 1) return (bits & ~0x07) == 0;
    if (format == 2) return (bits & ~0x3F) == 0;
    return false;
}

bool fallback_valid(uint8_t reason, uint8_t kind, uint8_t codec) {
    if (reason < 1 || reason > 3 || kind < 1 || kind > 3 || codec < 1 || codec > 2) return false;
    return kind == 1 || codec == 2;
}

// The exact-length payload of a message of `type` (or `other`), or nullptr.
const uint8_t* exact(const TolmControlMessage* m, uint64_t length, uint32_t type,
                     uint32_t other = 0) {
    const uint8_t* p = payload_of(m, type, other);
    return p != nullptr && m->length == length ? p : nullptr;
}

}  // namespace

int tolm_control_encode_serverinfo_response(const TolmServerInfo* info, uint8_t* out,
                                            uint64_t capacity, uint64_t* needed) {
    if (info == nullptr) return TOLM_ERR_INVALID;
    return tolm_control_encode(TOLM_CONTROL_SERVERINFO_RESPONSE, 0, info->bytes, sizeof info->bytes,
                               out, capacity, needed);
}

int tolm_control_encode_start_stream(const TolmStartStream* start, uint8_t* out, uint64_t capacity,
                                     uint64_t* needed) {
    if (start == nullptr) return TOLM_ERR_INVALID;
    uint8_t* p = nullptr;
    const int rc = begin_control_frame(TOLM_CONTROL_START_STREAM, 12, out, capacity, needed, &p);
    if (rc != TOLM_OK) return rc;
    // Both values travel in the sender's (little-endian) order.
    put_u32le(p, uint32_t(start->value64));
    put_u32le(p + 4, uint32_t(start->value64 >> 32));
    put_u32le(p + 8, start->value32);
    return TOLM_OK;
}

int tolm_control_encode_stop_stream(uint32_t value, uint8_t* out, uint64_t capacity,
                                    uint64_t* needed) {
    uint8_t* p = nullptr;
    const int rc = begin_control_frame(TOLM_CONTROL_STOP_STREAM, 4, out, capacity, needed, &p);
    if (rc == TOLM_OK) put_u32be(p, value);
    return rc;
}

int tolm_control_encode_audio_state(uint8_t state, uint8_t* out, uint64_t capacity,
                                    uint64_t* needed) {
    uint8_t* p = nullptr;
    const int rc = begin_control_frame(TOLM_CONTROL_AUDIO_STATE, 4, out, capacity, needed, &p);
    if (rc == TOLM_OK) p[0] = state;
    return rc;
}

int tolm_control_encode_p2p_endpoint(uint16_t type, uint32_t address, uint16_t port,
                                     uint16_t second, uint8_t endpoint, uint8_t* out,
                                     uint64_t capacity, uint64_t* needed) {
    if (!is_one_of(type, TOLM_CONTROL_P2P_ENDPOINT_CS, TOLM_CONTROL_P2P_ENDPOINT_SS)) {
        return TOLM_ERR_INVALID;
    }
    uint8_t* p = nullptr;
    const int rc = begin_control_frame(type, 12, out, capacity, needed, &p);
    if (rc != TOLM_OK) return rc;
    std::memcpy(p, &address, 4);
    put_u16be(p + 4, port);
    put_u16be(p + 6, second);
    p[8] = endpoint;
    return TOLM_OK;
}

int tolm_control_decode_p2p_endpoint(const TolmControlMessage* message, TolmP2pEndpoint* out) {
    const uint8_t* p =
        exact(message, 12, TOLM_CONTROL_P2P_ENDPOINT_CS, TOLM_CONTROL_P2P_ENDPOINT_SS);
    if (p == nullptr || out == nullptr) return TOLM_ERR_INVALID;
    std::memset(out, 0, sizeof *out);
    std::memcpy(&out->address, p, 4);
    out->port = get_u16be(p + 4);
    out->second = get_u16be(p + 6);
    out->endpoint = p[8];
    dotted_quad(out->address, out->text);
    return TOLM_OK;
}

int tolm_control_encode_route_candidates(uint16_t type, uint32_t value,
                                         const TolmRouteCandidateView* candidates, uint8_t count,
                                         uint8_t* out, uint64_t capacity, uint64_t* needed) {
    if (!is_one_of(type, TOLM_CONTROL_ROUTE_CANDIDATES_CS, TOLM_CONTROL_ROUTE_CANDIDATES_SS) ||
        count > TOLM_ROUTE_CANDIDATES_MAX || (candidates == nullptr && count != 0)) {
        return TOLM_ERR_INVALID;
    }
    for (uint8_t i = 0; i < count; ++i) {
        const TolmRouteCandidateView& c = candidates[i];
        if (c.kind < 1 || c.kind > 3 || c.usable != 1 || c.port == 0) return TOLM_ERR_INVALID;
    }
    uint8_t* p = nullptr;
    const int rc = begin_control_frame(type, 8 + 16 * uint64_t(count), out, capacity, needed, &p);
    if (rc != TOLM_OK) return rc;
    p[0] = count;
    put_u32be(p + 4, value);
    for (uint8_t i = 0; i < count; ++i) {
        const TolmRouteCandidateView& c = candidates[i];
        uint8_t* w = p + 8 + 16 * i;
        w[0] = c.kind;
        w[1] = 1;
        w[2] = c.priority;
        w[3] = c.flags;
        std::memcpy(w + 4, &c.address, 4);
        put_u16be(w + 8, c.port);
        put_u16be(w + 10, c.second_port);
        put_u16be(w + 12, c.latency_ms);
    }
    return TOLM_OK;
}

int tolm_control_decode_route_candidates(const TolmControlMessage* message,
                                         TolmRouteCandidateList* out) {
    const uint8_t* p =
        payload_of(message, TOLM_CONTROL_ROUTE_CANDIDATES_CS, TOLM_CONTROL_ROUTE_CANDIDATES_SS);
    if (p == nullptr || out == nullptr || message->length < 8) return TOLM_ERR_INVALID;
    const uint8_t count = p[0];
    if (count > TOLM_ROUTE_CANDIDATES_MAX || message->length != 8 + 16 * uint64_t(count)) {
        return TOLM_ERR_INVALID;
    }
    std::memset(out, 0, sizeof *out);
    out->value = get_u32be(p + 4);
    out->count = count;
    for (uint8_t i = 0; i < count; ++i) {
        const uint8_t* r = p + 8 + 16 * i;
        if (r[0] < 1 || r[0] > 3 || r[1] != 1) {
            std::memset(out, 0, sizeof *out);
            return TOLM_ERR_INVALID;
        }
        TolmRouteCandidateView& c = out->slots[i].candidate;
        c.kind = r[0];
        c.usable = r[1];
        c.priority = r[2];
        c.flags = r[3];
        std::memcpy(&c.address, r + 4, 4);
        c.port = get_u16be(r + 8);
        c.second_port = get_u16be(r + 10);
        c.latency_ms = get_u16be(r + 12);
        dotted_quad(c.address, out->slots[i].text);
    }
    return TOLM_OK;
}

int tolm_control_encode_bitrate_request(uint32_t bitrate_kbps, uint8_t reason, uint8_t loss,
                                        uint16_t rtt_ms, uint8_t* out, uint64_t capacity,
                                        uint64_t* needed) {
    uint8_t* p = nullptr;
    const int rc = begin_control_frame(TOLM_CONTROL_BITRATE_REQUEST, 8, out, capacity, needed, &p);
    if (rc != TOLM_OK) return rc;
    put_u32be(p, bitrate_kbps);
    p[4] = reason;
    p[5] = loss;
    put_u16be(p + 6, rtt_ms);
    return TOLM_OK;
}

int tolm_control_encode_bitrate_ack(uint32_t applied_kbps, uint32_t max_kbps, uint8_t* out,
                                    uint64_t capacity, uint64_t* needed) {
    uint8_t* p = nullptr;
    const int rc = begin_control_frame(TOLM_CONTROL_BITRATE_ACK, 8, out, capacity, needed, &p);
    if (rc != TOLM_OK) return rc;
    put_u32be(p, applied_kbps);
    put_u32be(p + 4, max_kbps);
    return TOLM_OK;
}

int tolm_control_encode_session_action(uint8_t action, uint8_t* out, uint64_t capacity,
                                       uint64_t* needed) {
    if (action < 1 || action > 5) return TOLM_ERR_INVALID;
    uint8_t* p = nullptr;
    const int rc =
        begin_control_frame(TOLM_CONTROL_SESSION_ACTION_CS, 4, out, capacity, needed, &p);
    if (rc == TOLM_OK) p[0] = action;
    return rc;
}

int tolm_control_decode_session_action(const TolmControlMessage* message, uint8_t* action) {
    const uint8_t* p = exact(message, 4, TOLM_CONTROL_SESSION_ACTION_CS);
    if (p == nullptr || action == nullptr) return TOLM_ERR_INVALID;
    *action = p[0];
    return TOLM_OK;
}

int tolm_control_encode_session_access_state(uint8_t bits, uint8_t* out, uint64_t capacity,
                                             uint64_t* needed) {
    return tolm_control_encode_session_access_state_ex(bits, 1, out, capacity, needed);
}

int tolm_control_encode_session_access_state_ex(uint8_t bits, uint8_t format, uint8_t* out,
                                                uint64_t capacity, uint64_t* needed) {
    if (!access_bits_fit(bits, format)) return TOLM_ERR_INVALID;
    uint8_t* p = nullptr;
    const int rc =
        begin_control_frame(TOLM_CONTROL_SESSION_ACCESS_STATE_SS, 2, out, capacity, needed, &p);
    if (rc != TOLM_OK) return rc;
    p[0] = format;
    p[1] = bits;
    return TOLM_OK;
}

int tolm_control_decode_session_access_state(const TolmControlMessage* message, uint8_t* bits) {
    const uint8_t* p = exact(message, 2, TOLM_CONTROL_SESSION_ACCESS_STATE_SS);
    if (p == nullptr || bits == nullptr || !access_bits_fit(p[1], p[0])) return TOLM_ERR_INVALID;
    *bits = p[1];
    return TOLM_OK;
}

int tolm_control_encode_host_handoff(uint8_t reason, uint16_t window_seconds, uint8_t* out,
                                     uint64_t capacity, uint64_t* needed) {
    if (reason < 1 || reason > 2 || window_seconds < 1 || window_seconds > 600) {
        return TOLM_ERR_INVALID;
    }
    uint8_t* p = nullptr;
    const int rc = begin_control_frame(TOLM_CONTROL_HOST_HANDOFF_SS, 4, out, capacity, needed, &p);
    if (rc != TOLM_OK) return rc;
    p[0] = 1;
    p[1] = reason;
    put_u16be(p + 2, window_seconds);
    return TOLM_OK;
}

int tolm_control_decode_host_handoff(const TolmControlMessage* message, uint8_t* reason,
                                     uint16_t* window_seconds) {
    const uint8_t* p = payload_of(message, TOLM_CONTROL_HOST_HANDOFF_SS);
    if (p == nullptr || reason == nullptr || window_seconds == nullptr || message->length < 4) {
        return TOLM_ERR_INVALID;
    }
    const uint16_t window = get_u16be(p + 2);
    if (p[0] != 1 || p[1] < 1 || p[1] > 2 || window < 1 || window > 600) return TOLM_ERR_INVALID;
    *reason = p[1];
    *window_seconds = window;
    return TOLM_OK;
}

int tolm_control_encode_video_subscription(uint16_t type, uint32_t sequence, uint8_t subscribe,
                                           uint8_t* out, uint64_t capacity, uint64_t* needed) {
    if (!is_one_of(type, TOLM_CONTROL_VIDEO_SUBSCRIPTION_CS, TOLM_CONTROL_VIDEO_SUBSCRIPTION_SS) ||
        sequence == 0 || subscribe > 1) {
        return TOLM_ERR_INVALID;
    }
    uint8_t* p = nullptr;
    const int rc = begin_control_frame(type, 8, out, capacity, needed, &p);
    if (rc != TOLM_OK) return rc;
    p[0] = 1;
    p[1] = subscribe;
    put_u32be(p + 4, sequence);
    return TOLM_OK;
}

int tolm_control_decode_video_subscription(const TolmControlMessage* message, uint32_t* sequence,
                                           uint8_t* subscribe) {
    const uint8_t* p =
        exact(message, 8, TOLM_CONTROL_VIDEO_SUBSCRIPTION_CS, TOLM_CONTROL_VIDEO_SUBSCRIPTION_SS);
    if (p == nullptr || sequence == nullptr || subscribe == nullptr) return TOLM_ERR_INVALID;
    const uint32_t seq = get_u32be(p + 4);
    if (p[0] != 1 || p[1] > 1 || p[2] != 0 || p[3] != 0 || seq == 0) return TOLM_ERR_INVALID;
    *sequence = seq;
    *subscribe = p[1];
    return TOLM_OK;
}

int tolm_control_encode_encoder_fallback(uint8_t reason, uint8_t kind, uint8_t codec,
                                         uint16_t display, uint8_t* out, uint64_t capacity,
                                         uint64_t* needed) {
    if (!fallback_valid(reason, kind, codec)) return TOLM_ERR_INVALID;
    uint8_t* p = nullptr;
    const int rc =
        begin_control_frame(TOLM_CONTROL_ENCODER_FALLBACK_SS, 8, out, capacity, needed, &p);
    if (rc != TOLM_OK) return rc;
    p[0] = 1;
    p[1] = reason;
    p[2] = kind;
    p[3] = codec;
    put_u16be(p + 4, display);
    return TOLM_OK;
}

int tolm_control_decode_encoder_fallback(const TolmControlMessage* message,
                                         TolmEncoderFallback* out) {
    const uint8_t* p = exact(message, 8, TOLM_CONTROL_ENCODER_FALLBACK_SS);
    if (p == nullptr || out == nullptr || message->aux != 0 || p[0] != 1 || p[6] != 0 ||
        p[7] != 0 || !fallback_valid(p[1], p[2], p[3])) {
        return TOLM_ERR_INVALID;
    }
    *out = {p[1], p[2], p[3], 0, get_u16be(p + 4)};
    return TOLM_OK;
}
