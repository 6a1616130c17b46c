// Control frames: 8-byte header plus typed payload, the type table, the datagram form
// and the stream parser that cuts frames out of a reliable byte stream.
#pragma once

#include <cstdint>

#include "transport/codec/wire.h"

enum TolmControlType : uint16_t {
    TOLM_CONTROL_SERVERINFO_REQUEST = 0x0001,
    TOLM_CONTROL_SERVERINFO_RESPONSE = 0x0002,
    TOLM_CONTROL_START_STREAM = 0x0003,
    TOLM_CONTROL_STOP_STREAM = 0x0004,
    TOLM_CONTROL_INPUT_RELIABLE = 0x0005,
    TOLM_CONTROL_REQUEST_IDR_FRAME = 0x0006,
    TOLM_CONTROL_RFI_REQUEST = 0x0301,
    TOLM_CONTROL_LTR_FRAME_ACK = 0x0350,
    TOLM_CONTROL_FRAME_FEC_STATUS = 0x5502,
    TOLM_CONTROL_BITRATE_REQUEST = 0x5505,
    TOLM_CONTROL_BITRATE_ACK = 0x5506,
    TOLM_CONTROL_AUDIO_STATE = 0x5507,
    TOLM_CONTROL_CURSOR_POSITION = 0x5508,
    TOLM_CONTROL_CURSOR_SHAPE = 0x5509,
    TOLM_CONTROL_MOUSE_MODE = 0x550A,
    TOLM_CONTROL_CLIPBOARD_TEXT_CS = 0x550B,
    TOLM_CONTROL_CLIPBOARD_TEXT_SS = 0x550C,
    TOLM_CONTROL_AUDIO_RECONNECT = 0x550D,
    TOLM_CONTROL_CLIPBOARD_TEXT_CHUNK_CS = 0x550E,
    TOLM_CONTROL_CLIPBOARD_TEXT_CHUNK_SS = 0x550F,
    TOLM_CONTROL_CLIPBOARD_TEXT_REQUEST_CS = 0x5510,
    TOLM_CONTROL_CLIPBOARD_FILE_META_CS = 0x5520,
    TOLM_CONTROL_CLIPBOARD_FILE_META_SS = 0x5521,
    TOLM_CONTROL_CLIPBOARD_FILE_ACK_CS = 0x5522,
    TOLM_CONTROL_CLIPBOARD_FILE_ACK_SS = 0x5523,
    TOLM_CONTROL_CLIPBOARD_FILE_DATA_CS = 0x5524,
    TOLM_CONTROL_CLIPBOARD_FILE_DATA_SS = 0x5525,
    TOLM_CONTROL_FILE_UPLOAD_META_CS = 0x5526,
    TOLM_CONTROL_FILE_TRANSFER_CS = 0x5527,
    TOLM_CONTROL_FILE_TRANSFER_SS = 0x5528,
    TOLM_CONTROL_CLIPBOARD_FILE_REQUEST_CS = 0x5529,
    TOLM_CONTROL_P2P_ENDPOINT_CS = 0x5530,
    TOLM_CONTROL_P2P_ENDPOINT_SS = 0x5531,
    TOLM_CONTROL_DISPLAY_LIST = 0x5532,
    TOLM_CONTROL_RESOLUTION_CHANGE_CS = 0x5533,
    TOLM_CONTROL_RESOLUTION_CHANGE_SS = 0x5534,
    TOLM_CONTROL_FRAME_PRESENTED = 0x5535,
    TOLM_CONTROL_SESSION_ACTION_CS = 0x5536,
    TOLM_CONTROL_MEDIA_SETTINGS_CS = 0x5537,
    TOLM_CONTROL_CHAT_MESSAGE_CS = 0x5538,
    TOLM_CONTROL_CHAT_MESSAGE_SS = 0x5539,
    TOLM_CONTROL_MEDIA_SETTINGS_SS = 0x553A,
    TOLM_CONTROL_TRANSPORT_STATS_SS = 0x553B,
    TOLM_CONTROL_ROUTE_CANDIDATES_CS = 0x553C,
    TOLM_CONTROL_ROUTE_CANDIDATES_SS = 0x553D,
    TOLM_CONTROL_VIRTUAL_DISPLAY_CS = 0x553E,
    TOLM_CONTROL_VIRTUAL_DISPLAY_SS = 0x553F,
    TOLM_CONTROL_VIRTUAL_DISPLAY_PROMPT_SS = 0x5540,
    TOLM_CONTROL_DISPLAY_REFRESH_CS = 0x5541,
    TOLM_CONTROL_CURSOR_SHAPE_CHUNK_SS = 0x5542,
    TOLM_CONTROL_TOOLBAR_COMMAND_CS = 0x5543,
    TOLM_CONTROL_TOOLBAR_COMMAND_SS = 0x5544,
    TOLM_CONTROL_ENCODER_FALLBACK_SS = 0x5545,
    TOLM_CONTROL_GAMEPAD_RUMBLE_SS = 0x5550,
    TOLM_CONTROL_GAMEPAD_RUMBLE_TRIGGERS_SS = 0x5551,
    TOLM_CONTROL_GAMEPAD_LED_SS = 0x5552,
    TOLM_CONTROL_GAMEPAD_ADAPTIVE_TRIGGER_SS = 0x5553,
    TOLM_CONTROL_GAMEPAD_MOTION_EVENT_SS = 0x5554,
    TOLM_CONTROL_INPUT_EVENT_MARKER_CS = 0x5556,
    TOLM_CONTROL_VIDEO_FRAME_INPUT_MARKER_SS = 0x5557,
    TOLM_CONTROL_SCREENSHOT_REQUEST_CS = 0x5560,
    TOLM_CONTROL_SCREENSHOT_RESULT_SS = 0x5561,
    TOLM_CONTROL_RECORDING_STATE_CS = 0x5562,
    TOLM_CONTROL_RECORDING_STATE_SS = 0x5563,
    TOLM_CONTROL_TERMINAL_ACTION_CS = 0x5564,
    TOLM_CONTROL_TERMINAL_OUTPUT_SS = 0x5565,
    TOLM_CONTROL_PRINTER_JOB_META_CS = 0x5566,
    TOLM_CONTROL_PRINTER_JOB_META_SS = 0x5567,
    TOLM_CONTROL_PRINTER_JOB_DATA_CS = 0x5568,
    TOLM_CONTROL_PRINTER_JOB_DATA_SS = 0x5569,
    TOLM_CONTROL_OVERVIEW_TOPOLOGY_REQUEST_CS = 0x556A,
    TOLM_CONTROL_OVERVIEW_TOPOLOGY_SS = 0x556B,
    TOLM_CONTROL_OVERVIEW_COMPOSE_REQUEST_CS = 0x556C,
    TOLM_CONTROL_OVERVIEW_COMPOSE_REPLY_SS = 0x556D,
    TOLM_CONTROL_SESSION_ACCESS_STATE_SS = 0x556E,
    TOLM_CONTROL_USBIP_BRIDGE_CS = 0x556F,
    TOLM_CONTROL_USBIP_BRIDGE_SS = 0x5570,
    TOLM_CONTROL_VIDEO_SUBSCRIPTION_CS = 0x5571,
    TOLM_CONTROL_VIDEO_SUBSCRIPTION_SS = 0x5572,
    TOLM_CONTROL_CURSOR_CACHE_CS = 0x5573,
    TOLM_CONTROL_CURSOR_CACHE_SS = 0x5574,
    TOLM_CONTROL_HOST_HANDOFF_SS = 0x5575,
    TOLM_CONTROL_VIDEO_FRAME_MOTION_HINT_SS = 0x5576,
    TOLM_CONTROL_TEAM_PEERS_CS = 0x5577,
    TOLM_CONTROL_TEAM_PEERS_SS = 0x5578,
};

// Send priorities of the datagram header (names from tolm_priority_name).
enum TolmSendPriority : uint8_t {
    TOLM_PRIORITY_INPUT_REALTIME = 0,
    TOLM_PRIORITY_AUDIO = 1,
    TOLM_PRIORITY_CONTROL = 2,
    TOLM_PRIORITY_VIDEO = 3,
};

inline constexpr uint64_t TOLM_CONTROL_HEADER_SIZE = 8;
inline constexpr uint64_t TOLM_DATAGRAM_HEADER_SIZE = 4;
inline constexpr uint64_t TOLM_CONTROL_DATAGRAM_MAX_PAYLOAD = 65527;

// Largest payload a stream parser accepts in one frame. The biggest legitimate
// frames (a whole cursor shape of 2048 x 2048 pixels, a 4 MiB clipboard text) stay
// far below it; a peer declaring more fails its stream instead of making us buffer.
inline constexpr uint64_t TOLM_CONTROL_STREAM_MAX_PAYLOAD = 64ull * 1024 * 1024;

// A decoded frame. The payload points into the decoded buffer.
struct TolmControlMessage {
    uint32_t type;
    uint16_t aux;
    const uint8_t* payload;
    uint64_t length;
};

struct TolmControlHeader {
    uint8_t bytes[8];
};

struct TolmDatagramHeader {
    uint8_t bytes[4];
};

struct TolmControlStreamParser {
    uint8_t* buffer;
    uint64_t used;
    uint64_t capacity;
};

int tolm_control_header_init(TolmControlHeader* header, uint16_t type, uint32_t payload_length);
int tolm_datagram_header_init(TolmDatagramHeader* header, uint8_t kind, uint8_t priority,
                              uint64_t length);
const char* tolm_control_type_name(uint32_t type);
const char* tolm_priority_name(uint32_t index);

int tolm_control_encode(uint16_t type, uint16_t aux, const uint8_t* payload, uint64_t length,
                        uint8_t* out, uint64_t capacity, uint64_t* needed);
int tolm_control_encode_empty(uint16_t type, uint16_t aux, uint8_t* out, uint64_t capacity,
                              uint64_t* needed);
int tolm_control_decode(const uint8_t* bytes, uint64_t length, TolmControlMessage* message);

int tolm_control_type_requires_ordered_reliable(uint32_t type);
int tolm_control_frame_requires_ordered_reliable(const uint8_t* frame, uint64_t length);
int tolm_control_type_prefers_bulk_reliable_lane(uint32_t type);

int tolm_control_wrap_datagram(const uint8_t* frame, uint64_t frame_size, uint8_t* out,
                               uint64_t capacity, uint64_t* needed);
int tolm_control_encode_datagram(uint16_t type, uint16_t aux, const uint8_t* payload,
                                 uint64_t length, uint8_t* out, uint64_t capacity,
                                 uint64_t* needed);
int tolm_control_decode_datagram(const uint8_t* bytes, uint64_t length,
                                 TolmControlMessage* message);

void tolm_control_stream_parser_init(TolmControlStreamParser* parser);
void tolm_control_stream_parser_cleanup(TolmControlStreamParser* parser);
// Appends received stream bytes. A frame at the front that declares more than
// TOLM_CONTROL_STREAM_MAX_PAYLOAD is refused with -1 and nothing is appended: the
// caller drops the stream.
int tolm_control_stream_parser_append(TolmControlStreamParser* parser, const uint8_t* bytes,
                                      uint64_t length);
// Takes the next complete frame into out. -3 while more bytes are needed; -1 with a
// null out (size query) or for a frame above the stream limit.
int tolm_control_stream_parser_next(TolmControlStreamParser* parser, uint8_t* out,
                                    uint64_t capacity, uint64_t* frame_size,
                                    TolmControlMessage* message);
