// Cursor control payloads: position, shape (whole or chunked) with optional run-length
// compression, mouse mode and the PNG cursor cache.
#pragma once

#include <cstdint>

#include "transport/codec/control/control_frame.h"

inline constexpr uint32_t TOLM_CURSOR_CHUNK_MAX = 900;
inline constexpr uint32_t TOLM_CURSOR_CACHE_PIECE = 900;
inline constexpr uint32_t TOLM_CURSOR_CACHE_MAX_PNG = 0x1000000;
inline constexpr uint16_t TOLM_CURSOR_CACHE_MAX_SIDE = 2048;

enum TolmCursorCacheOp : uint8_t {
    TOLM_CURSOR_CACHE_ENABLE = 1,
    TOLM_CURSOR_CACHE_RESET_REQUEST = 2,
    TOLM_CURSOR_CACHE_RESET = 3,
    TOLM_CURSOR_CACHE_PIECE_OP = 4,
    TOLM_CURSOR_CACHE_SHOW = 5,
};

struct TolmCursorPositionView {
    uint16_t x;
    uint16_t y;
    uint16_t width;
    uint16_t height;
    uint8_t visible;
    uint8_t shape_tag;
    uint8_t window_flags;
};

struct TolmCursorShapeView {
    uint8_t flags;
    uint8_t type;
    uint8_t compression;
    uint16_t width;
    uint16_t height;
    uint16_t hotspot_x;
    uint16_t hotspot_y;
    const uint8_t* data;
    uint64_t data_length;
};

struct TolmCursorShapeChunkView {
    uint8_t flags;
    uint8_t type;
    uint8_t compression;
    uint16_t width;
    uint16_t height;
    uint16_t hotspot_x;
    uint16_t hotspot_y;
    uint32_t total_length;
    uint32_t shape_tag;
    uint16_t chunk_index;
    uint16_t chunk_count;
    uint32_t chunk_offset;
    const uint8_t* chunk;
    uint64_t chunk_length;
};

struct TolmCursorCacheView {
    uint8_t operation;
    uint8_t shape_type;
    uint32_t generation;
    uint32_t image_id;
    uint32_t crc32;
    uint16_t width;
    uint16_t height;
    uint16_t hotspot_x;
    uint16_t hotspot_y;
    uint32_t total_size;
    uint32_t offset;
    const uint8_t* data;
    uint64_t data_length;
};

int tolm_control_encode_cursor_position(uint16_t x, uint16_t y, uint16_t width, uint16_t height,
                                        uint8_t visible, uint8_t shape_tag, uint8_t* out,
                                        uint64_t capacity, uint64_t* needed);
int tolm_control_encode_cursor_position_ex(uint16_t x, uint16_t y, uint16_t width, uint16_t height,
                                           uint8_t visible, uint8_t shape_tag, uint8_t window_flags,
                                           uint8_t* out, uint64_t capacity, uint64_t* needed);
int tolm_control_decode_cursor_position(const TolmControlMessage* message,
                                        TolmCursorPositionView* view);

uint8_t tolm_cursor_shape_pack_type(uint8_t type, uint8_t compression);
uint8_t tolm_cursor_shape_unpack_type(uint8_t type_byte);
uint8_t tolm_cursor_shape_unpack_compression(uint8_t type_byte);

int tolm_control_encode_cursor_shape(uint8_t flags, uint8_t type_byte, uint16_t width,
                                     uint16_t height, uint16_t hotspot_x, uint16_t hotspot_y,
                                     const uint8_t* data, uint64_t data_length, uint8_t* out,
                                     uint64_t capacity, uint64_t* needed);
int tolm_control_decode_cursor_shape(const TolmControlMessage* message, TolmCursorShapeView* view);
int tolm_control_encode_cursor_shape_chunk(uint8_t flags, uint8_t type_byte, uint16_t width,
                                           uint16_t height, uint16_t hotspot_x, uint16_t hotspot_y,
                                           uint32_t total_length, uint32_t shape_tag,
                                           uint16_t chunk_index, uint16_t chunk_count,
                                           uint32_t chunk_offset, const uint8_t* chunk,
                                           uint64_t chunk_length, uint8_t* out, uint64_t capacity,
                                           uint64_t* needed);
int tolm_control_decode_cursor_shape_chunk(const TolmControlMessage* message,
                                           TolmCursorShapeChunkView* view);
int tolm_control_encode_mouse_mode(uint8_t mode, uint8_t* out, uint64_t capacity, uint64_t* needed);

int tolm_cursor_cache_view_valid(uint32_t type, const TolmCursorCacheView* view);
int tolm_control_encode_cursor_cache(uint16_t type, const TolmCursorCacheView* view, uint8_t* out,
                                     uint64_t capacity, uint64_t* needed);
int tolm_control_decode_cursor_cache(const TolmControlMessage* message, TolmCursorCacheView* view);

uint64_t tolm_cursor_shape_rle_max_compressed_size(uint64_t length);
int tolm_cursor_shape_rle_compress(const uint8_t* source, uint64_t length, uint8_t* destination,
                                   uint64_t capacity, uint64_t* written);
int tolm_cursor_shape_rle_decompress(const uint8_t* source, uint64_t length, uint8_t* destination,
                                     uint64_t capacity, uint64_t* written);
