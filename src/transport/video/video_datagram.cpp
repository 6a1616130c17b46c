#include <cstring>

#include "transport/video/video_header.h"

namespace {
constexpr std::uint8_t kDatagramKindVideo = 1;
constexpr std::uint8_t kPriorityVideo = 3;
}  // namespace

int tolm_video_encode_datagram(const TolmVideoHeader* header, const std::uint8_t* payload,
                               std::uint64_t payload_len, std::uint8_t* out,
                               std::uint64_t out_capacity, std::uint64_t* out_size) {
    if (out_size == nullptr) return -1;
    *out_size = payload_len + TOLM_VIDEO_DATAGRAM_OVERHEAD;
    if (header == nullptr || out == nullptr || (payload == nullptr && payload_len > 0)) return -1;
    if (payload_len + TOLM_VIDEO_HEADER_SIZE > 65535 ||
        out_capacity < payload_len + TOLM_VIDEO_DATAGRAM_OVERHEAD) {
        return -3;
    }
    out[0] = kDatagramKindVideo;
    out[1] = kPriorityVideo;
    tolm::video::put_be(out + 2, 2, payload_len + TOLM_VIDEO_HEADER_SIZE);
    std::memcpy(out + 4, header->bytes, TOLM_VIDEO_HEADER_SIZE);
    if (payload_len > 0) std::memcpy(out + TOLM_VIDEO_DATAGRAM_OVERHEAD, payload, payload_len);
    return 0;
}

int tolm_video_decode_datagram(const std::uint8_t* datagram, std::uint64_t len,
                               TolmVideoHeader* header, const std::uint8_t** payload,
                               std::uint64_t* payload_len) {
    if (datagram == nullptr || header == nullptr || payload == nullptr || payload_len == nullptr ||
        len < TOLM_VIDEO_DATAGRAM_OVERHEAD || datagram[0] != kDatagramKindVideo) {
        return -1;
    }
    const std::uint64_t declared = tolm::video::get_be(datagram + 2, 2);
    if (declared < TOLM_VIDEO_HEADER_SIZE || len < declared + 4) return -3;
    std::memcpy(header->bytes, datagram + 4, TOLM_VIDEO_HEADER_SIZE);
    *payload = datagram + TOLM_VIDEO_DATAGRAM_OVERHEAD;
    *payload_len = declared - TOLM_VIDEO_HEADER_SIZE;
    return 0;
}
