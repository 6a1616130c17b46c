#include "transport/video/video_reassembly.h"

#include <cstring>

namespace {

bool older(std::uint32_t id, std::uint32_t newest) {
    return static_cast<std::int32_t>(newest - id) > 0;
}

}  // namespace

void tolm_video_frame_drop_state_init(TolmVideoFrameDropState* state) {
    if (state != nullptr) *state = TolmVideoFrameDropState{};
}

int tolm_video_frame_drop_state_accepts(TolmVideoFrameDropState* state, std::uint32_t frame_id) {
    if (state == nullptr) return 0;
    if (state->has_frame && older(frame_id, state->newest_frame_id)) return 0;
    state->newest_frame_id = frame_id;
    state->has_frame = 1;
    return 1;
}

int tolm_video_frame_drop_state_accepts_with_timestamp(TolmVideoFrameDropState* state,
                                                       std::uint32_t frame_id,
                                                       std::uint64_t timestamp) {
    if (!tolm_video_frame_drop_state_accepts(state, frame_id)) return 0;
    if (timestamp != 0 && (!state->has_timestamp || timestamp > state->newest_timestamp)) {
        state->newest_timestamp = timestamp;
        state->has_timestamp = 1;
    }
    return 1;
}

int tolm_video_header_frame_accepts(TolmVideoFrameDropState* state, const TolmVideoHeader* header) {
    if (state == nullptr || header == nullptr) return 0;
    return tolm_video_frame_drop_state_accepts_with_timestamp(
        state, tolm_video_header_frame_id(header), tolm_video_header_timestamp(header));
}

int tolm_video_reassembly_begin(TolmVideoReassembly* record, const TolmVideoHeader* header) {
    if (record == nullptr || header == nullptr) return -1;
    std::memset(record, 0, sizeof(*record));
    const std::uint16_t count = tolm_video_header_chunk_count(header);
    if (count < 1 || count > TOLM_VIDEO_MAX_CHUNKS) return -1;
    record->frame_id = tolm_video_header_frame_id(header);
    record->chunk_count = count;
    record->chunk_flags = tolm_video_header_chunk_flags(header);
    record->frame_info = tolm_video_header_frame_info(header);
    record->timestamp = tolm_video_header_timestamp(header);
    return tolm_video_reassembly_add(record, header);
}

int tolm_video_reassembly_add(TolmVideoReassembly* record, const TolmVideoHeader* header) {
    if (record == nullptr || header == nullptr) return -1;
    const std::uint16_t index = tolm_video_header_chunk_index(header);
    if (tolm_video_header_frame_id(header) != record->frame_id ||
        tolm_video_header_chunk_count(header) != record->chunk_count ||
        index >= TOLM_VIDEO_MAX_CHUNKS || index >= record->chunk_count) {
        return -1;
    }
    if (record->timestamp == 0) record->timestamp = tolm_video_header_timestamp(header);
    std::uint8_t& byte = record->received_bitmap[index / 8];
    const std::uint8_t bit = static_cast<std::uint8_t>(1u << (index % 8));
    if (byte & bit) return 0;
    byte |= bit;
    ++record->received;
    return 0;
}

int tolm_video_reassembly_complete(const TolmVideoReassembly* record) {
    return record != nullptr && record->chunk_count != 0 && record->received >= record->chunk_count
               ? 1
               : 0;
}

void tolm_video_fec_frame_init(TolmVideoFecFrame* frame) {
    if (frame != nullptr) std::memset(frame, 0, sizeof(*frame));
}

void tolm_video_fec_frame_cleanup(TolmVideoFecFrame* frame) {
    if (frame == nullptr) return;
    if (frame->active) tolm_fec_block_cleanup(&frame->block);
    std::memset(frame, 0, sizeof(*frame));
}

namespace {

// Shared by both add forms. buffer is null for own storage.
int fec_frame_add(TolmVideoFecFrame* frame, const TolmVideoHeader* header,
                  const std::uint8_t* chunk, std::uint64_t chunk_len, std::uint64_t arrival,
                  std::uint8_t* buffer, std::uint64_t buffer_len, std::uint64_t byte_count) {
    if (frame == nullptr || header == nullptr || chunk == nullptr || chunk_len == 0) return -1;
    const std::uint16_t count = tolm_video_header_chunk_count(header);
    const std::uint16_t index = tolm_video_header_chunk_index(header);
    if (count < 1 || count > TOLM_FEC_MAX_DATA) return -1;
    const bool parity = (tolm_video_header_chunk_flags(header) & TOLM_VIDEO_FLAG_PARITY) != 0;
    const int k0 = tolm_video_parity_count_rule(count, tolm_video_header_fec_percentage(header));
    int wanted = k0;
    if (parity && index >= count && index - count >= k0) {
        wanted = index - count + 1;
    } else if (!parity && index < count && frame->active) {
        wanted = frame->parity_count;
    }
    if (wanted > TOLM_FEC_MAX_PARITY) return -1;

    if (frame->active) {
        if (tolm_video_header_frame_id(header) != frame->frame_id || count != frame->data_count ||
            chunk_len > frame->shard_size) {
            return -1;
        }
        if (buffer != nullptr && frame->block.shards[0] != buffer) return -1;
        if (frame->frame_bytes == 0 && tolm_video_header_frame_size(header) != 0) {
            frame->frame_bytes = tolm_video_header_frame_size(header);
        }
    } else {
        // The last data chunk may be short, so it cannot size the shards.
        if (!parity && index + 1 >= count) return -1;
        int rc;
        if (buffer != nullptr) {
            rc = tolm_fec_block_init_borrowed_data_storage(
                &frame->block, 0, static_cast<std::uint8_t>(count),
                static_cast<std::uint8_t>(wanted), chunk_len, buffer, buffer_len, byte_count,
                arrival);
        } else {
            rc = tolm_fec_block_init_storage(&frame->block, 0, static_cast<std::uint8_t>(count),
                                             static_cast<std::uint8_t>(wanted), chunk_len, arrival);
        }
        if (rc != 0) {
            // A failed set-up may have stored counts; the record stays inactive and empty.
            tolm_fec_block_cleanup(&frame->block);
            return rc;
        }
        frame->active = 1;
        frame->frame_id = tolm_video_header_frame_id(header);
        frame->data_count = count;
        frame->frame_bytes = buffer != nullptr ? static_cast<std::uint32_t>(byte_count)
                                               : tolm_video_header_frame_size(header);
        frame->parity_count = static_cast<std::uint8_t>(wanted);
        frame->shard_size = chunk_len;
    }

    if (parity) {
        if (index < count || index - count >= frame->parity_count) return -1;
        return tolm_fec_put_parity(&frame->block, static_cast<std::uint8_t>(index - count), chunk,
                                   chunk_len);
    }
    if (chunk_len >= 65536 || index >= count) return -1;
    frame->chunk_lengths[index] = static_cast<std::uint16_t>(chunk_len);
    std::uint8_t* shard = frame->block.shards[index];
    if (buffer != nullptr && shard == chunk) {
        return tolm_fec_mark_borrowed_data(&frame->block, index, chunk_len);
    }
    return tolm_fec_put_data(&frame->block, index, chunk, chunk_len);
}

}  // namespace

int tolm_video_fec_frame_add(TolmVideoFecFrame* frame, const TolmVideoHeader* header,
                             const std::uint8_t* chunk, std::uint64_t chunk_len,
                             std::uint64_t arrival_time) {
    return fec_frame_add(frame, header, chunk, chunk_len, arrival_time, nullptr, 0, 0);
}

int tolm_video_fec_frame_add_borrowed(TolmVideoFecFrame* frame, const TolmVideoHeader* header,
                                      const std::uint8_t* chunk, std::uint64_t chunk_len,
                                      std::uint64_t arrival_time, std::uint8_t* group_buffer,
                                      std::uint64_t buffer_len, std::uint64_t byte_count) {
    if (group_buffer == nullptr || byte_count < 1 || byte_count > buffer_len ||
        byte_count > UINT32_MAX) {
        return -1;
    }
    return fec_frame_add(frame, header, chunk, chunk_len, arrival_time, group_buffer, buffer_len,
                         byte_count);
}

int tolm_video_fec_frame_reconstruct(TolmVideoFecFrame* frame) {
    if (frame == nullptr || !frame->active) return -1;
    return tolm_fec_reconstruct(&frame->block);
}

const std::uint8_t* tolm_video_fec_frame_get_chunk(TolmVideoFecFrame* frame, std::uint16_t index,
                                                   std::uint64_t* len) {
    if (len != nullptr) *len = 0;
    if (frame == nullptr || !frame->active || index >= frame->data_count) return nullptr;
    const std::uint8_t* shard = tolm_fec_data_shard(&frame->block, index);
    if (shard == nullptr) return nullptr;
    std::uint64_t n = frame->chunk_lengths[index];
    if (n == 0) {
        n = frame->shard_size;
        const std::uint64_t start = static_cast<std::uint64_t>(index) * frame->shard_size;
        if (index + 1 == frame->data_count && frame->frame_bytes != 0 &&
            start < frame->frame_bytes && frame->frame_bytes - start < frame->shard_size) {
            n = frame->frame_bytes - start;
        }
    }
    if (len != nullptr) *len = n;
    return shard;
}

int tolm_video_fec_frame_complete(const TolmVideoFecFrame* frame) {
    return frame != nullptr && frame->active ? tolm_fec_block_complete(&frame->block) : 0;
}

int tolm_video_fec_frame_recoverable(const TolmVideoFecFrame* frame) {
    return frame != nullptr && frame->active ? tolm_fec_block_recoverable(&frame->block) : 0;
}
