#include "transport/packet/packet_header.h"

#include <cstdlib>
#include <cstring>

#include "transport/codec/bytes.h"
#include "transport/codec/input/input_packet.h"
#include "transport/packet/packet_type_policy.h"

using namespace tolm::codec;

namespace {

constexpr std::uint8_t kCompactMagicEscape = 127;
constexpr std::uint8_t kCompactTraceBit = 0x80;
constexpr std::uint16_t kControlTypeInput = 5;
// The largest transport datagram: no fragment carries more than this minus its header.
constexpr std::uint64_t kMaxDatagram = 1229;

bool compact_type(std::uint8_t type) {
    return type == TOLM_BUD_PACKET_AUDIO || type == TOLM_BUD_PACKET_INPUT_REALTIME ||
           type == TOLM_BUD_PACKET_INPUT_RELIABLE;
}

// The header rules shared by encode, decode, default flags and the routing hint.
bool rules_hold(std::uint8_t type, std::uint8_t flags, int emit_timestamp) {
    TolmBudPacketTypePolicy policy;
    if (tolm_bud_packet_type_policy(type, &policy) != 0) return false;
    if ((flags & TOLM_BUD_FLAG_RELIABLE) && !policy.reliable_allowed) return false;
    if ((flags & TOLM_BUD_FLAG_AUX) && !policy.auxiliary_allowed) return false;
    const bool fragment = flags & TOLM_BUD_FLAG_FRAGMENT;
    const bool media = flags & TOLM_BUD_FLAG_MEDIA;
    const bool stamp = flags & TOLM_BUD_FLAG_TIMESTAMP;
    if (fragment && (media || stamp || emit_timestamp)) return false;
    if (media && stamp && !compact_type(type)) return false;
    if (media && !stamp && emit_timestamp) return false;
    if (fragment && !(flags & TOLM_BUD_FLAG_RELIABLE)) return false;
    if (fragment && !policy.fragmentation_allowed) return false;
    if (media && !policy.media_metadata_allowed) return false;
    return true;
}

bool fragment_block_valid(const TolmBudHeader* h) {
    return h->fragment_count != 0 && h->fragment_index < h->fragment_count &&
           h->total_length != 0 && h->fragment_offset < h->total_length;
}

bool slice_fits(const TolmBudHeader* h, std::uint64_t len) {
    return len >= 1 && len <= 0xFFFFFFFFull && h->fragment_offset < h->total_length &&
           h->total_length - h->fragment_offset >= len;
}

std::uint64_t default_deadline(std::uint8_t type, std::uint64_t timestamp) {
    std::uint64_t deadline = 0;
    tolm_bud_packet_default_deadline_micros(type, timestamp, &deadline);
    return deadline;
}

// Whether an input packet (with an optional trace after it) may travel on `type`.
bool input_valid(std::uint8_t type, const std::uint8_t* packet, std::uint64_t size) {
    TolmInputPacketView view{};
    if (tolm_input_decode_packet(packet, size, &view) != 0) return false;
    if (view.packet_size != size) {
        TolmInputTrace trace{};
        if (size != view.packet_size + 16 || !tolm_input_trace_read(packet, size, &trace)) {
            return false;
        }
    }
    const bool realtime =
        tolm_input_route_for_packet(packet, view.packet_size) == TOLM_INPUT_ROUTE_REALTIME;
    const bool active = tolm_input_packet_is_active_controller(packet, view.packet_size) != 0;
    if (type == TOLM_BUD_PACKET_INPUT_REALTIME) return realtime || active;
    return !realtime;
}

}  // namespace

std::uint64_t bud_read_be64(const std::uint8_t* p) {
    return get_u64be(p);
}

int tolm_bud_packet_flags_allowed(std::uint8_t type, std::uint8_t flags, int emit_timestamp) {
    return rules_hold(type, flags, emit_timestamp) ? 1 : 0;
}

std::uint32_t tolm_bud_header_encoded_size(std::uint8_t flags, int emit_timestamp) {
    const bool media = flags & TOLM_BUD_FLAG_MEDIA;
    const bool stamp = flags & TOLM_BUD_FLAG_TIMESTAMP;
    if (media && stamp) return 22;
    if (media) return 32;
    if (flags & TOLM_BUD_FLAG_FRAGMENT) return 30;
    if (stamp || emit_timestamp) return 22;
    return 14;
}

int tolm_bud_header_encode(const TolmBudHeader* h, int emit_timestamp, std::uint8_t* out,
                           std::uint64_t capacity, std::uint32_t* header_len) {
    if (h == nullptr || out == nullptr || !rules_hold(h->type, h->flags, emit_timestamp)) {
        return -1;
    }
    const bool media = h->flags & TOLM_BUD_FLAG_MEDIA;
    const bool stamp = h->flags & TOLM_BUD_FLAG_TIMESTAMP;
    const bool full_media = media && !stamp;
    if (full_media) {
        if (!tolm_bud_packet_signal_allowed(h->type, h->media_signal)) return -1;
        if ((h->media_flags & TOLM_BUD_MEDIA_FLAG_INPUT_SEQUENCE) &&
            h->type != TOLM_BUD_PACKET_INPUT_REALTIME) {
            return -1;
        }
    }
    if ((h->flags & TOLM_BUD_FLAG_FRAGMENT) && !fragment_block_valid(h)) return -1;
    const std::uint8_t flags =
        emit_timestamp ? static_cast<std::uint8_t>(h->flags | TOLM_BUD_FLAG_TIMESTAMP) : h->flags;
    const std::uint32_t len = tolm_bud_header_encoded_size(h->flags, emit_timestamp);
    if (capacity < len) return -3;
    out[0] = h->type;
    out[1] = flags;
    put_u32be(out + 2, h->sequence);
    put_u64be(out + 6, h->connection_id);
    if (h->flags & TOLM_BUD_FLAG_FRAGMENT) {
        put_u32be(out + 14, h->message_id);
        put_u16be(out + 18, h->fragment_index);
        put_u16be(out + 20, h->fragment_count);
        put_u32be(out + 22, h->fragment_offset);
        put_u32be(out + 26, h->total_length);
    } else if (len >= 22) {
        put_u64be(out + 14, h->timestamp);
    }
    if (full_media) {
        const bool input_seq = h->media_flags & TOLM_BUD_MEDIA_FLAG_INPUT_SEQUENCE;
        put_u64be(out + 22, input_seq ? h->input_sequence : h->deadline);
        out[30] = h->media_signal;
        out[31] = h->media_flags;
    }
    if (header_len != nullptr) *header_len = len;
    return 0;
}

int tolm_bud_header_decode(const std::uint8_t* bytes, std::uint64_t len, TolmBudHeader* h,
                           std::uint32_t* header_len) {
    if (h == nullptr) return -1;
    std::memset(h, 0, sizeof(*h));
    if (bytes == nullptr) return -1;
    if (len < TOLM_BUD_HEADER_BASE) return -3;
    TolmBudHeader d{};
    d.type = bytes[0];
    d.flags = bytes[1];
    d.sequence = get_u32be(bytes + 2);
    d.connection_id = get_u64be(bytes + 6);
    if (!rules_hold(d.type, d.flags, 0)) return -1;
    const bool media = d.flags & TOLM_BUD_FLAG_MEDIA;
    const bool stamp = d.flags & TOLM_BUD_FLAG_TIMESTAMP;
    std::uint32_t size = TOLM_BUD_HEADER_BASE;
    if (d.flags & TOLM_BUD_FLAG_FRAGMENT) {
        if (len < 30) return -3;
        d.message_id = get_u32be(bytes + 14);
        d.fragment_index = get_u16be(bytes + 18);
        d.fragment_count = get_u16be(bytes + 20);
        d.fragment_offset = get_u32be(bytes + 22);
        d.total_length = get_u32be(bytes + 26);
        if (!fragment_block_valid(&d)) return -1;
        d.is_fragment = 1;
        size = 30;
    } else if (media && stamp) {
        if (len < 22) return -3;
        d.timestamp = get_u64be(bytes + 14);
        d.deadline = default_deadline(d.type, d.timestamp);
        TolmBudPacketTypePolicy policy;
        tolm_bud_packet_type_policy(d.type, &policy);
        d.media_signal = policy.default_signal;
        d.media_flags = TOLM_BUD_MEDIA_FLAG_PRESENT;
        d.has_media_metadata = 1;
        size = 22;
    } else if (media) {
        if (len < 32) return -3;
        d.timestamp = get_u64be(bytes + 14);
        const std::uint64_t field = get_u64be(bytes + 22);
        d.media_signal = bytes[30];
        d.media_flags = bytes[31];
        if (d.media_flags & TOLM_BUD_MEDIA_FLAG_INPUT_SEQUENCE) {
            if (d.type != TOLM_BUD_PACKET_INPUT_REALTIME || field > 0xFFFFFFFFull) return -1;
            d.input_sequence = static_cast<std::uint32_t>(field);
            d.deadline = default_deadline(d.type, d.timestamp);
        } else {
            d.deadline = field;
        }
        if (!tolm_bud_packet_signal_allowed(d.type, d.media_signal)) return -1;
        d.has_media_metadata = 1;
        size = 32;
    } else if (stamp) {
        if (len < 22) return -3;
        d.timestamp = get_u64be(bytes + 14);
        d.has_timestamp = 1;
        size = 22;
    }
    *h = d;
    if (header_len != nullptr) *header_len = size;
    return 0;
}

int tolm_bud_packet_encode(const TolmBudHeader* header, int emit_timestamp,
                           const std::uint8_t* payload, std::uint64_t payload_len,
                           std::uint8_t* out, std::uint64_t capacity, std::uint64_t* total_len) {
    if (header == nullptr || (payload == nullptr && payload_len > 0)) return -1;
    if ((header->flags & TOLM_BUD_FLAG_FRAGMENT) && !slice_fits(header, payload_len)) return -1;
    std::uint32_t hlen = 0;
    const int rc = tolm_bud_header_encode(header, emit_timestamp, out, capacity, &hlen);
    if (rc != 0) return rc;
    if (capacity - hlen < payload_len) return -3;
    if (payload_len > 0) std::memcpy(out + hlen, payload, payload_len);
    if (total_len != nullptr) *total_len = hlen + payload_len;
    return 0;
}

int tolm_bud_packet_decode(const std::uint8_t* bytes, std::uint64_t len, TolmBudHeader* header,
                           const std::uint8_t** payload, std::uint64_t* payload_len) {
    std::uint32_t hlen = 0;
    const int rc = tolm_bud_header_decode(bytes, len, header, &hlen);
    if (rc != 0) return rc;
    if (payload != nullptr) *payload = bytes + hlen;
    if (payload_len != nullptr) *payload_len = len - hlen;
    return 0;
}

std::uint8_t tolm_bud_packet_priority_flag_bits(std::uint8_t priority) {
    return static_cast<std::uint8_t>((priority & 3) << 1);
}

int tolm_bud_packet_default_flags(std::uint8_t type, std::uint8_t requested, std::uint8_t* flags) {
    if (flags == nullptr) return -1;
    TolmBudPacketTypePolicy policy;
    if (!rules_hold(type, requested, 0) || tolm_bud_packet_type_policy(type, &policy) != 0) {
        return -1;
    }
    *flags = requested | tolm_bud_packet_priority_flag_bits(policy.priority);
    return 0;
}

int tolm_bud_fragment_validate_payload(const TolmBudHeader* h, std::uint64_t slice_len) {
    TolmBudPacketTypePolicy policy;
    if (h == nullptr || tolm_bud_packet_type_policy(h->type, &policy) != 0 ||
        !policy.fragmentation_allowed) {
        return -1;
    }
    const std::uint8_t need = TOLM_BUD_FLAG_RELIABLE | TOLM_BUD_FLAG_FRAGMENT;
    if ((h->flags & need) != need || h->fragment_index >= h->fragment_count ||
        h->total_length == 0 || !slice_fits(h, slice_len)) {
        return -1;
    }
    return 0;
}

int tolm_bud_fragment_plan(std::uint64_t total_len, std::uint64_t datagram_size,
                           std::uint32_t message_id, TolmBudFragmentPlan* plan) {
    if (plan == nullptr || datagram_size <= TOLM_BUD_HEADER_FRAGMENT || total_len == 0 ||
        total_len > 0xFFFFFFFFull) {
        return -1;
    }
    const std::uint64_t per = datagram_size - TOLM_BUD_HEADER_FRAGMENT;
    if (per > 0xFFFFFFFFull) return -1;
    const std::uint64_t count = (total_len + per - 1) / per;
    if (count >= 65536) return -1;
    plan->message_id = message_id;
    plan->fragment_count = static_cast<std::uint32_t>(count);
    plan->total_length = static_cast<std::uint32_t>(total_len);
    plan->bytes_per_fragment = static_cast<std::uint32_t>(per);
    return 0;
}

int tolm_bud_fragment_header_for_slice(const TolmBudFragmentPlan* plan, std::uint32_t index,
                                       std::uint8_t type, std::uint8_t requested_flags,
                                       std::uint32_t sequence, TolmBudHeader* header,
                                       std::uint64_t* slice_offset, std::uint64_t* slice_len) {
    TolmBudPacketTypePolicy policy;
    if (plan == nullptr || header == nullptr || plan->fragment_count == 0 ||
        plan->fragment_count >= 65536 || plan->total_length == 0 || plan->bytes_per_fragment == 0 ||
        index >= plan->fragment_count || tolm_bud_packet_type_policy(type, &policy) != 0 ||
        !policy.fragmentation_allowed || !(requested_flags & TOLM_BUD_FLAG_RELIABLE)) {
        return -1;
    }
    const std::uint64_t offset = std::uint64_t{index} * plan->bytes_per_fragment;
    if (offset >= plan->total_length) return -1;
    std::memset(header, 0, sizeof(*header));
    header->type = type;
    header->flags = TOLM_BUD_FLAG_FRAGMENT | (requested_flags & 0x1F);
    header->sequence = sequence;
    header->message_id = plan->message_id;
    header->fragment_index = static_cast<std::uint16_t>(index);
    header->fragment_count = static_cast<std::uint16_t>(plan->fragment_count);
    header->fragment_offset = static_cast<std::uint32_t>(offset);
    header->total_length = plan->total_length;
    const std::uint64_t rest = plan->total_length - offset;
    if (slice_offset != nullptr) *slice_offset = offset;
    if (slice_len != nullptr)
        *slice_len = rest < plan->bytes_per_fragment ? rest : plan->bytes_per_fragment;
    return 0;
}

void tolm_bud_fragment_reassembly_init(TolmBudFragmentReassembly* state) {
    if (state != nullptr) std::memset(state, 0, sizeof(*state));
}

void tolm_bud_fragment_reassembly_reset(TolmBudFragmentReassembly* state) {
    if (state == nullptr) return;
    std::free(state->buffer);
    std::free(state->byte_map);
    std::free(state->fragment_map);
    std::memset(state, 0, sizeof(*state));
}

void tolm_bud_fragment_reassembly_destroy(TolmBudFragmentReassembly* state) {
    tolm_bud_fragment_reassembly_reset(state);
}

int tolm_bud_fragment_reassembly_add(TolmBudFragmentReassembly* s, const TolmBudHeader* h,
                                     const std::uint8_t* slice, std::uint64_t slice_len) {
    if (s == nullptr || slice == nullptr || tolm_bud_fragment_validate_payload(h, slice_len) != 0) {
        return -1;
    }
    // A peer's total must be one its slices could carry, so a single header cannot
    // make the state allocate gigabytes.
    if (h->total_length >
        std::uint64_t{h->fragment_count} * (kMaxDatagram - TOLM_BUD_HEADER_FRAGMENT)) {
        return -1;
    }
    if (!s->active) {
        s->buffer = static_cast<std::uint8_t*>(std::malloc(h->total_length));
        s->byte_map = static_cast<std::uint8_t*>(std::calloc(h->total_length, 1));
        s->fragment_map = static_cast<std::uint8_t*>(std::calloc(h->fragment_count, 1));
        if (s->buffer == nullptr || s->byte_map == nullptr || s->fragment_map == nullptr) {
            tolm_bud_fragment_reassembly_reset(s);
            return -2;
        }
        s->message_id = h->message_id;
        s->fragment_count = h->fragment_count;
        s->total_length = h->total_length;
        s->active = 1;
    } else if (h->message_id != s->message_id || h->fragment_count != s->fragment_count ||
               h->total_length != s->total_length) {
        return -1;
    }
    if (s->fragment_map[h->fragment_index]) {
        return std::memcmp(s->buffer + h->fragment_offset, slice, slice_len) == 0 &&
                       !std::memchr(s->byte_map + h->fragment_offset, 0, slice_len)
                   ? 0
                   : -1;
    }
    if (std::memchr(s->byte_map + h->fragment_offset, 1, slice_len) != nullptr) return -1;
    std::memcpy(s->buffer + h->fragment_offset, slice, slice_len);
    std::memset(s->byte_map + h->fragment_offset, 1, slice_len);
    s->fragment_map[h->fragment_index] = 1;
    ++s->fragments_received;
    s->bytes_received += static_cast<std::uint32_t>(slice_len);
    return 0;
}

int tolm_bud_fragment_reassembly_complete(const TolmBudFragmentReassembly* s) {
    return s != nullptr && s->active && s->fragments_received == s->fragment_count &&
                   s->bytes_received == s->total_length
               ? 1
               : 0;
}

int tolm_bud_fragment_reassembly_payload(const TolmBudFragmentReassembly* s,
                                         const std::uint8_t** payload, std::uint64_t* len) {
    if (s == nullptr || payload == nullptr || len == nullptr) return -1;
    if (!tolm_bud_fragment_reassembly_complete(s)) return -6;
    *payload = s->buffer;
    *len = s->total_length;
    return 0;
}

int tolm_bud_compact_cap_encode(std::uint8_t* out, std::uint64_t capacity) {
    if (out == nullptr) return -1;
    if (capacity < 8) return -3;
    std::memcpy(out, "TCMP", 4);
    out[4] = 1;
    out[5] = TOLM_BUD_COMPACT_FEATURES;
    out[6] = 0;
    out[7] = 0;
    return 0;
}

int tolm_bud_compact_cap_decode(const std::uint8_t* bytes, std::uint64_t len) {
    if (bytes == nullptr || len != 8 || std::memcmp(bytes, "TCMP", 4) != 0 || bytes[4] != 1 ||
        bytes[6] != 0 || bytes[7] != 0) {
        return 0;
    }
    return bytes[5] & 7;
}

int tolm_bud_compact_feature(std::uint8_t type) {
    if (type == TOLM_BUD_PACKET_AUDIO) return 1;
    if (type == TOLM_BUD_PACKET_INPUT_REALTIME || type == TOLM_BUD_PACKET_INPUT_RELIABLE) return 2;
    return 0;
}

int tolm_bud_compact_encode(std::uint8_t type, std::uint32_t input_sequence,
                            const std::uint8_t* payload, std::uint64_t len, std::uint8_t* out,
                            std::uint64_t capacity, std::uint64_t* compact_len) {
    if (compact_len != nullptr) *compact_len = 0;
    if (!compact_type(type)) return -6;
    if (payload == nullptr || out == nullptr || compact_len == nullptr) return -1;
    if (type == TOLM_BUD_PACKET_AUDIO) {
        if (len < 11 || payload[0] != 2 || payload[1] != 1 || get_u16be(payload + 2) != len - 4) {
            return -6;
        }
        if (capacity < len - 4) return -3;
        std::memcpy(out, payload + 4, len - 4);
        *compact_len = len - 4;
        return 0;
    }
    std::uint64_t outer = 0;
    if (type == TOLM_BUD_PACKET_INPUT_REALTIME) {
        if (len < 4 || payload[0] != 3 || payload[1] != 0 || get_u16be(payload + 2) != len - 4) {
            return -6;
        }
        outer = 4;
    } else {
        if (len < 8 || get_u16be(payload) != kControlTypeInput || get_u16be(payload + 2) != 0 ||
            get_u32be(payload + 4) != len - 8) {
            return -6;
        }
        outer = 8;
    }
    const std::uint8_t* packet = payload + outer;
    const std::uint64_t size = len - outer;
    if (!input_valid(type, packet, size)) return -6;
    const bool realtime = type == TOLM_BUD_PACKET_INPUT_REALTIME;
    const std::uint64_t declared = get_u32be(packet) + 4ull;
    const bool active = tolm_input_packet_is_active_controller(packet, declared) != 0;
    if (active) {
        if (realtime) return -6;
        if (declared < 32 || (get_u16be(packet + 16) == 0 && get_u16be(packet + 30) == 0)) {
            return -6;
        }
    }
    const std::uint32_t magic = get_u32le(packet + 4);
    const bool escape = magic < 1 || magic > 126;
    const bool trace = size != declared;
    const std::uint64_t need = (realtime ? 5 : 1) + (escape ? 4 : 0) + (size - 8);
    if (capacity < need) return -3;
    std::uint8_t* w = out;
    if (realtime) {
        put_u32be(w, input_sequence);
        w += 4;
    }
    *w++ = static_cast<std::uint8_t>((escape ? kCompactMagicEscape : magic) |
                                     (trace ? kCompactTraceBit : 0));
    if (escape) {
        put_u32le(w, magic);
        w += 4;
    }
    std::memcpy(w, packet + 8, size - 8);
    *compact_len = need;
    return 0;
}

int tolm_bud_compact_decode(std::uint8_t type, const std::uint8_t* compact, std::uint64_t len,
                            std::uint8_t* out, std::uint64_t capacity, std::uint64_t* full_len,
                            std::uint32_t* input_sequence) {
    if (full_len != nullptr) *full_len = 0;
    if (input_sequence != nullptr) *input_sequence = 0;
    if (!compact_type(type) || compact == nullptr || out == nullptr || full_len == nullptr) {
        return -1;
    }
    const std::uint64_t outer = type == TOLM_BUD_PACKET_INPUT_RELIABLE ? 8 : 4;
    if (capacity < outer) return -3;
    if (type == TOLM_BUD_PACKET_AUDIO) {
        if (len < 7 || len > 65535) return -1;
        if (len > capacity - 4) return -3;
        out[0] = 2;
        out[1] = 1;
        put_u16be(out + 2, static_cast<std::uint16_t>(len));
        std::memcpy(out + 4, compact, len);
        *full_len = len + 4;
        return 0;
    }
    const std::uint8_t* r = compact;
    std::uint64_t left = len;
    std::uint32_t seq = 0;
    if (type == TOLM_BUD_PACKET_INPUT_REALTIME) {
        if (left < 5) return -1;
        seq = get_u32be(r);
        r += 4;
        left -= 4;
    } else if (left < 1) {
        return -1;
    }
    const std::uint8_t kind = *r++;
    --left;
    std::uint32_t magic = kind & 0x7F;
    if (magic == 0) return -1;
    if (magic == kCompactMagicEscape) {
        if (left < 4) return -1;
        magic = get_u32le(r);
        if (magic >= 1 && magic <= 126) return -1;
        r += 4;
        left -= 4;
    }
    const bool trace = kind & kCompactTraceBit;
    if ((trace && left < 16) || left > 65527) return -1;
    const std::uint64_t packet_len = left + 8;
    if (packet_len > capacity - outer) return -3;
    std::uint8_t* packet = out + outer;
    put_u32be(packet, static_cast<std::uint32_t>(packet_len - (trace ? 16 : 0) - 4));
    put_u32le(packet + 4, magic);
    std::memcpy(packet + 8, r, left);
    if (!input_valid(type, packet, packet_len)) return -1;
    if (type == TOLM_BUD_PACKET_INPUT_REALTIME) {
        out[0] = 3;
        out[1] = 0;
        put_u16be(out + 2, static_cast<std::uint16_t>(packet_len));
    } else {
        put_u16be(out, kControlTypeInput);
        put_u16be(out + 2, 0);
        put_u32be(out + 4, static_cast<std::uint32_t>(packet_len));
    }
    *full_len = packet_len + outer;
    if (input_sequence != nullptr) *input_sequence = seq;
    return 0;
}
