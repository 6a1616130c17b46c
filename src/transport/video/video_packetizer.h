// Cuts an encoded video frame into chunks that each fit one video datagram, with
// optional Reed-Solomon parity chunks (one group, or two to four for large frames).
#pragma once

#include <cstdint>

#include "transport/video/video_header.h"

struct TolmVideoPacketizerConfig {
    std::uint64_t chunk_mtu;  // whole datagram size, 35 to 65,535
    std::uint8_t stream_index;
    std::uint8_t fec_percentage;
    std::uint8_t encode_threads;
    std::uint8_t layout_flags;
    std::uint8_t group_layout;
    std::uint32_t frame_size_override;
    std::uint64_t timestamp;
    std::uint32_t* chunk_counter;  // may be null
};

// Called once per chunk; the header is reused for the next chunk. Non-zero stops.
using TolmVideoSendFn = int (*)(void* user, const TolmVideoHeader* header,
                                const std::uint8_t* payload, std::uint64_t payload_len);

// Status: 0; -1 invalid argument; -2 out of memory; -3 too many chunks;
// -5 the callback or the parity encoder failed.
int tolm_video_packetize(const TolmVideoPacketizerConfig* config, std::uint32_t frame_id,
                         std::uint8_t flags, std::uint8_t frame_info, const std::uint8_t* frame,
                         std::uint64_t frame_size, TolmVideoSendFn send, void* user);
// When byte 21 cannot make receivers derive parity_count for this frame's chunk
// count, the nearest count it can express is sent instead (never a count receivers
// would rebuild with the wrong matrix).
int tolm_video_packetize_with_fec(const TolmVideoPacketizerConfig* config, std::uint32_t frame_id,
                                  std::uint8_t flags, std::uint8_t frame_info,
                                  const std::uint8_t* frame, std::uint64_t frame_size,
                                  std::uint8_t parity_count, TolmVideoSendFn send, void* user);
int tolm_video_packetize_with_multi_fec(const TolmVideoPacketizerConfig* config,
                                        std::uint32_t frame_id, std::uint8_t flags,
                                        std::uint8_t frame_info, const std::uint8_t* frame,
                                        std::uint64_t frame_size, std::uint8_t fec_percentage,
                                        TolmVideoSendFn send, void* user);
