#include "transport/codec/control/control_frame.h"

#include <cstdlib>
#include <cstring>

#include "transport/codec/bytes.h"
#include "transport/codec/control/frame_writer.h"
#include "transport/codec/feature/product_feature_types.h"

using namespace tolm::codec;

namespace {

struct TypeName {
    uint16_t type;
    const char* name;
};

// Types without an entry here are reported as "UNKNOWN" by design.
constexpr TypeName kTypeNames[] = {
    {0x0001, "SERVERINFO_REQUEST"},
    {0x0002, "SERVERINFO_RESPONSE"},
    {0x0003, "START_STREAM"},
    {0x0004, "STOP_STREAM"},
    {0x0005, "INPUT_RELIABLE"},
    {0x0006, "REQUEST_IDR_FRAME"},
    {0x0301, "RFI_REQUEST"},
    {0x0350, "LTR_FRAME_ACK"},
    {0x5502, "FRAME_FEC_STATUS"},
    {0x5505, "BITRATE_REQUEST"},
    {0x5506, "BITRATE_ACK"},
    {0x5507, "AUDIO_STATE"},
    {0x5508, "CURSOR_POSITION"},
    {0x5509, "CURSOR_SHAPE"},
    {0x550A, "MOUSE_MODE"},
    {0x550B, "CLIPBOARD_TEXT_CS"},
    {0x550C, "CLIPBOARD_TEXT_SS"},
    {0x550D, "AUDIO_RECONNECT"},
    {0x5510, "CLIPBOARD_TEXT_REQUEST_CS"},
    {0x5520, "CLIPBOARD_FILE_META_CS"},
    {0x5521, "CLIPBOARD_FILE_META_SS"},
    {0x5522, "CLIPBOARD_FILE_ACK_CS"},
    {0x5523, "CLIPBOARD_FILE_ACK_SS"},
    {0x5524, "CLIPBOARD_FILE_DATA_CS"},
    {0x5525, "CLIPBOARD_FILE_DATA_SS"},
    {0x5526, "FILE_UPLOAD_META_CS"},
    {0x5527, "FILE_TRANSFER_CS"},
    {0x5528, "FILE_TRANSFER_SS"},
    {0x5529, "CLIPBOARD_FILE_REQUEST_CS"},
    {0x5530, "P2P_ENDPOINT_CS"},
    {0x5531, "P2P_ENDPOINT_SS"},
    {0x5532, "DISPLAY_LIST"},
    {0x5533, "RESOLUTION_CHANGE_CS"},
    {0x5534, "RESOLUTION_CHANGE_SS"},
    {0x5535, "FRAME_PRESENTED"},
    {0x5536, "SESSION_ACTION_CS"},
    {0x5537, "MEDIA_SETTINGS_CS"},
    {0x5538, "CHAT_MESSAGE_CS"},
    {0x5539, "CHAT_MESSAGE_SS"},
    {0x553A, "MEDIA_SETTINGS_SS"},
    {0x553B, "TRANSPORT_STATS_SS"},
    {0x553C, "ROUTE_CANDIDATES_CS"},
    {0x553D, "ROUTE_CANDIDATES_SS"},
    {0x553E, "VIRTUAL_DISPLAY_CS"},
    {0x553F, "VIRTUAL_DISPLAY_SS"},
    {0x5540, "VIRTUAL_DISPLAY_PROMPT_SS"},
    {0x5541, "DISPLAY_REFRESH_CS"},
    {0x5542, "CURSOR_SHAPE_CHUNK_SS"},
    {0x5556, "INPUT_EVENT_MARKER_CS"},
    {0x5557, "VIDEO_FRAME_INPUT_MARKER_SS"},
    {0x5560, "SCREENSHOT_REQUEST_CS"},
    {0x5561, "SCREENSHOT_RESULT_SS"},
    {0x5562, "RECORDING_STATE_CS"},
    {0x5563, "RECORDING_STATE_SS"},
    {0x5564, "TERMINAL_ACTION_CS"},
    {0x5565, "TERMINAL_OUTPUT_SS"},
    {0x5566, "PRINTER_JOB_META_CS"},
    {0x5567, "PRINTER_JOB_META_SS"},
    {0x5568, "PRINTER_JOB_DATA_CS"},
    {0x5569, "PRINTER_JOB_DATA_SS"},
    {0x556F, "USBIP_BRIDGE_CS"},
    {0x5570, "USBIP_BRIDGE_SS"},
    {0x5571, "VIDEO_SUBSCRIPTION_CS"},
    {0x5572, "VIDEO_SUBSCRIPTION_SS"},
    {0x5573, "CURSOR_CACHE_CS"},
    {0x5574, "CURSOR_CACHE_SS"},
    {0x5576, "VIDEO_FRAME_MOTION_HINT_SS"},
    {0x5577, "TEAM_PEERS_CS"},
    {0x5578, "TEAM_PEERS_SS"},
};

void write_header(uint8_t* p, uint16_t type, uint16_t aux, uint32_t length) {
    put_u16be(p, type);
    put_u16be(p + 2, aux);
    put_u32be(p + 4, length);
}

void write_datagram_header(uint8_t* p, uint8_t kind, uint8_t priority, uint64_t length) {
    p[0] = kind;
    p[1] = priority;
    put_u16be(p + 2, uint16_t(length));
}

// Payload length declared by the held frame header; the caller has checked 8 bytes.
uint64_t declared_payload(const uint8_t* header) {
    return get_u32be(header + 4);
}

}  // namespace

namespace tolm::codec {

int begin_control_frame(uint16_t type, uint64_t payload_length, uint8_t* out, uint64_t capacity,
                        uint64_t* needed, uint8_t** payload) {
    if (payload_length > UINT32_MAX) {
        if (needed != nullptr) *needed = payload_length + TOLM_CONTROL_HEADER_SIZE;
        return TOLM_ERR_SIZE;
    }
    if (needed == nullptr) return TOLM_ERR_INVALID;
    *needed = payload_length + TOLM_CONTROL_HEADER_SIZE;
    if (out == nullptr) return TOLM_ERR_INVALID;
    if (capacity < *needed) return TOLM_ERR_SIZE;
    write_header(out, type, 0, uint32_t(payload_length));
    std::memset(out + TOLM_CONTROL_HEADER_SIZE, 0, payload_length);
    if (payload != nullptr) *payload = out + TOLM_CONTROL_HEADER_SIZE;
    return TOLM_OK;
}

const uint8_t* payload_of(const TolmControlMessage* message, uint32_t type, uint32_t other) {
    if (message == nullptr || message->payload == nullptr) return nullptr;
    if (message->type != type && (other == 0 || message->type != other)) return nullptr;
    return message->payload;
}

}  // namespace tolm::codec

int tolm_control_header_init(TolmControlHeader* header, uint16_t type, uint32_t payload_length) {
    if (header == nullptr) return 0;
    std::memset(header->bytes, 0, sizeof header->bytes);
    write_header(header->bytes, type, 0, payload_length);
    return 1;
}

int tolm_datagram_header_init(TolmDatagramHeader* header, uint8_t kind, uint8_t priority,
                              uint64_t length) {
    if (header == nullptr) return 0;
    write_datagram_header(header->bytes, kind, priority, length);
    return 1;
}

const char* tolm_control_type_name(uint32_t type) {
    for (const auto& entry : kTypeNames) {
        if (entry.type == type) return entry.name;
    }
    return "UNKNOWN";
}

const char* tolm_priority_name(uint32_t index) {
    static const char* const kNames[] = {"input-realtime", "audio", "control", "video"};
    return index < 4 ? kNames[index] : "unknown";
}

int tolm_control_encode(uint16_t type, uint16_t aux, const uint8_t* payload, uint64_t length,
                        uint8_t* out, uint64_t capacity, uint64_t* needed) {
    if (length > UINT32_MAX) return TOLM_ERR_SIZE;
    if (needed == nullptr) return TOLM_ERR_INVALID;
    *needed = length + TOLM_CONTROL_HEADER_SIZE;
    if (out == nullptr || (payload == nullptr && length != 0)) return TOLM_ERR_INVALID;
    if (capacity < *needed) return TOLM_ERR_SIZE;
    write_header(out, type, aux, uint32_t(length));
    if (length != 0) std::memmove(out + TOLM_CONTROL_HEADER_SIZE, payload, length);
    return TOLM_OK;
}

int tolm_control_encode_empty(uint16_t type, uint16_t aux, uint8_t* out, uint64_t capacity,
                              uint64_t* needed) {
    return tolm_control_encode(type, aux, nullptr, 0, out, capacity, needed);
}

int tolm_control_decode(const uint8_t* bytes, uint64_t length, TolmControlMessage* message) {
    if (bytes == nullptr || message == nullptr || length < TOLM_CONTROL_HEADER_SIZE) {
        return TOLM_ERR_INVALID;
    }
    const uint64_t payload_length = declared_payload(bytes);
    if (length - TOLM_CONTROL_HEADER_SIZE < payload_length) return TOLM_ERR_SIZE;
    message->type = get_u16be(bytes);
    message->aux = get_u16be(bytes + 2);
    message->payload = bytes + TOLM_CONTROL_HEADER_SIZE;
    message->length = payload_length;
    return TOLM_OK;
}

int tolm_control_type_requires_ordered_reliable(uint32_t type) {
    switch (type) {
        case 0x0005:
        case 0x0006:
        case 0x5509:
        case 0x550B:
        case 0x550C:
        case 0x5510:
        case 0x5533:
        case 0x5534:
        case 0x5577:
        case 0x5578:
            return 1;
        default:
            break;
    }
    const auto in = [type](uint32_t lo, uint32_t hi) { return type >= lo && type <= hi; };
    return in(0x5520, 0x5529) || in(0x5536, 0x553A) || in(0x553E, 0x5540) || in(0x5542, 0x5545) ||
                   in(0x5550, 0x5554) || in(0x5560, 0x5575)
               ? 1
               : 0;
}

int tolm_control_frame_requires_ordered_reliable(const uint8_t* frame, uint64_t length) {
    TolmControlMessage message;
    if (tolm_control_decode(frame, length, &message) != TOLM_OK) return 0;
    return tolm_control_type_requires_ordered_reliable(message.type);
}

int tolm_control_type_prefers_bulk_reliable_lane(uint32_t type) {
    if (type == TOLM_CONTROL_CLIPBOARD_FILE_DATA_CS ||
        type == TOLM_CONTROL_CLIPBOARD_FILE_DATA_SS) {
        return 1;
    }
    return tolm_product_feature_control_type_bulk(type);
}

int tolm_control_wrap_datagram(const uint8_t* frame, uint64_t frame_size, uint8_t* out,
                               uint64_t capacity, uint64_t* needed) {
    if (needed == nullptr) return TOLM_ERR_INVALID;
    *needed = frame_size + TOLM_DATAGRAM_HEADER_SIZE;
    if (frame == nullptr || out == nullptr) return TOLM_ERR_INVALID;
    if (frame_size > 65535 || capacity < frame_size + TOLM_DATAGRAM_HEADER_SIZE) {
        return TOLM_ERR_SIZE;
    }
    if (frame_size < TOLM_CONTROL_HEADER_SIZE ||
        frame_size - TOLM_CONTROL_HEADER_SIZE < declared_payload(frame)) {
        return TOLM_ERR_INVALID;
    }
    write_datagram_header(out, TOLM_DATAGRAM_CONTROL, TOLM_PRIORITY_CONTROL, frame_size);
    std::memmove(out + TOLM_DATAGRAM_HEADER_SIZE, frame, frame_size);
    return TOLM_OK;
}

int tolm_control_encode_datagram(uint16_t type, uint16_t aux, const uint8_t* payload,
                                 uint64_t length, uint8_t* out, uint64_t capacity,
                                 uint64_t* needed) {
    if (needed == nullptr) return TOLM_ERR_INVALID;
    if (length > TOLM_CONTROL_DATAGRAM_MAX_PAYLOAD) return TOLM_ERR_SIZE;
    *needed = length + TOLM_CONTROL_HEADER_SIZE + TOLM_DATAGRAM_HEADER_SIZE;
    if (out == nullptr || (payload == nullptr && length != 0)) return TOLM_ERR_INVALID;
    if (capacity < *needed) return TOLM_ERR_SIZE;
    write_datagram_header(out, TOLM_DATAGRAM_CONTROL, TOLM_PRIORITY_CONTROL,
                          length + TOLM_CONTROL_HEADER_SIZE);
    write_header(out + TOLM_DATAGRAM_HEADER_SIZE, type, aux, uint32_t(length));
    if (length != 0) std::memmove(out + 12, payload, length);
    return TOLM_OK;
}

int tolm_control_decode_datagram(const uint8_t* bytes, uint64_t length,
                                 TolmControlMessage* message) {
    if (bytes == nullptr || message == nullptr || length < TOLM_DATAGRAM_HEADER_SIZE ||
        bytes[0] != TOLM_DATAGRAM_CONTROL) {
        return TOLM_ERR_INVALID;
    }
    if (get_u16be(bytes + 2) != length - TOLM_DATAGRAM_HEADER_SIZE) return TOLM_ERR_SIZE;
    return tolm_control_decode(bytes + TOLM_DATAGRAM_HEADER_SIZE,
                               length - TOLM_DATAGRAM_HEADER_SIZE, message);
}

void tolm_control_stream_parser_init(TolmControlStreamParser* parser) {
    if (parser == nullptr) return;
    parser->buffer = nullptr;
    parser->used = 0;
    parser->capacity = 0;
}

void tolm_control_stream_parser_cleanup(TolmControlStreamParser* parser) {
    if (parser == nullptr) return;
    std::free(parser->buffer);
    tolm_control_stream_parser_init(parser);
}

int tolm_control_stream_parser_append(TolmControlStreamParser* parser, const uint8_t* bytes,
                                      uint64_t length) {
    if (parser == nullptr || (bytes == nullptr && length != 0)) return TOLM_ERR_INVALID;
    if (length == 0) return TOLM_OK;
    if (parser->used + length < parser->used) return TOLM_ERR_SIZE;
    const uint64_t total = parser->used + length;
    // Look at the front frame's header as it will stand after this append, without
    // committing anything, so an oversized declaration never makes us grow.
    if (total >= TOLM_CONTROL_HEADER_SIZE) {
        uint8_t header[TOLM_CONTROL_HEADER_SIZE];
        const uint64_t held = parser->used < 8 ? parser->used : 8;
        if (held != 0) std::memcpy(header, parser->buffer, held);
        std::memcpy(header + held, bytes, 8 - held);
        if (declared_payload(header) > TOLM_CONTROL_STREAM_MAX_PAYLOAD) return TOLM_ERR_INVALID;
    }
    if (total > parser->capacity) {
        uint64_t capacity = parser->capacity == 0 ? 1024 : parser->capacity;
        while (capacity < total) {
            capacity *= 2;
            if (int64_t(capacity) < 0) return TOLM_ERR_SIZE;
        }
        auto* block = static_cast<uint8_t*>(std::malloc(capacity));
        if (block == nullptr) return TOLM_ERR_NOMEM;
        if (parser->used != 0) std::memcpy(block, parser->buffer, parser->used);
        std::free(parser->buffer);
        parser->buffer = block;
        parser->capacity = capacity;
    }
    std::memcpy(parser->buffer + parser->used, bytes, length);
    parser->used = total;
    return TOLM_OK;
}

int tolm_control_stream_parser_next(TolmControlStreamParser* parser, uint8_t* out,
                                    uint64_t capacity, uint64_t* frame_size,
                                    TolmControlMessage* message) {
    if (parser == nullptr || frame_size == nullptr) return TOLM_ERR_INVALID;
    *frame_size = 0;
    if (parser->used < TOLM_CONTROL_HEADER_SIZE) return TOLM_ERR_SIZE;
    const uint64_t payload_length = declared_payload(parser->buffer);
    const uint64_t size = TOLM_CONTROL_HEADER_SIZE + payload_length;
    *frame_size = size;
    if (payload_length > TOLM_CONTROL_STREAM_MAX_PAYLOAD) return TOLM_ERR_INVALID;
    if (parser->used < size) return TOLM_ERR_SIZE;
    if (out == nullptr) return TOLM_ERR_INVALID;
    if (capacity < size) return TOLM_ERR_SIZE;
    std::memcpy(out, parser->buffer, size);
    if (message != nullptr) tolm_control_decode(out, size, message);
    parser->used -= size;
    if (parser->used != 0) std::memmove(parser->buffer, parser->buffer + size, parser->used);
    return TOLM_OK;
}
