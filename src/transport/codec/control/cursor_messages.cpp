#include "transport/codec/control/cursor_messages.h"

#include <cstring>

#include "transport/codec/bytes.h"
#include "transport/codec/control/frame_writer.h"

using namespace tolm::codec;

namespace {

bool type_byte_valid(uint8_t type_byte) {
    return tolm_cursor_shape_unpack_type(type_byte) <= 2 &&
           tolm_cursor_shape_unpack_compression(type_byte) <= 1;
}

bool chunk_rules_hold(uint32_t total, uint16_t index, uint16_t count, uint32_t offset,
                      uint64_t length) {
    return count != 0 && index < count && offset <= total && length != 0 &&
           length <= uint64_t(total) - offset;
}

void put_geometry(uint8_t* p, uint8_t flags, uint8_t type_byte, uint16_t w, uint16_t h, uint16_t hx,
                  uint16_t hy) {
    p[0] = flags;
    p[1] = type_byte;
    put_u16be(p + 2, w);
    put_u16be(p + 4, h);
    put_u16be(p + 6, hx);
    put_u16be(p + 8, hy);
}

bool cache_geometry_valid(const TolmCursorCacheView& v) {
    return v.generation != 0 && v.image_id != 0 && v.width >= 1 &&
           v.width <= TOLM_CURSOR_CACHE_MAX_SIDE && v.height >= 1 &&
           v.height <= TOLM_CURSOR_CACHE_MAX_SIDE && v.hotspot_x < v.width &&
           v.hotspot_y < v.height;
}

bool cache_fields_zero_after_generation(const TolmCursorCacheView& v) {
    return v.image_id == 0 && v.crc32 == 0 && v.width == 0 && v.height == 0 && v.hotspot_x == 0 &&
           v.hotspot_y == 0 && v.total_size == 0 && v.offset == 0 && v.data_length == 0;
}

}  // namespace

int tolm_control_encode_cursor_position(uint16_t x, uint16_t y, uint16_t width, uint16_t height,
                                        uint8_t visible, uint8_t shape_tag, uint8_t* out,
                                        uint64_t capacity, uint64_t* needed) {
    return tolm_control_encode_cursor_position_ex(x, y, width, height, visible, shape_tag, 0, out,
                                                  capacity, needed);
}

int tolm_control_encode_cursor_position_ex(uint16_t x, uint16_t y, uint16_t width, uint16_t height,
                                           uint8_t visible, uint8_t shape_tag, uint8_t window_flags,
                                           uint8_t* out, uint64_t capacity, uint64_t* needed) {
    uint8_t* p = nullptr;
    const int rc = begin_control_frame(TOLM_CONTROL_CURSOR_POSITION, 12, out, capacity, needed, &p);
    if (rc != TOLM_OK) return rc;
    put_u16be(p, x);
    put_u16be(p + 2, y);
    put_u16be(p + 4, width);
    put_u16be(p + 6, height);
    p[8] = visible ? 1 : 0;
    p[9] = shape_tag;
    p[10] = window_flags;
    return TOLM_OK;
}

int tolm_control_decode_cursor_position(const TolmControlMessage* message,
                                        TolmCursorPositionView* view) {
    const uint8_t* p = payload_of(message, TOLM_CONTROL_CURSOR_POSITION);
    if (p == nullptr || view == nullptr || message->length != 12) return TOLM_ERR_INVALID;
    *view = {get_u16be(p), get_u16be(p + 2), get_u16be(p + 4), get_u16be(p + 6), p[8], p[9], p[10]};
    return TOLM_OK;
}

uint8_t tolm_cursor_shape_pack_type(uint8_t type, uint8_t compression) {
    return uint8_t((compression << 4) | (type & 0x0F));
}
uint8_t tolm_cursor_shape_unpack_type(uint8_t type_byte) {
    return type_byte & 0x0F;
}
uint8_t tolm_cursor_shape_unpack_compression(uint8_t type_byte) {
    return type_byte >> 4;
}

int tolm_control_encode_cursor_shape(uint8_t flags, uint8_t type_byte, uint16_t width,
                                     uint16_t height, uint16_t hotspot_x, uint16_t hotspot_y,
                                     const uint8_t* data, uint64_t data_length, uint8_t* out,
                                     uint64_t capacity, uint64_t* needed) {
    if ((data == nullptr && data_length != 0) || !type_byte_valid(type_byte)) {
        return TOLM_ERR_INVALID;
    }
    if (data_length > UINT32_MAX) return TOLM_ERR_SIZE;
    uint8_t* p = nullptr;
    const int rc =
        begin_control_frame(TOLM_CONTROL_CURSOR_SHAPE, 14 + data_length, out, capacity, needed, &p);
    if (rc != TOLM_OK) return rc;
    put_geometry(p, flags, type_byte, width, height, hotspot_x, hotspot_y);
    put_u32be(p + 10, uint32_t(data_length));
    if (data_length != 0) std::memmove(p + 14, data, data_length);
    return TOLM_OK;
}

int tolm_control_decode_cursor_shape(const TolmControlMessage* message, TolmCursorShapeView* view) {
    const uint8_t* p = payload_of(message, TOLM_CONTROL_CURSOR_SHAPE);
    if (p == nullptr || view == nullptr || message->length < 14) return TOLM_ERR_INVALID;
    const uint32_t length = get_u32be(p + 10);
    if (length > message->length - 14) return TOLM_ERR_SIZE;
    if (!type_byte_valid(p[1])) return TOLM_ERR_INVALID;
    *view = {p[0],
             tolm_cursor_shape_unpack_type(p[1]),
             tolm_cursor_shape_unpack_compression(p[1]),
             get_u16be(p + 2),
             get_u16be(p + 4),
             get_u16be(p + 6),
             get_u16be(p + 8),
             p + 14,
             length};
    return TOLM_OK;
}

int tolm_control_encode_cursor_shape_chunk(uint8_t flags, uint8_t type_byte, uint16_t width,
                                           uint16_t height, uint16_t hotspot_x, uint16_t hotspot_y,
                                           uint32_t total_length, uint32_t shape_tag,
                                           uint16_t chunk_index, uint16_t chunk_count,
                                           uint32_t chunk_offset, const uint8_t* chunk,
                                           uint64_t chunk_length, uint8_t* out, uint64_t capacity,
                                           uint64_t* needed) {
    if (chunk == nullptr || !type_byte_valid(type_byte) ||
        !chunk_rules_hold(total_length, chunk_index, chunk_count, chunk_offset, chunk_length)) {
        return TOLM_ERR_INVALID;
    }
    uint8_t* p = nullptr;
    const int rc = begin_control_frame(TOLM_CONTROL_CURSOR_SHAPE_CHUNK_SS, 30 + chunk_length, out,
                                       capacity, needed, &p);
    if (rc != TOLM_OK) return rc;
    put_geometry(p, flags, type_byte, width, height, hotspot_x, hotspot_y);
    put_u32be(p + 10, total_length);
    put_u32be(p + 14, shape_tag);
    put_u16be(p + 18, chunk_index);
    put_u16be(p + 20, chunk_count);
    put_u32be(p + 22, chunk_offset);
    put_u32be(p + 26, uint32_t(chunk_length));
    std::memmove(p + 30, chunk, chunk_length);
    return TOLM_OK;
}

int tolm_control_decode_cursor_shape_chunk(const TolmControlMessage* message,
                                           TolmCursorShapeChunkView* view) {
    const uint8_t* p = payload_of(message, TOLM_CONTROL_CURSOR_SHAPE_CHUNK_SS);
    if (p == nullptr || view == nullptr || message->length < 30) return TOLM_ERR_INVALID;
    if (!type_byte_valid(p[1])) return TOLM_ERR_INVALID;
    const uint32_t total = get_u32be(p + 10);
    const uint16_t index = get_u16be(p + 18);
    const uint16_t count = get_u16be(p + 20);
    const uint32_t offset = get_u32be(p + 22);
    const uint32_t length = get_u32be(p + 26);
    if (!chunk_rules_hold(total, index, count, offset, length) || length > message->length - 30) {
        return TOLM_ERR_SIZE;
    }
    *view = {p[0],
             tolm_cursor_shape_unpack_type(p[1]),
             tolm_cursor_shape_unpack_compression(p[1]),
             get_u16be(p + 2),
             get_u16be(p + 4),
             get_u16be(p + 6),
             get_u16be(p + 8),
             total,
             get_u32be(p + 14),
             index,
             count,
             offset,
             p + 30,
             length};
    return TOLM_OK;
}

int tolm_control_encode_mouse_mode(uint8_t mode, uint8_t* out, uint64_t capacity,
                                   uint64_t* needed) {
    uint8_t* p = nullptr;
    const int rc = begin_control_frame(TOLM_CONTROL_MOUSE_MODE, 4, out, capacity, needed, &p);
    if (rc == TOLM_OK) p[0] = mode;
    return rc;
}

int tolm_cursor_cache_view_valid(uint32_t type, const TolmCursorCacheView* view) {
    if (view == nullptr) return 0;
    const TolmCursorCacheView& v = *view;
    if (v.data_length > TOLM_CURSOR_CACHE_PIECE || (v.data == nullptr && v.data_length != 0)) {
        return 0;
    }
    const bool client = type == TOLM_CONTROL_CURSOR_CACHE_CS;
    const bool host = type == TOLM_CONTROL_CURSOR_CACHE_SS;
    switch (v.operation) {
        case TOLM_CURSOR_CACHE_ENABLE:
        case TOLM_CURSOR_CACHE_RESET_REQUEST:
            return client && v.shape_type == 0 && cache_fields_zero_after_generation(v) ? 1 : 0;
        case TOLM_CURSOR_CACHE_RESET:
            return host && v.generation != 0 && v.shape_type == 0 &&
                           cache_fields_zero_after_generation(v)
                       ? 1
                       : 0;
        case TOLM_CURSOR_CACHE_PIECE_OP: {
            if (!host || !cache_geometry_valid(v) || v.total_size < 1 ||
                v.total_size > TOLM_CURSOR_CACHE_MAX_PNG ||
                v.offset % TOLM_CURSOR_CACHE_PIECE != 0 || v.offset >= v.total_size) {
                return 0;
            }
            const uint64_t left = uint64_t(v.total_size) - v.offset;
            const uint64_t piece = left < TOLM_CURSOR_CACHE_PIECE ? left : TOLM_CURSOR_CACHE_PIECE;
            return v.data_length == piece ? 1 : 0;
        }
        case TOLM_CURSOR_CACHE_SHOW:
            return host && cache_geometry_valid(v) && v.total_size == 0 && v.offset == 0 &&
                           v.data_length == 0
                       ? 1
                       : 0;
        default:
            return 0;
    }
}

int tolm_control_encode_cursor_cache(uint16_t type, const TolmCursorCacheView* view, uint8_t* out,
                                     uint64_t capacity, uint64_t* needed) {
    if (!tolm_cursor_cache_view_valid(type, view)) return TOLM_ERR_INVALID;
    uint8_t* p = nullptr;
    const int rc = begin_control_frame(type, 36 + view->data_length, out, capacity, needed, &p);
    if (rc != TOLM_OK) return rc;
    p[0] = 1;
    p[1] = view->operation;
    p[2] = view->shape_type;
    put_u32be(p + 4, view->generation);
    put_u32be(p + 8, view->image_id);
    put_u32be(p + 12, view->crc32);
    put_u16be(p + 16, view->width);
    put_u16be(p + 18, view->height);
    put_u16be(p + 20, view->hotspot_x);
    put_u16be(p + 22, view->hotspot_y);
    put_u32be(p + 24, view->total_size);
    put_u32be(p + 28, view->offset);
    put_u32be(p + 32, uint32_t(view->data_length));
    if (view->data_length != 0) std::memmove(p + 36, view->data, view->data_length);
    return TOLM_OK;
}

int tolm_control_decode_cursor_cache(const TolmControlMessage* message, TolmCursorCacheView* view) {
    const uint8_t* p =
        payload_of(message, TOLM_CONTROL_CURSOR_CACHE_CS, TOLM_CONTROL_CURSOR_CACHE_SS);
    if (p == nullptr || view == nullptr || message->aux != 0 || message->length < 36 || p[0] != 1 ||
        p[3] != 0) {
        return TOLM_ERR_INVALID;
    }
    const uint32_t piece = get_u32be(p + 32);
    if (message->length != 36 + uint64_t(piece)) return TOLM_ERR_INVALID;
    TolmCursorCacheView v = {p[1],
                             p[2],
                             get_u32be(p + 4),
                             get_u32be(p + 8),
                             get_u32be(p + 12),
                             get_u16be(p + 16),
                             get_u16be(p + 18),
                             get_u16be(p + 20),
                             get_u16be(p + 22),
                             get_u32be(p + 24),
                             get_u32be(p + 28),
                             p + 36,
                             piece};
    if (!tolm_cursor_cache_view_valid(message->type, &v)) return TOLM_ERR_INVALID;
    *view = v;
    return TOLM_OK;
}

uint64_t tolm_cursor_shape_rle_max_compressed_size(uint64_t length) {
    return length + length / 128 + 2;
}

int tolm_cursor_shape_rle_compress(const uint8_t* src, uint64_t length, uint8_t* dst,
                                   uint64_t capacity, uint64_t* written) {
    if (written == nullptr || dst == nullptr || (src == nullptr && length != 0)) {
        return TOLM_ERR_INVALID;
    }
    const auto run_length = [&](uint64_t pos) {
        uint64_t n = 1;
        while (pos + n < length && n < 130 && src[pos + n] == src[pos]) ++n;
        return n;
    };
    uint64_t pos = 0;
    uint64_t out = 0;
    while (pos < length) {
        const uint64_t run = run_length(pos);
        if (run >= 3) {
            if (capacity - out < 2) return TOLM_ERR_SIZE;
            dst[out++] = uint8_t(0x80 + run - 3);
            dst[out++] = src[pos];
            pos += run;
            continue;
        }
        const uint64_t start = pos;
        do {
            ++pos;
        } while (pos < length && pos - start < 128 && run_length(pos) < 3);
        const uint64_t literal = pos - start;
        if (capacity - out < literal + 1) return TOLM_ERR_SIZE;
        dst[out++] = uint8_t(literal - 1);
        std::memcpy(dst + out, src + start, literal);
        out += literal;
    }
    *written = out;
    return TOLM_OK;
}

int tolm_cursor_shape_rle_decompress(const uint8_t* src, uint64_t length, uint8_t* dst,
                                     uint64_t capacity, uint64_t* written) {
    if (written == nullptr || (src == nullptr && length != 0) ||
        (dst == nullptr && capacity != 0)) {
        return TOLM_ERR_INVALID;
    }
    uint64_t pos = 0;
    uint64_t out = 0;
    while (pos < length) {
        const uint8_t control = src[pos++];
        if (control & 0x80) {
            const uint64_t count = uint64_t(control & 0x7F) + 3;
            if (pos >= length || capacity - out < count) return TOLM_ERR_INVALID;
            std::memset(dst + out, src[pos++], count);
            out += count;
        } else {
            const uint64_t count = uint64_t(control) + 1;
            if (length - pos < count || capacity - out < count) return TOLM_ERR_INVALID;
            std::memcpy(dst + out, src + pos, count);
            pos += count;
            out += count;
        }
    }
    *written = out;
    return TOLM_OK;
}
