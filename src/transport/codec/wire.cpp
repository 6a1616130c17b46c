#include "transport/codec/wire.h"

#include <bit>

#include "transport/codec/bytes.h"

namespace {
constexpr bool kLittle = std::endian::native == std::endian::little;

template <typename T>
T swap_if(bool swap, T v) {
    if (!swap) return v;
    T out = 0;
    for (unsigned i = 0; i < sizeof(T); ++i) {
        out = T((out << 8) | ((v >> (8 * i)) & 0xFF));
    }
    return out;
}
}  // namespace

const char* tolm_protocol_name() {
    return "ToLM QUIC";
}
uint32_t tolm_protocol_version() {
    return 1;
}
uint16_t tolm_default_quic_port() {
    return 48000;
}

uint16_t tolm_host_to_be16(uint16_t v) {
    return swap_if(kLittle, v);
}
uint32_t tolm_host_to_be32(uint32_t v) {
    return swap_if(kLittle, v);
}
uint64_t tolm_host_to_be64(uint64_t v) {
    return swap_if(kLittle, v);
}
uint16_t tolm_be16_to_host(uint16_t v) {
    return swap_if(kLittle, v);
}
uint32_t tolm_be32_to_host(uint32_t v) {
    return swap_if(kLittle, v);
}
uint64_t tolm_be64_to_host(uint64_t v) {
    return swap_if(kLittle, v);
}
uint16_t tolm_host_to_le16(uint16_t v) {
    return swap_if(!kLittle, v);
}
uint32_t tolm_host_to_le32(uint32_t v) {
    return swap_if(!kLittle, v);
}
uint16_t tolm_le16_to_host(uint16_t v) {
    return swap_if(!kLittle, v);
}
uint32_t tolm_le32_to_host(uint32_t v) {
    return swap_if(!kLittle, v);
}

uint8_t* tolm_float_to_netfloat(uint8_t* dst, float value) {
    if (dst != nullptr) tolm::codec::put_f32le(dst, value);
    return dst;
}

float tolm_netfloat_to_float(const uint8_t* src) {
    return src == nullptr ? 0.0f : tolm::codec::get_f32le(src);
}

int tolm_classify_datagram(const uint8_t* bytes, uint64_t length) {
    if (bytes == nullptr || length < 4) return TOLM_PACKET_CLASS_NONE;
    switch (bytes[0]) {
        case TOLM_DATAGRAM_VIDEO:
            return TOLM_PACKET_CLASS_VIDEO;
        case TOLM_DATAGRAM_AUDIO:
            return TOLM_PACKET_CLASS_AUDIO;
        case TOLM_DATAGRAM_INPUT:
            return TOLM_PACKET_CLASS_INPUT;
        case TOLM_DATAGRAM_CONTROL:
            return TOLM_PACKET_CLASS_CONTROL;
        default:
            return TOLM_PACKET_CLASS_NONE;
    }
}
