// Receiving side of video chunks: the newest-frame filter, the per-frame record of
// received data chunks, and the FEC group record that rebuilds missing chunks.
#pragma once

#include <cstdint>

#include "transport/fec/fec_block.h"
#include "transport/video/video_header.h"

struct TolmVideoReassembly {
    std::uint32_t frame_id;
    std::uint16_t chunk_count;
    std::uint16_t received;
    std::uint8_t chunk_flags;
    std::uint8_t frame_info;
    std::uint64_t timestamp;
    std::uint8_t received_bitmap[TOLM_VIDEO_MAX_CHUNKS / 8];
};

struct TolmVideoFecFrame {
    TolmFecBlock block;
    std::uint8_t active;
    std::uint32_t frame_id;
    std::uint32_t frame_bytes;
    std::uint16_t data_count;
    std::uint8_t parity_count;
    std::uint64_t shard_size;
    std::uint16_t chunk_lengths[TOLM_FEC_MAX_DATA + 1];
};

struct TolmVideoFrameDropState {
    std::uint32_t newest_frame_id;
    std::uint64_t newest_timestamp;
    std::uint8_t has_frame;
    std::uint8_t has_timestamp;
};

void tolm_video_frame_drop_state_init(TolmVideoFrameDropState* state);
int tolm_video_frame_drop_state_accepts(TolmVideoFrameDropState* state, std::uint32_t frame_id);
int tolm_video_frame_drop_state_accepts_with_timestamp(TolmVideoFrameDropState* state,
                                                       std::uint32_t frame_id,
                                                       std::uint64_t timestamp);
int tolm_video_header_frame_accepts(TolmVideoFrameDropState* state, const TolmVideoHeader* header);

int tolm_video_reassembly_begin(TolmVideoReassembly* record, const TolmVideoHeader* header);
int tolm_video_reassembly_add(TolmVideoReassembly* record, const TolmVideoHeader* header);
int tolm_video_reassembly_complete(const TolmVideoReassembly* record);

void tolm_video_fec_frame_init(TolmVideoFecFrame* frame);
void tolm_video_fec_frame_cleanup(TolmVideoFecFrame* frame);
int tolm_video_fec_frame_add(TolmVideoFecFrame* frame, const TolmVideoHeader* header,
                             const std::uint8_t* chunk, std::uint64_t chunk_len,
                             std::uint64_t arrival_time);
int tolm_video_fec_frame_add_borrowed(TolmVideoFecFrame* frame, const TolmVideoHeader* header,
                                      const std::uint8_t* chunk, std::uint64_t chunk_len,
                                      std::uint64_t arrival_time, std::uint8_t* group_buffer,
                                      std::uint64_t buffer_len, std::uint64_t byte_count);
int tolm_video_fec_frame_reconstruct(TolmVideoFecFrame* frame);
const std::uint8_t* tolm_video_fec_frame_get_chunk(TolmVideoFecFrame* frame, std::uint16_t index,
                                                   std::uint64_t* len);
int tolm_video_fec_frame_complete(const TolmVideoFecFrame* frame);
int tolm_video_fec_frame_recoverable(const TolmVideoFecFrame* frame);
