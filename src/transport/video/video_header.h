// The 30-byte header of every video chunk, kept in wire form (big-endian), with
// accessors, and the video datagram that carries one chunk.
#pragma once

#include <cstdint>

struct TolmVideoHeader {
    std::uint8_t bytes[30];
};
static_assert(sizeof(TolmVideoHeader) == 30);

inline constexpr std::uint64_t TOLM_VIDEO_HEADER_SIZE = 30;
inline constexpr std::uint64_t TOLM_VIDEO_DATAGRAM_OVERHEAD = 34;  // datagram header + video header
inline constexpr std::uint16_t TOLM_VIDEO_MAX_CHUNKS = 4096;

// Chunk flags (byte 17).
inline constexpr std::uint8_t TOLM_VIDEO_FLAG_LAST = 0x02;
inline constexpr std::uint8_t TOLM_VIDEO_FLAG_FIRST = 0x04;
inline constexpr std::uint8_t TOLM_VIDEO_FLAG_PARITY = 0x08;
// Layout flags (byte 19).
inline constexpr std::uint8_t TOLM_VIDEO_LAYOUT_MULTI_FEC = 0x10;

namespace tolm::video {

inline std::uint64_t get_be(const std::uint8_t* p, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}
inline void put_be(std::uint8_t* p, int n, std::uint64_t v) {
    for (int i = n - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}

}  // namespace tolm::video

inline std::uint32_t tolm_video_header_sequence(const TolmVideoHeader* h) {
    return static_cast<std::uint32_t>(tolm::video::get_be(h->bytes, 4));
}
inline std::uint32_t tolm_video_header_frame_id(const TolmVideoHeader* h) {
    return static_cast<std::uint32_t>(tolm::video::get_be(h->bytes + 4, 4));
}
inline std::uint32_t tolm_video_header_frame_size(const TolmVideoHeader* h) {
    return static_cast<std::uint32_t>(tolm::video::get_be(h->bytes + 8, 4));
}
inline std::uint16_t tolm_video_header_chunk_index(const TolmVideoHeader* h) {
    return static_cast<std::uint16_t>(tolm::video::get_be(h->bytes + 12, 2));
}
inline std::uint16_t tolm_video_header_chunk_count(const TolmVideoHeader* h) {
    return static_cast<std::uint16_t>(tolm::video::get_be(h->bytes + 14, 2));
}
inline std::uint8_t tolm_video_header_stream_index(const TolmVideoHeader* h) {
    return h->bytes[16];
}
inline std::uint8_t tolm_video_header_chunk_flags(const TolmVideoHeader* h) {
    return h->bytes[17];
}
inline std::uint8_t tolm_video_header_frame_info(const TolmVideoHeader* h) {
    return h->bytes[18];
}
inline std::uint8_t tolm_video_header_layout_flags(const TolmVideoHeader* h) {
    return h->bytes[19];
}
inline std::uint8_t tolm_video_header_group_layout(const TolmVideoHeader* h) {
    return h->bytes[20];
}
inline std::uint8_t tolm_video_header_fec_percentage(const TolmVideoHeader* h) {
    return h->bytes[21];
}
inline std::uint64_t tolm_video_header_timestamp(const TolmVideoHeader* h) {
    return tolm::video::get_be(h->bytes + 22, 8);
}

// The parity count receivers derive from a group's data count and byte 21.
inline int tolm_video_parity_count_rule(std::uint32_t data_count, std::uint8_t percentage) {
    if (percentage == 0) return 1;
    const std::uint32_t k = (data_count * percentage + 99) / 100;
    return k > 16 ? 16 : static_cast<int>(k);
}

// Status: 0; -1 missing argument; -3 too large or the out buffer too small.
int tolm_video_encode_datagram(const TolmVideoHeader* header, const std::uint8_t* payload,
                               std::uint64_t payload_len, std::uint8_t* out,
                               std::uint64_t out_capacity, std::uint64_t* out_size);
// Status: 0; -1 short, missing argument or not a video datagram; -3 bad length field.
int tolm_video_decode_datagram(const std::uint8_t* datagram, std::uint64_t len,
                               TolmVideoHeader* header, const std::uint8_t** payload,
                               std::uint64_t* payload_len);
