#include "transport/codec/input/input_packet.h"

#include <cmath>
#include <cstring>

#include "transport/codec/bytes.h"
#include "transport/codec/control/control_frame.h"

using namespace tolm::codec;

namespace {

constexpr uint8_t kTraceTag[4] = {0x49, 0x54, 0x52, 0x01};

// Stores the needed size, checks the output and writes the 8-byte header with the rest of
// the packet zeroed.
int begin_packet(uint32_t magic, uint64_t size, uint8_t* out, uint64_t capacity, uint64_t* needed) {
    if (needed == nullptr) return TOLM_ERR_INVALID;
    *needed = size;
    if (out == nullptr) return TOLM_ERR_INVALID;
    if (capacity < size) return TOLM_ERR_SIZE;
    std::memset(out, 0, size);
    put_u32be(out, uint32_t(size - 4));
    put_u32le(out + 4, magic);
    return TOLM_OK;
}

bool header_valid(const uint8_t* p, uint64_t n, uint64_t* packet_size) {
    if (p == nullptr || n < TOLM_INPUT_HEADER_SIZE) return false;
    const uint32_t length = get_u32be(p);
    if (length < 4) return false;
    *packet_size = uint64_t(length) + 4;
    return true;
}

// Common checks of the typed decoders; returns the magic through *magic.
int typed(const uint8_t* p, uint64_t n, const void* out, uint32_t magic_a, uint32_t magic_b,
          uint64_t need, uint32_t* magic) {
    if (p == nullptr || out == nullptr || n < TOLM_INPUT_HEADER_SIZE) return TOLM_ERR_INVALID;
    *magic = get_u32le(p + 4);
    if (*magic != magic_a && *magic != magic_b) return TOLM_ERR_INVALID;
    if (n < need) return TOLM_ERR_SIZE;
    return TOLM_OK;
}

void encode_abs(uint8_t* p, int16_t x, int16_t y, int16_t w, int16_t h) {
    put_u32be(p, 14);
    put_u32le(p + 4, TOLM_INPUT_ABS_MOUSE);
    put_u16be(p + 8, uint16_t(x));
    put_u16be(p + 10, uint16_t(y));
    p[12] = p[13] = 0;
    put_u16be(p + 14, uint16_t((w < 1 ? 1 : w) - 1));
    put_u16be(p + 16, uint16_t((h < 1 ? 1 : h) - 1));
}

bool event_is_move_or_hover(uint8_t event) {
    return event == 0 || event == 3;
}

// The wrapper rules for one target and its inner packet.
bool target_valid(const TolmInputTarget& t, const uint8_t* inner, uint64_t size) {
    if (t.first_id == 0 || t.second_id == 0 || t.width < 1 || t.width > 65535 || t.height < 1 ||
        t.height > 65535 || t.pointer > 1 || inner == nullptr || size < TOLM_INPUT_HEADER_SIZE) {
        return false;
    }
    if (get_u32be(inner) != size - 4) return false;
    const uint32_t magic = get_u32le(inner + 4);
    bool pointer = true;
    switch (magic) {
        case TOLM_INPUT_KEY_DOWN:
        case TOLM_INPUT_KEY_UP:
            if (size != 14) return false;
            pointer = false;
            break;
        case TOLM_INPUT_UTF8_TEXT:
            if (size < 9 || size > 40) return false;
            pointer = false;
            break;
        case TOLM_INPUT_ABS_MOUSE:
            if (size != 18) return false;
            break;
        case TOLM_INPUT_BUTTON_DOWN:
        case TOLM_INPUT_BUTTON_UP:
            if (size != 9 || inner[8] < 1 || inner[8] > 5) return false;
            break;
        case TOLM_INPUT_VSCROLL:
            if (size != 14) return false;
            break;
        case TOLM_INPUT_HSCROLL:
            if (size != 10) return false;
            break;
        case TOLM_INPUT_TOUCH:
            if (size != 36) return false;
            break;
        default:
            return false;
    }
    if (t.pointer != (pointer ? 1 : 0)) return false;
    return pointer || (t.x == 0 && t.y == 0);
}

}  // namespace

int tolm_input_encode_keyboard(uint8_t action, uint16_t key_code, uint8_t modifiers, uint8_t flags,
                               uint8_t* out, uint64_t capacity, uint64_t* needed) {
    const uint32_t magic = action == 4 ? TOLM_INPUT_KEY_UP : TOLM_INPUT_KEY_DOWN;
    const int rc = begin_packet(magic, 14, out, capacity, needed);
    if (rc != TOLM_OK) return rc;
    out[8] = flags;
    put_u16le(out + 9, key_code);
    out[11] = modifiers;
    return TOLM_OK;
}

int tolm_input_encode_mouse_button(uint8_t action, uint8_t button, uint8_t* out, uint64_t capacity,
                                   uint64_t* needed) {
    const uint32_t magic = action == 8 ? TOLM_INPUT_BUTTON_UP : TOLM_INPUT_BUTTON_DOWN;
    const int rc = begin_packet(magic, 9, out, capacity, needed);
    if (rc != TOLM_OK) return rc;
    out[8] = button;
    return TOLM_OK;
}

int tolm_input_encode_rel_mouse(int16_t dx, int16_t dy, uint8_t* out, uint64_t capacity,
                                uint64_t* needed) {
    const int rc = begin_packet(TOLM_INPUT_REL_MOUSE, 12, out, capacity, needed);
    if (rc != TOLM_OK) return rc;
    put_u16be(out + 8, uint16_t(dx));
    put_u16be(out + 10, uint16_t(dy));
    return TOLM_OK;
}

int tolm_input_encode_abs_mouse(int16_t x, int16_t y, int16_t reference_width,
                                int16_t reference_height, uint8_t* out, uint64_t capacity,
                                uint64_t* needed) {
    const int rc = begin_packet(TOLM_INPUT_ABS_MOUSE, 18, out, capacity, needed);
    if (rc != TOLM_OK) return rc;
    encode_abs(out, x, y, reference_width, reference_height);
    return TOLM_OK;
}

int tolm_input_encode_scroll(int16_t amount, int horizontal, uint8_t* out, uint64_t capacity,
                             uint64_t* needed) {
    if (horizontal) {
        const int rc = begin_packet(TOLM_INPUT_HSCROLL, 10, out, capacity, needed);
        if (rc != TOLM_OK) return rc;
        put_u16be(out + 8, uint16_t(amount));
        return TOLM_OK;
    }
    const int rc = begin_packet(TOLM_INPUT_VSCROLL, 14, out, capacity, needed);
    if (rc != TOLM_OK) return rc;
    put_u16be(out + 8, uint16_t(amount));
    put_u16be(out + 10, uint16_t(amount));
    return TOLM_OK;
}

int tolm_input_encode_utf8_text(const uint8_t* text, uint64_t count, uint8_t* out,
                                uint64_t capacity, uint64_t* needed) {
    if (needed == nullptr) return TOLM_ERR_INVALID;
    *needed = count + 8;
    if (count > TOLM_INPUT_MAX_TEXT || (text == nullptr && count != 0)) return TOLM_ERR_INVALID;
    const int rc = begin_packet(TOLM_INPUT_UTF8_TEXT, count + 8, out, capacity, needed);
    if (rc != TOLM_OK) return rc;
    if (count != 0) std::memcpy(out + 8, text, count);
    return TOLM_OK;
}

int tolm_input_encode_multi_controller(uint16_t controller, uint16_t active_mask, uint32_t buttons,
                                       uint8_t left_trigger, uint8_t right_trigger, int16_t left_x,
                                       int16_t left_y, int16_t right_x, int16_t right_y,
                                       uint8_t* out, uint64_t capacity, uint64_t* needed) {
    const int rc = begin_packet(TOLM_INPUT_CONTROLLER_STATE, 34, out, capacity, needed);
    if (rc != TOLM_OK) return rc;
    put_u16le(out + 8, 26);
    put_u16le(out + 10, controller);
    put_u16le(out + 12, active_mask);
    put_u16le(out + 14, 20);
    put_u16le(out + 16, uint16_t(buttons));
    out[18] = left_trigger;
    out[19] = right_trigger;
    put_u16le(out + 20, uint16_t(left_x));
    put_u16le(out + 22, uint16_t(left_y));
    put_u16le(out + 24, uint16_t(right_x));
    put_u16le(out + 26, uint16_t(right_y));
    put_u16le(out + 28, 156);
    put_u16le(out + 30, uint16_t(buttons >> 16));
    put_u16le(out + 32, 85);
    return TOLM_OK;
}

int tolm_input_encode_haptics(int enable, uint8_t* out, uint64_t capacity, uint64_t* needed) {
    const int rc = begin_packet(TOLM_INPUT_HAPTICS, 10, out, capacity, needed);
    if (rc != TOLM_OK) return rc;
    put_u16le(out + 8, enable ? 1 : 0);
    return TOLM_OK;
}

int tolm_input_encode_touch(uint8_t event_type, uint32_t pointer_id, uint16_t rotation, float x,
                            float y, float pressure_or_distance, float contact_major,
                            float contact_minor, uint8_t* out, uint64_t capacity,
                            uint64_t* needed) {
    const int rc = begin_packet(TOLM_INPUT_TOUCH, 36, out, capacity, needed);
    if (rc != TOLM_OK) return rc;
    out[8] = event_type;
    put_u16le(out + 10, rotation);
    put_u32le(out + 12, pointer_id);
    put_f32le(out + 16, x);
    put_f32le(out + 20, y);
    put_f32le(out + 24, pressure_or_distance);
    put_f32le(out + 28, contact_major);
    put_f32le(out + 32, contact_minor);
    return TOLM_OK;
}

int tolm_input_encode_pen(uint8_t event_type, uint8_t tool_type, uint8_t pen_buttons,
                          uint16_t rotation, uint8_t tilt, float x, float y,
                          float pressure_or_distance, float contact_major, float contact_minor,
                          uint8_t* out, uint64_t capacity, uint64_t* needed) {
    const int rc = begin_packet(TOLM_INPUT_PEN, 36, out, capacity, needed);
    if (rc != TOLM_OK) return rc;
    out[8] = event_type;
    out[9] = tool_type;
    out[10] = pen_buttons;
    put_f32le(out + 12, x);
    put_f32le(out + 16, y);
    put_f32le(out + 20, pressure_or_distance);
    put_u16le(out + 24, rotation);
    out[26] = tilt;
    put_f32le(out + 28, contact_major);
    put_f32le(out + 32, contact_minor);
    return TOLM_OK;
}

int tolm_input_encode_controller_arrival(uint8_t controller, uint8_t type, uint16_t capabilities,
                                         uint32_t supported_buttons, uint8_t* out,
                                         uint64_t capacity, uint64_t* needed) {
    const int rc = begin_packet(TOLM_INPUT_CONTROLLER_ARRIVAL, 16, out, capacity, needed);
    if (rc != TOLM_OK) return rc;
    out[8] = controller;
    out[9] = type;
    put_u16le(out + 10, capabilities);
    put_u32le(out + 12, supported_buttons);
    return TOLM_OK;
}

int tolm_input_encode_controller_touch(uint8_t controller, uint8_t event_type, uint32_t pointer_id,
                                       float x, float y, float pressure, uint8_t* out,
                                       uint64_t capacity, uint64_t* needed) {
    const int rc = begin_packet(TOLM_INPUT_CONTROLLER_TOUCH, 28, out, capacity, needed);
    if (rc != TOLM_OK) return rc;
    out[8] = controller;
    out[9] = event_type;
    put_u32le(out + 12, pointer_id);
    put_f32le(out + 16, x);
    put_f32le(out + 20, y);
    put_f32le(out + 24, pressure);
    return TOLM_OK;
}

int tolm_input_encode_controller_motion(uint8_t controller, uint8_t motion_type, float x, float y,
                                        float z, uint8_t* out, uint64_t capacity,
                                        uint64_t* needed) {
    const int rc = begin_packet(TOLM_INPUT_CONTROLLER_MOTION, 24, out, capacity, needed);
    if (rc != TOLM_OK) return rc;
    out[8] = controller;
    out[9] = motion_type;
    put_f32le(out + 12, x);
    put_f32le(out + 16, y);
    put_f32le(out + 20, z);
    return TOLM_OK;
}

int tolm_input_encode_controller_battery(uint8_t controller, uint8_t battery_state,
                                         uint8_t percentage, uint8_t* out, uint64_t capacity,
                                         uint64_t* needed) {
    const int rc = begin_packet(TOLM_INPUT_CONTROLLER_BATTERY, 12, out, capacity, needed);
    if (rc != TOLM_OK) return rc;
    out[8] = controller;
    out[9] = battery_state;
    out[10] = percentage;
    return TOLM_OK;
}

namespace {
bool is_pen(const uint8_t* p, uint64_t size) {
    return p != nullptr && size >= 36 && get_u32le(p + 4) == TOLM_INPUT_PEN;
}
}  // namespace

int tolm_input_pen_set_rotation(uint8_t* packet, uint64_t size, float degrees) {
    if (!is_pen(packet, size)) return TOLM_ERR_INVALID;
    packet[11] &= uint8_t(~0x01);
    packet[27] = 0;
    if (std::isfinite(degrees)) {
        float reduced = std::fmod(degrees, 360.0f);
        if (reduced < 0) reduced += 360.0f;
        if (reduced >= 360.0f) reduced = 0;
        packet[27] = uint8_t(long(std::lround(reduced * 0.7111111f)) & 0xFF);
        packet[11] |= 0x01;
    }
    return TOLM_OK;
}

float tolm_input_pen_rotation_degrees(const uint8_t* packet, uint64_t size) {
    if (!is_pen(packet, size) || (packet[11] & 0x01) == 0) return 0.0f;
    return float(packet[27]) * 1.40625f;
}

int tolm_input_pen_set_button_change(uint8_t* packet, uint64_t size) {
    if (!is_pen(packet, size)) return TOLM_ERR_INVALID;
    packet[11] |= 0x02;
    return TOLM_OK;
}

int tolm_input_decode_packet(const uint8_t* bytes, uint64_t length, TolmInputPacketView* view) {
    if (view == nullptr || bytes == nullptr || length < TOLM_INPUT_HEADER_SIZE) {
        return TOLM_ERR_INVALID;
    }
    uint64_t size = 0;
    if (!header_valid(bytes, length, &size)) return TOLM_ERR_INVALID;
    if (length < size) return TOLM_ERR_SIZE;
    view->magic = get_u32le(bytes + 4);
    view->length = uint32_t(size - 4);
    view->payload = bytes + 8;
    view->payload_length = size - 8;
    view->packet_size = size;
    view->route = tolm_input_route_for_packet(bytes, size);
    return TOLM_OK;
}

int tolm_input_decode_keyboard(const uint8_t* p, uint64_t n, TolmInputKeyboard* out) {
    uint32_t magic = 0;
    const int rc = typed(p, n, out, TOLM_INPUT_KEY_DOWN, TOLM_INPUT_KEY_UP, 14, &magic);
    if (rc != TOLM_OK) return rc;
    *out = {p, magic, p[8], get_u16le(p + 9), p[11]};
    return TOLM_OK;
}

int tolm_input_decode_mouse_button(const uint8_t* p, uint64_t n, TolmInputMouseButton* out) {
    uint32_t magic = 0;
    const int rc = typed(p, n, out, TOLM_INPUT_BUTTON_DOWN, TOLM_INPUT_BUTTON_UP, 9, &magic);
    if (rc != TOLM_OK) return rc;
    *out = {p, magic, p[8]};
    return TOLM_OK;
}

int tolm_input_decode_rel_mouse(const uint8_t* p, uint64_t n, TolmInputRelMouse* out) {
    uint32_t magic = 0;
    const int rc = typed(p, n, out, TOLM_INPUT_REL_MOUSE, TOLM_INPUT_REL_MOUSE, 12, &magic);
    if (rc != TOLM_OK) return rc;
    *out = {p, int16_t(get_u16be(p + 8)), int16_t(get_u16be(p + 10))};
    return TOLM_OK;
}

int tolm_input_decode_abs_mouse(const uint8_t* p, uint64_t n, TolmInputAbsMouse* out) {
    uint32_t magic = 0;
    const int rc = typed(p, n, out, TOLM_INPUT_ABS_MOUSE, TOLM_INPUT_ABS_MOUSE, 18, &magic);
    if (rc != TOLM_OK) return rc;
    *out = {p, int16_t(get_u16be(p + 8)), int16_t(get_u16be(p + 10)),
            uint32_t(get_u16be(p + 14)) + 1, uint32_t(get_u16be(p + 16)) + 1};
    return TOLM_OK;
}

int tolm_input_decode_scroll(const uint8_t* p, uint64_t n, TolmInputScroll* out) {
    uint32_t magic = 0;
    const int rc = typed(p, n, out, TOLM_INPUT_VSCROLL, TOLM_INPUT_VSCROLL, 14, &magic);
    if (rc != TOLM_OK) return rc;
    *out = {p, int16_t(get_u16be(p + 8))};
    return TOLM_OK;
}

int tolm_input_decode_hscroll(const uint8_t* p, uint64_t n, TolmInputScroll* out) {
    uint32_t magic = 0;
    const int rc = typed(p, n, out, TOLM_INPUT_HSCROLL, TOLM_INPUT_HSCROLL, 10, &magic);
    if (rc != TOLM_OK) return rc;
    *out = {p, int16_t(get_u16be(p + 8))};
    return TOLM_OK;
}

int tolm_input_decode_multi_controller(const uint8_t* p, uint64_t n,
                                       TolmInputControllerState* out) {
    uint32_t magic = 0;
    const int rc = typed(p, n, out, TOLM_INPUT_CONTROLLER_STATE, TOLM_INPUT_HAPTICS, 34, &magic);
    if (rc != TOLM_OK) return rc;
    *out = {p,
            magic,
            get_u16le(p + 10),
            get_u16le(p + 12),
            uint32_t(get_u16le(p + 16)) | (uint32_t(get_u16le(p + 30)) << 16),
            p[18],
            p[19],
            int16_t(get_u16le(p + 20)),
            int16_t(get_u16le(p + 22)),
            int16_t(get_u16le(p + 24)),
            int16_t(get_u16le(p + 26))};
    return TOLM_OK;
}

int tolm_input_decode_touch(const uint8_t* p, uint64_t n, TolmInputTouch* out) {
    uint32_t magic = 0;
    const int rc = typed(p, n, out, TOLM_INPUT_TOUCH, TOLM_INPUT_TOUCH, 36, &magic);
    if (rc != TOLM_OK) return rc;
    *out = {p,
            p[8],
            get_u16le(p + 10),
            get_u32le(p + 12),
            get_f32le(p + 16),
            get_f32le(p + 20),
            get_f32le(p + 24),
            get_f32le(p + 28),
            get_f32le(p + 32)};
    return TOLM_OK;
}

int tolm_input_decode_pen(const uint8_t* p, uint64_t n, TolmInputPen* out) {
    uint32_t magic = 0;
    const int rc = typed(p, n, out, TOLM_INPUT_PEN, TOLM_INPUT_PEN, 36, &magic);
    if (rc != TOLM_OK) return rc;
    *out = {p,
            p[8],
            p[9],
            p[10],
            p[11],
            get_f32le(p + 12),
            get_f32le(p + 16),
            get_f32le(p + 20),
            get_u16le(p + 24),
            p[26],
            p[27],
            get_f32le(p + 28),
            get_f32le(p + 32)};
    return TOLM_OK;
}

int tolm_input_decode_controller_touch(const uint8_t* p, uint64_t n,
                                       TolmInputControllerTouch* out) {
    uint32_t magic = 0;
    const int rc =
        typed(p, n, out, TOLM_INPUT_CONTROLLER_TOUCH, TOLM_INPUT_CONTROLLER_TOUCH, 28, &magic);
    if (rc != TOLM_OK) return rc;
    *out = {
        p, p[8], p[9], get_u32le(p + 12), get_f32le(p + 16), get_f32le(p + 20), get_f32le(p + 24)};
    return TOLM_OK;
}

int tolm_input_decode_controller_arrival(const uint8_t* p, uint64_t n,
                                         TolmInputControllerArrival* out) {
    uint32_t magic = 0;
    const int rc =
        typed(p, n, out, TOLM_INPUT_CONTROLLER_ARRIVAL, TOLM_INPUT_CONTROLLER_ARRIVAL, 16, &magic);
    if (rc != TOLM_OK) return rc;
    *out = {p, p[8], p[9], get_u16le(p + 10), get_u32le(p + 12)};
    return TOLM_OK;
}

int tolm_input_decode_utf8_text(const uint8_t* bytes, uint64_t length, const uint8_t** packet,
                                uint64_t* text_length) {
    if (packet == nullptr || text_length == nullptr) return TOLM_ERR_INVALID;
    TolmInputPacketView view;
    const int rc = tolm_input_decode_packet(bytes, length, &view);
    if (rc != TOLM_OK) return rc;
    if (view.magic != TOLM_INPUT_UTF8_TEXT) return TOLM_ERR_INVALID;
    if (view.length > TOLM_INPUT_MAX_TEXT + 4) return TOLM_ERR_SIZE;
    *packet = bytes;
    *text_length = view.length - 4;
    return TOLM_OK;
}

int tolm_input_route_for_packet(const uint8_t* p, uint64_t size) {
    if (p == nullptr || size < TOLM_INPUT_HEADER_SIZE) return TOLM_INPUT_ROUTE_RELIABLE;
    const auto route = [](bool realtime) {
        return realtime ? TOLM_INPUT_ROUTE_REALTIME : TOLM_INPUT_ROUTE_RELIABLE;
    };
    switch (get_u32le(p + 4)) {
        case 5:
        case 6:
        case 7:
            return TOLM_INPUT_ROUTE_REALTIME;
        case TOLM_INPUT_TOUCH:
            return route(size >= 36 && event_is_move_or_hover(p[8]));
        case TOLM_INPUT_PEN:
            if (size < 36 || (p[11] & 0x02) != 0) return TOLM_INPUT_ROUTE_RELIABLE;
            return route(event_is_move_or_hover(p[8]));
        case TOLM_INPUT_CONTROLLER_TOUCH:
            return route(size >= 28 && event_is_move_or_hover(p[9]));
        case TOLM_INPUT_CONTROLLER_MOTION: {
            if (size < 24) return TOLM_INPUT_ROUTE_RELIABLE;
            const bool rest = p[9] == 2 && get_f32le(p + 12) == 0.0f && get_f32le(p + 16) == 0.0f &&
                              get_f32le(p + 20) == 0.0f;
            return route(!rest);
        }
        case TOLM_INPUT_TARGET_WRAPPER: {
            TolmInputTargetView view;
            if (tolm_input_decode_target(p, size, &view) != TOLM_OK) {
                return TOLM_INPUT_ROUTE_RELIABLE;
            }
            return tolm_input_route_for_packet(view.inner, view.inner_size);
        }
        default:
            return TOLM_INPUT_ROUTE_RELIABLE;
    }
}

int tolm_input_route_for_magic(uint32_t magic) {
    switch (magic) {
        case 5:
        case 6:
        case 7:
        case 12:
        case 13:
        case TOLM_INPUT_TOUCH:
        case TOLM_INPUT_PEN:
        case TOLM_INPUT_CONTROLLER_TOUCH:
        case TOLM_INPUT_CONTROLLER_MOTION:
            return TOLM_INPUT_ROUTE_REALTIME;
        default:
            return TOLM_INPUT_ROUTE_RELIABLE;
    }
}

int tolm_input_magic_is_unreliable_mouse_move(uint32_t magic) {
    return magic >= 5 && magic <= 7 ? 1 : 0;
}

int tolm_input_packet_is_unreliable_mouse_move(const uint8_t* packet, uint64_t size) {
    uint64_t packet_size = 0;
    if (!header_valid(packet, size, &packet_size)) return 0;
    const uint32_t magic = get_u32le(packet + 4);
    if (tolm_input_magic_is_unreliable_mouse_move(magic)) {
        return tolm_input_route_for_packet(packet, size) == TOLM_INPUT_ROUTE_REALTIME ? 1 : 0;
    }
    if (magic == TOLM_INPUT_TARGET_WRAPPER) {
        TolmInputTargetView view;
        return tolm_input_decode_target(packet, size, &view) == TOLM_OK &&
                       view.inner_magic == TOLM_INPUT_ABS_MOUSE
                   ? 1
                   : 0;
    }
    return 0;
}

int tolm_input_packet_is_active_controller(const uint8_t* p, uint64_t size) {
    if (p == nullptr || size < 34) return 0;
    const uint32_t magic = get_u32le(p + 4);
    if ((magic != 12 && magic != 13) || get_u32be(p) != 30) return 0;
    const uint16_t controller = get_u16le(p + 10);
    return controller < 16 && (get_u16le(p + 12) & (1u << controller)) != 0 ? 1 : 0;
}

int tolm_input_encode_target(const TolmInputTarget* target, const uint8_t* inner,
                             uint64_t inner_size, uint8_t* out, uint64_t capacity,
                             uint64_t* needed) {
    if (needed == nullptr) return TOLM_ERR_INVALID;
    *needed = 0;
    if (out == nullptr || target == nullptr || !target_valid(*target, inner, inner_size)) {
        return TOLM_ERR_INVALID;
    }
    const uint64_t size = inner_size + TOLM_INPUT_TARGET_HEADER_SIZE;
    if (capacity < size) return TOLM_ERR_SIZE;
    std::memset(out, 0, TOLM_INPUT_TARGET_HEADER_SIZE);
    put_u32be(out, uint32_t(inner_size + 44));
    put_u32le(out + 4, TOLM_INPUT_TARGET_WRAPPER);
    out[8] = 1;
    out[9] = target->pointer;
    put_u64be(out + 16, target->first_id);
    put_u64be(out + 24, target->second_id);
    put_u32be(out + 32, target->width);
    put_u32be(out + 36, target->height);
    put_u16be(out + 40, target->x);
    put_u16be(out + 42, target->y);
    std::memmove(out + TOLM_INPUT_TARGET_HEADER_SIZE, inner, inner_size);
    *needed = size;
    return TOLM_OK;
}

int tolm_input_decode_target(const uint8_t* p, uint64_t n, TolmInputTargetView* view) {
    if (view == nullptr) return TOLM_ERR_INVALID;
    std::memset(view, 0, sizeof *view);
    if (p == nullptr || n < 56 || get_u32le(p + 4) != TOLM_INPUT_TARGET_WRAPPER) {
        return TOLM_ERR_INVALID;
    }
    const uint64_t length = get_u32be(p);
    if (length < 52) return TOLM_ERR_INVALID;
    const uint64_t size = length + 4;
    if (n != size && n != size + TOLM_INPUT_TRACE_SIZE) return TOLM_ERR_INVALID;
    if (n != size) {
        const uint8_t* suffix = p + size;
        if (std::memcmp(suffix, kTraceTag, 4) != 0 || get_u32be(suffix + 4) == 0 ||
            all_zero(suffix + 8, 8)) {
            return TOLM_ERR_INVALID;
        }
    }
    if (p[8] != 1 || !all_zero(p + 10, 6) || !all_zero(p + 44, 4)) return TOLM_ERR_INVALID;
    TolmInputTarget target{get_u64be(p + 16),
                           get_u64be(p + 24),
                           get_u32be(p + 32),
                           get_u32be(p + 36),
                           get_u16be(p + 40),
                           get_u16be(p + 42),
                           p[9]};
    const uint8_t* inner = p + TOLM_INPUT_TARGET_HEADER_SIZE;
    const uint64_t inner_size = length - 44;
    if (!target_valid(target, inner, inner_size)) return TOLM_ERR_INVALID;
    view->target = target;
    view->inner = inner;
    view->inner_size = inner_size;
    view->inner_magic = get_u32le(inner + 4);
    return TOLM_OK;
}

int tolm_input_trace_append(uint8_t* packet, uint64_t size, uint64_t capacity, uint32_t trace_id,
                            uint64_t trace_time_us, uint64_t* new_size) {
    uint64_t packet_size = 0;
    if (new_size == nullptr || trace_id == 0 || trace_time_us == 0 ||
        !header_valid(packet, size, &packet_size) || size != packet_size || capacity < size ||
        capacity - size < TOLM_INPUT_TRACE_SIZE) {
        return TOLM_ERR_INVALID;
    }
    uint8_t* suffix = packet + size;
    std::memcpy(suffix, kTraceTag, 4);
    put_u32be(suffix + 4, trace_id);
    put_u64be(suffix + 8, trace_time_us);
    *new_size = size + TOLM_INPUT_TRACE_SIZE;
    return TOLM_OK;
}

int tolm_input_trace_read(const uint8_t* bytes, uint64_t length, TolmInputTrace* trace) {
    uint64_t packet_size = 0;
    if (trace == nullptr || !header_valid(bytes, length, &packet_size) ||
        length != packet_size + TOLM_INPUT_TRACE_SIZE) {
        return 0;
    }
    const uint8_t* suffix = bytes + packet_size;
    const uint32_t id = get_u32be(suffix + 4);
    const uint64_t time = get_u64be(suffix + 8);
    if (std::memcmp(suffix, kTraceTag, 4) != 0 || id == 0 || time == 0) return 0;
    *trace = {id, time};
    return 1;
}

int tolm_input_wrap_realtime_datagram(const uint8_t* packet, uint64_t size, uint8_t* out,
                                      uint64_t capacity, uint64_t* needed) {
    if (needed == nullptr) return TOLM_ERR_INVALID;
    *needed = size + TOLM_DATAGRAM_HEADER_SIZE;
    if (packet == nullptr || out == nullptr) return TOLM_ERR_INVALID;
    if (size > 65535 || capacity < size + TOLM_DATAGRAM_HEADER_SIZE) return TOLM_ERR_SIZE;
    out[0] = TOLM_DATAGRAM_INPUT;
    out[1] = TOLM_PRIORITY_INPUT_REALTIME;
    put_u16be(out + 2, uint16_t(size));
    std::memmove(out + TOLM_DATAGRAM_HEADER_SIZE, packet, size);
    return TOLM_OK;
}

int tolm_input_wrap_reliable_control(const uint8_t* packet, uint64_t size, uint8_t* out,
                                     uint64_t capacity, uint64_t* needed) {
    if (packet == nullptr) return TOLM_ERR_INVALID;
    return tolm_control_encode(TOLM_CONTROL_INPUT_RELIABLE, 0, packet, size, out, capacity, needed);
}

int tolm_input_batcher_init(TolmInputBatcher* batcher, uint32_t interval_us) {
    if (batcher == nullptr) return TOLM_ERR_INVALID;
    std::memset(batcher, 0, sizeof *batcher);
    batcher->interval_us = interval_us == 0 ? 1000 : interval_us;
    return TOLM_OK;
}

int tolm_input_batcher_set_interval_us(TolmInputBatcher* batcher, uint32_t interval_us) {
    if (batcher == nullptr) return TOLM_ERR_INVALID;
    batcher->interval_us = interval_us;
    return TOLM_OK;
}

int tolm_input_batch_relative_mouse(TolmInputBatcher* batcher, int16_t dx, int16_t dy) {
    if (batcher == nullptr) return TOLM_ERR_INVALID;
    // Saturate rather than wrap: a flood of moves must not flip direction.
    const auto add = [](int32_t acc, int16_t d) {
        const int64_t sum = int64_t(acc) + d;
        return int32_t(sum > INT32_MAX ? INT32_MAX : sum < INT32_MIN ? INT32_MIN : sum);
    };
    batcher->dx = add(batcher->dx, dx);
    batcher->dy = add(batcher->dy, dy);
    batcher->relative_pending = 1;
    return TOLM_OK;
}

int tolm_input_flush_relative_mouse(TolmInputBatcher* batcher, uint8_t* out, uint64_t capacity,
                                    uint64_t* needed) {
    if (batcher == nullptr || needed == nullptr) return TOLM_ERR_INVALID;
    if (!batcher->relative_pending) {
        *needed = 0;
        return TOLM_OK;
    }
    const auto clamp = [](int32_t v) {
        return int16_t(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
    };
    const int16_t dx = clamp(batcher->dx);
    const int16_t dy = clamp(batcher->dy);
    const int rc = tolm_input_encode_rel_mouse(dx, dy, out, capacity, needed);
    if (rc != TOLM_OK) return rc;
    batcher->dx -= dx;
    batcher->dy -= dy;
    batcher->relative_pending = batcher->dx != 0 || batcher->dy != 0 ? 1 : 0;
    return TOLM_OK;
}

int tolm_input_batch_absolute_mouse(TolmInputBatcher* batcher, int16_t x, int16_t y,
                                    int16_t reference_width, int16_t reference_height) {
    if (batcher == nullptr) return TOLM_ERR_INVALID;
    encode_abs(batcher->absolute_packet, x, y, reference_width, reference_height);
    batcher->absolute_pending = 1;
    return TOLM_OK;
}

int tolm_input_flush_absolute_mouse(TolmInputBatcher* batcher, uint8_t* out, uint64_t capacity,
                                    uint64_t* needed) {
    if (batcher == nullptr || needed == nullptr) return TOLM_ERR_INVALID;
    if (!batcher->absolute_pending) {
        *needed = 0;
        return TOLM_OK;
    }
    *needed = sizeof batcher->absolute_packet;
    if (out == nullptr) return TOLM_ERR_INVALID;
    if (capacity < *needed) return TOLM_ERR_SIZE;
    std::memcpy(out, batcher->absolute_packet, sizeof batcher->absolute_packet);
    batcher->absolute_pending = 0;
    return TOLM_OK;
}
