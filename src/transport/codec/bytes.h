// Unaligned big- and little-endian field access for the codecs' own use.
#pragma once

#include <cstdint>
#include <cstring>

namespace tolm::codec {

inline void put_u16be(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void put_u32be(uint8_t* p, uint32_t v) {
    put_u16be(p, uint16_t(v >> 16));
    put_u16be(p + 2, uint16_t(v));
}
inline void put_u64be(uint8_t* p, uint64_t v) {
    put_u32be(p, uint32_t(v >> 32));
    put_u32be(p + 4, uint32_t(v));
}
inline void put_u16le(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void put_u32le(uint8_t* p, uint32_t v) {
    put_u16le(p, uint16_t(v));
    put_u16le(p + 2, uint16_t(v >> 16));
}
inline uint16_t get_u16be(const uint8_t* p) {
    return uint16_t((p[0] << 8) | p[1]);
}
inline uint32_t get_u32be(const uint8_t* p) {
    return (uint32_t(get_u16be(p)) << 16) | get_u16be(p + 2);
}
inline uint64_t get_u64be(const uint8_t* p) {
    return (uint64_t(get_u32be(p)) << 32) | get_u32be(p + 4);
}
inline uint16_t get_u16le(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}
inline uint32_t get_u32le(const uint8_t* p) {
    return uint32_t(get_u16le(p)) | (uint32_t(get_u16le(p + 2)) << 16);
}
inline void put_f32le(uint8_t* p, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    put_u32le(p, bits);
}
inline float get_f32le(const uint8_t* p) {
    uint32_t bits = get_u32le(p);
    float v;
    std::memcpy(&v, &bits, 4);
    return v;
}
inline bool all_zero(const uint8_t* p, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
        if (p[i] != 0) return false;
    }
    return true;
}

}  // namespace tolm::codec
