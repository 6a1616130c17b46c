// Input packets: one fixed layout per input kind, the overview target wrapper, the
// latency trace suffix, realtime/reliable routing and mouse-move batching.
#pragma once

#include <cstdint>

#include "transport/codec/wire.h"

enum TolmInputMagic : uint32_t {
    TOLM_INPUT_KEY_DOWN = 3,
    TOLM_INPUT_KEY_UP = 4,
    TOLM_INPUT_ABS_MOUSE = 5,
    TOLM_INPUT_REL_MOUSE = 7,
    TOLM_INPUT_BUTTON_DOWN = 8,
    TOLM_INPUT_BUTTON_UP = 9,
    TOLM_INPUT_VSCROLL = 10,
    TOLM_INPUT_CONTROLLER_STATE = 12,
    TOLM_INPUT_HAPTICS = 13,
    TOLM_INPUT_UTF8_TEXT = 23,
    TOLM_INPUT_HSCROLL = 0x55000001,
    TOLM_INPUT_TOUCH = 0x55000002,
    TOLM_INPUT_PEN = 0x55000003,
    TOLM_INPUT_CONTROLLER_ARRIVAL = 0x55000004,
    TOLM_INPUT_CONTROLLER_TOUCH = 0x55000005,
    TOLM_INPUT_CONTROLLER_MOTION = 0x55000006,
    TOLM_INPUT_CONTROLLER_BATTERY = 0x55000007,
    TOLM_INPUT_TARGET_WRAPPER = 0x55000008,
};

enum TolmInputRoute : int {
    TOLM_INPUT_ROUTE_RELIABLE = 0,
    TOLM_INPUT_ROUTE_REALTIME = 1,
};

inline constexpr uint64_t TOLM_INPUT_HEADER_SIZE = 8;
inline constexpr uint64_t TOLM_INPUT_TARGET_HEADER_SIZE = 48;
inline constexpr uint64_t TOLM_INPUT_TRACE_SIZE = 16;
inline constexpr uint64_t TOLM_INPUT_MAX_TEXT = 32;

struct TolmInputTarget {
    uint64_t first_id;
    uint64_t second_id;
    uint32_t width;
    uint32_t height;
    uint16_t x;
    uint16_t y;
    uint8_t pointer;
};

struct TolmInputTrace {
    uint32_t id;
    uint64_t time_us;
};

struct TolmInputPacketView {
    uint32_t magic;
    uint32_t length;
    const uint8_t* payload;
    uint64_t payload_length;
    uint64_t packet_size;
    int route;
};

struct TolmInputTargetView {
    TolmInputTarget target;
    const uint8_t* inner;
    uint64_t inner_size;
    uint32_t inner_magic;
};

// Decoded fixed-layout packets: `packet` points at the decoded packet itself.
struct TolmInputKeyboard {
    const uint8_t* packet;
    uint32_t magic;
    uint8_t flags;
    uint16_t key_code;
    uint8_t modifiers;
};
struct TolmInputMouseButton {
    const uint8_t* packet;
    uint32_t magic;
    uint8_t button;
};
struct TolmInputRelMouse {
    const uint8_t* packet;
    int16_t dx;
    int16_t dy;
};
struct TolmInputAbsMouse {
    const uint8_t* packet;
    int16_t x;
    int16_t y;
    uint32_t reference_width;  // the wire holds width - 1
    uint32_t reference_height;
};
struct TolmInputScroll {
    const uint8_t* packet;
    int16_t amount;
};
struct TolmInputControllerState {
    const uint8_t* packet;
    uint32_t magic;
    uint16_t controller;
    uint16_t active_mask;
    uint32_t buttons;
    uint8_t left_trigger;
    uint8_t right_trigger;
    int16_t left_x;
    int16_t left_y;
    int16_t right_x;
    int16_t right_y;
};
struct TolmInputTouch {
    const uint8_t* packet;
    uint8_t event_type;
    uint16_t rotation;
    uint32_t pointer_id;
    float x;
    float y;
    float pressure_or_distance;
    float contact_major;
    float contact_minor;
};
struct TolmInputPen {
    const uint8_t* packet;
    uint8_t event_type;
    uint8_t tool_type;
    uint8_t pen_buttons;
    uint8_t pen_flags;
    float x;
    float y;
    float pressure_or_distance;
    uint16_t rotation;
    uint8_t tilt;
    uint8_t rotation_byte;
    float contact_major;
    float contact_minor;
};
struct TolmInputControllerTouch {
    const uint8_t* packet;
    uint8_t controller;
    uint8_t event_type;
    uint32_t pointer_id;
    float x;
    float y;
    float pressure;
};
struct TolmInputControllerArrival {
    const uint8_t* packet;
    uint8_t controller;
    uint8_t type;
    uint16_t capabilities;
    uint32_t supported_buttons;
};

struct TolmInputBatcher {
    uint32_t interval_us;
    uint8_t relative_pending;
    int32_t dx;
    int32_t dy;
    uint8_t absolute_pending;
    uint8_t absolute_packet[18];
};

// Encoders: needed size stored first; null output -1; short capacity -3.
int tolm_input_encode_keyboard(uint8_t action, uint16_t key_code, uint8_t modifiers, uint8_t flags,
                               uint8_t* out, uint64_t capacity, uint64_t* needed);
int tolm_input_encode_mouse_button(uint8_t action, uint8_t button, uint8_t* out, uint64_t capacity,
                                   uint64_t* needed);
int tolm_input_encode_rel_mouse(int16_t dx, int16_t dy, uint8_t* out, uint64_t capacity,
                                uint64_t* needed);
int tolm_input_encode_abs_mouse(int16_t x, int16_t y, int16_t reference_width,
                                int16_t reference_height, uint8_t* out, uint64_t capacity,
                                uint64_t* needed);
int tolm_input_encode_scroll(int16_t amount, int horizontal, uint8_t* out, uint64_t capacity,
                             uint64_t* needed);
int tolm_input_encode_utf8_text(const uint8_t* text, uint64_t count, uint8_t* out,
                                uint64_t capacity, uint64_t* needed);
int tolm_input_encode_multi_controller(uint16_t controller, uint16_t active_mask, uint32_t buttons,
                                       uint8_t left_trigger, uint8_t right_trigger, int16_t left_x,
                                       int16_t left_y, int16_t right_x, int16_t right_y,
                                       uint8_t* out, uint64_t capacity, uint64_t* needed);
int tolm_input_encode_haptics(int enable, uint8_t* out, uint64_t capacity, uint64_t* needed);
int tolm_input_encode_touch(uint8_t event_type, uint32_t pointer_id, uint16_t rotation, float x,
                            float y, float pressure_or_distance, float contact_major,
                            float contact_minor, uint8_t* out, uint64_t capacity, uint64_t* needed);
int tolm_input_encode_pen(uint8_t event_type, uint8_t tool_type, uint8_t pen_buttons,
                          uint16_t rotation, uint8_t tilt, float x, float y,
                          float pressure_or_distance, float contact_major, float contact_minor,
                          uint8_t* out, uint64_t capacity, uint64_t* needed);
int tolm_input_encode_controller_arrival(uint8_t controller, uint8_t type, uint16_t capabilities,
                                         uint32_t supported_buttons, uint8_t* out,
                                         uint64_t capacity, uint64_t* needed);
int tolm_input_encode_controller_touch(uint8_t controller, uint8_t event_type, uint32_t pointer_id,
                                       float x, float y, float pressure, uint8_t* out,
                                       uint64_t capacity, uint64_t* needed);
int tolm_input_encode_controller_motion(uint8_t controller, uint8_t motion_type, float x, float y,
                                        float z, uint8_t* out, uint64_t capacity, uint64_t* needed);
int tolm_input_encode_controller_battery(uint8_t controller, uint8_t battery_state,
                                         uint8_t percentage, uint8_t* out, uint64_t capacity,
                                         uint64_t* needed);

// Pen pad bytes. The packet's size is checked so a short buffer is never written.
int tolm_input_pen_set_rotation(uint8_t* packet, uint64_t size, float degrees);
float tolm_input_pen_rotation_degrees(const uint8_t* packet, uint64_t size);
int tolm_input_pen_set_button_change(uint8_t* packet, uint64_t size);

int tolm_input_decode_packet(const uint8_t* bytes, uint64_t length, TolmInputPacketView* view);
int tolm_input_decode_keyboard(const uint8_t* bytes, uint64_t length, TolmInputKeyboard* out);
int tolm_input_decode_mouse_button(const uint8_t* bytes, uint64_t length,
                                   TolmInputMouseButton* out);
int tolm_input_decode_rel_mouse(const uint8_t* bytes, uint64_t length, TolmInputRelMouse* out);
int tolm_input_decode_abs_mouse(const uint8_t* bytes, uint64_t length, TolmInputAbsMouse* out);
int tolm_input_decode_scroll(const uint8_t* bytes, uint64_t length, TolmInputScroll* out);
int tolm_input_decode_hscroll(const uint8_t* bytes, uint64_t length, TolmInputScroll* out);
int tolm_input_decode_multi_controller(const uint8_t* bytes, uint64_t length,
                                       TolmInputControllerState* out);
int tolm_input_decode_touch(const uint8_t* bytes, uint64_t length, TolmInputTouch* out);
int tolm_input_decode_pen(const uint8_t* bytes, uint64_t length, TolmInputPen* out);
int tolm_input_decode_controller_touch(const uint8_t* bytes, uint64_t length,
                                       TolmInputControllerTouch* out);
int tolm_input_decode_controller_arrival(const uint8_t* bytes, uint64_t length,
                                         TolmInputControllerArrival* out);
int tolm_input_decode_utf8_text(const uint8_t* bytes, uint64_t length, const uint8_t** packet,
                                uint64_t* text_length);

int tolm_input_route_for_packet(const uint8_t* packet, uint64_t size);
int tolm_input_route_for_magic(uint32_t magic);
int tolm_input_magic_is_unreliable_mouse_move(uint32_t magic);
int tolm_input_packet_is_unreliable_mouse_move(const uint8_t* packet, uint64_t size);
int tolm_input_packet_is_active_controller(const uint8_t* packet, uint64_t size);

int tolm_input_encode_target(const TolmInputTarget* target, const uint8_t* inner,
                             uint64_t inner_size, uint8_t* out, uint64_t capacity,
                             uint64_t* needed);
int tolm_input_decode_target(const uint8_t* bytes, uint64_t length, TolmInputTargetView* view);

int tolm_input_trace_append(uint8_t* packet, uint64_t size, uint64_t capacity, uint32_t trace_id,
                            uint64_t trace_time_us, uint64_t* new_size);
int tolm_input_trace_read(const uint8_t* bytes, uint64_t length, TolmInputTrace* trace);

int tolm_input_wrap_realtime_datagram(const uint8_t* packet, uint64_t size, uint8_t* out,
                                      uint64_t capacity, uint64_t* needed);
int tolm_input_wrap_reliable_control(const uint8_t* packet, uint64_t size, uint8_t* out,
                                     uint64_t capacity, uint64_t* needed);

int tolm_input_batcher_init(TolmInputBatcher* batcher, uint32_t interval_us);
int tolm_input_batcher_set_interval_us(TolmInputBatcher* batcher, uint32_t interval_us);
int tolm_input_batch_relative_mouse(TolmInputBatcher* batcher, int16_t dx, int16_t dy);
int tolm_input_flush_relative_mouse(TolmInputBatcher* batcher, uint8_t* out, uint64_t capacity,
                                    uint64_t* needed);
int tolm_input_batch_absolute_mouse(TolmInputBatcher* batcher, int16_t x, int16_t y,
                                    int16_t reference_width, int16_t reference_height);
int tolm_input_flush_absolute_mouse(TolmInputBatcher* batcher, uint8_t* out, uint64_t capacity,
                                    uint64_t* needed);
