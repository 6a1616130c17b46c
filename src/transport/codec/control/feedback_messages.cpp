#include "transport/codec/control/feedback_messages.h"

#include <cstring>

#include "transport/codec/bytes.h"
#include "transport/codec/control/frame_writer.h"

using namespace tolm::codec;

namespace {

bool toolbar_valid(uint32_t type, const TolmToolbarCommand& c) {
    const bool request = type == TOLM_CONTROL_TOOLBAR_COMMAND_CS;
    if (request) {
        if (c.request_id == 0 || c.status != 0 || c.final_flag != 0) return false;
    } else if (c.status > 5 || c.final_flag > 1) {
        return false;
    }
    switch (c.action) {
        case 1:
        case 2:
        case 3:
            return c.value == 0;
        case 6:
            return c.value <= 1;
        case 7:
            return c.value <= 1000000;
        case 8:
            return c.request_id != 0 && c.value <= (request ? 0u : 2u);
        default:
            return false;
    }
}

int encode_two_motors(uint16_t type, uint8_t controller, uint16_t first, uint16_t second,
                      uint8_t* out, uint64_t capacity, uint64_t* needed) {
    uint8_t* p = nullptr;
    const int rc = begin_control_frame(type, 6, out, capacity, needed, &p);
    if (rc != TOLM_OK) return rc;
    p[0] = controller;
    put_u16le(p + 2, first);
    put_u16le(p + 4, second);
    return TOLM_OK;
}

int decode_two_motors(const TolmControlMessage* m, uint16_t type, uint8_t* controller,
                      uint16_t* first, uint16_t* second) {
    const uint8_t* p = payload_of(m, type);
    if (p == nullptr || m->length < 6) return TOLM_ERR_INVALID;
    if (controller) *controller = p[0];
    if (first) *first = get_u16le(p + 2);
    if (second) *second = get_u16le(p + 4);
    return TOLM_OK;
}

}  // namespace

int tolm_control_encode_clipboard_text(uint16_t type, const uint8_t* text, uint64_t length,
                                       uint8_t* out, uint64_t capacity, uint64_t* needed) {
    if (!is_one_of(type, TOLM_CONTROL_CLIPBOARD_TEXT_CS, TOLM_CONTROL_CLIPBOARD_TEXT_SS) ||
        (text == nullptr && length != 0)) {
        return TOLM_ERR_INVALID;
    }
    if (length > UINT32_MAX) return TOLM_ERR_SIZE;
    uint8_t* p = nullptr;
    const int rc = begin_control_frame(type, 4 + length, out, capacity, needed, &p);
    if (rc != TOLM_OK) return rc;
    put_u32be(p, uint32_t(length));
    if (length != 0) std::memmove(p + 4, text, length);
    return TOLM_OK;
}

int tolm_control_decode_clipboard_text(const TolmControlMessage* message, TolmClipboardText* out) {
    const uint8_t* p =
        payload_of(message, TOLM_CONTROL_CLIPBOARD_TEXT_CS, TOLM_CONTROL_CLIPBOARD_TEXT_SS);
    if (p == nullptr || out == nullptr || message->length < 4) return TOLM_ERR_INVALID;
    const uint32_t length = get_u32be(p);
    if (length > message->length - 4) return TOLM_ERR_SIZE;
    *out = {p + 4, length};
    return TOLM_OK;
}

int tolm_control_encode_clipboard_text_chunk(uint16_t type, uint32_t total_length, uint32_t offset,
                                             const uint8_t* chunk, uint64_t chunk_length,
                                             uint8_t* out, uint64_t capacity, uint64_t* needed) {
    if (!is_one_of(type, TOLM_CONTROL_CLIPBOARD_TEXT_CHUNK_CS,
                   TOLM_CONTROL_CLIPBOARD_TEXT_CHUNK_SS) ||
        chunk_length > TOLM_CLIPBOARD_CHUNK_MAX || (chunk == nullptr && chunk_length != 0)) {
        return TOLM_ERR_INVALID;
    }
    uint8_t* p = nullptr;
    const int rc = begin_control_frame(type, 10 + chunk_length, out, capacity, needed, &p);
    if (rc != TOLM_OK) return rc;
    put_u32be(p, total_length);
    put_u32be(p + 4, offset);
    put_u16be(p + 8, uint16_t(chunk_length));
    if (chunk_length != 0) std::memmove(p + 10, chunk, chunk_length);
    return TOLM_OK;
}

int tolm_control_decode_clipboard_text_chunk(const TolmControlMessage* message,
                                             TolmClipboardTextChunk* out) {
    const uint8_t* p = payload_of(message, TOLM_CONTROL_CLIPBOARD_TEXT_CHUNK_CS,
                                  TOLM_CONTROL_CLIPBOARD_TEXT_CHUNK_SS);
    if (p == nullptr || out == nullptr || message->length < 10) return TOLM_ERR_INVALID;
    const uint16_t length = get_u16be(p + 8);
    if (length > message->length - 10) return TOLM_ERR_SIZE;
    *out = {get_u32be(p), get_u32be(p + 4), length, p + 10};
    return TOLM_OK;
}

int tolm_control_encode_chat_message(uint16_t type, uint16_t id, const uint8_t* text,
                                     uint64_t length, uint8_t* out, uint64_t capacity,
                                     uint64_t* needed) {
    if (!is_one_of(type, TOLM_CONTROL_CHAT_MESSAGE_CS, TOLM_CONTROL_CHAT_MESSAGE_SS)) {
        return TOLM_ERR_INVALID;
    }
    const uint16_t count = uint16_t(length);
    if (text == nullptr && count != 0) return TOLM_ERR_INVALID;
    uint8_t* p = nullptr;
    const int rc = begin_control_frame(type, 4 + uint64_t(count), out, capacity, needed, &p);
    if (rc != TOLM_OK) return rc;
    put_u16be(p, id);
    put_u16be(p + 2, count);
    if (count != 0) std::memmove(p + 4, text, count);
    return TOLM_OK;
}

int tolm_control_decode_chat_message(const TolmControlMessage* message, TolmChatMessage* out) {
    const uint8_t* p =
        payload_of(message, TOLM_CONTROL_CHAT_MESSAGE_CS, TOLM_CONTROL_CHAT_MESSAGE_SS);
    if (p == nullptr || out == nullptr || message->length < 4) return TOLM_ERR_INVALID;
    const uint16_t length = get_u16be(p + 2);
    if (length > message->length - 4) return TOLM_ERR_SIZE;
    *out = {get_u16be(p), p + 4, length};
    return TOLM_OK;
}

int tolm_control_encode_toolbar_command(uint16_t type, const TolmToolbarCommand* command,
                                        uint8_t* out, uint64_t capacity, uint64_t* needed) {
    if (!is_one_of(type, TOLM_CONTROL_TOOLBAR_COMMAND_CS, TOLM_CONTROL_TOOLBAR_COMMAND_SS) ||
        command == nullptr || !toolbar_valid(type, *command)) {
        return TOLM_ERR_INVALID;
    }
    uint8_t* p = nullptr;
    const int rc = begin_control_frame(type, 12, out, capacity, needed, &p);
    if (rc != TOLM_OK) return rc;
    put_u32be(p, command->request_id);
    put_u32be(p + 4, command->value);
    p[8] = command->action;
    p[9] = command->status;
    p[10] = command->final_flag;
    return TOLM_OK;
}

int tolm_control_decode_toolbar_command(const TolmControlMessage* message,
                                        TolmToolbarCommand* command) {
    const uint8_t* p =
        payload_of(message, TOLM_CONTROL_TOOLBAR_COMMAND_CS, TOLM_CONTROL_TOOLBAR_COMMAND_SS);
    if (p == nullptr || command == nullptr || message->length != 12 || p[11] != 0) {
        return TOLM_ERR_INVALID;
    }
    const TolmToolbarCommand c = {get_u32be(p), get_u32be(p + 4), p[8], p[9], p[10]};
    if (!toolbar_valid(message->type, c)) return TOLM_ERR_INVALID;
    *command = c;
    return TOLM_OK;
}

int tolm_control_encode_gamepad_rumble(uint8_t controller, uint16_t low_motor, uint16_t high_motor,
                                       uint8_t* out, uint64_t capacity, uint64_t* needed) {
    return encode_two_motors(TOLM_CONTROL_GAMEPAD_RUMBLE_SS, controller, low_motor, high_motor, out,
                             capacity, needed);
}

int tolm_control_decode_gamepad_rumble(const TolmControlMessage* message, uint8_t* controller,
                                       uint16_t* low_motor, uint16_t* high_motor) {
    return decode_two_motors(message, TOLM_CONTROL_GAMEPAD_RUMBLE_SS, controller, low_motor,
                             high_motor);
}

int tolm_control_encode_gamepad_rumble_triggers(uint8_t controller, uint16_t left_motor,
                                                uint16_t right_motor, uint8_t* out,
                                                uint64_t capacity, uint64_t* needed) {
    return encode_two_motors(TOLM_CONTROL_GAMEPAD_RUMBLE_TRIGGERS_SS, controller, left_motor,
                             right_motor, out, capacity, needed);
}

int tolm_control_decode_gamepad_rumble_triggers(const TolmControlMessage* message,
                                                uint8_t* controller, uint16_t* left_motor,
                                                uint16_t* right_motor) {
    return decode_two_motors(message, TOLM_CONTROL_GAMEPAD_RUMBLE_TRIGGERS_SS, controller,
                             left_motor, right_motor);
}

int tolm_control_encode_gamepad_led(uint8_t controller, uint8_t red, uint8_t green, uint8_t blue,
                                    uint8_t* out, uint64_t capacity, uint64_t* needed) {
    uint8_t* p = nullptr;
    const int rc = begin_control_frame(TOLM_CONTROL_GAMEPAD_LED_SS, 4, out, capacity, needed, &p);
    if (rc != TOLM_OK) return rc;
    p[0] = controller;
    p[1] = red;
    p[2] = green;
    p[3] = blue;
    return TOLM_OK;
}

int tolm_control_decode_gamepad_led(const TolmControlMessage* message, uint8_t* controller,
                                    uint8_t* red, uint8_t* green, uint8_t* blue) {
    const uint8_t* p = payload_of(message, TOLM_CONTROL_GAMEPAD_LED_SS);
    if (p == nullptr || message->length < 4) return TOLM_ERR_INVALID;
    if (controller) *controller = p[0];
    if (red) *red = p[1];
    if (green) *green = p[2];
    if (blue) *blue = p[3];
    return TOLM_OK;
}

int tolm_control_encode_gamepad_adaptive_trigger(uint8_t controller, uint8_t trigger,
                                                 uint8_t effect_type, const uint8_t* effect,
                                                 uint64_t effect_length, uint8_t* out,
                                                 uint64_t capacity, uint64_t* needed) {
    if (effect == nullptr && effect_length != 0) return TOLM_ERR_INVALID;
    uint8_t* p = nullptr;
    const int rc = begin_control_frame(TOLM_CONTROL_GAMEPAD_ADAPTIVE_TRIGGER_SS, 14, out, capacity,
                                       needed, &p);
    if (rc != TOLM_OK) return rc;
    p[0] = controller;
    p[1] = trigger;
    p[2] = effect_type;
    const uint64_t copied = effect_length < 10 ? effect_length : 10;
    if (copied != 0) std::memmove(p + 4, effect, copied);
    return TOLM_OK;
}

int tolm_control_decode_gamepad_adaptive_trigger(const TolmControlMessage* message,
                                                 uint8_t* controller, uint8_t* trigger,
                                                 uint8_t* effect_type, const uint8_t** effect,
                                                 uint64_t* effect_length) {
    const uint8_t* p = payload_of(message, TOLM_CONTROL_GAMEPAD_ADAPTIVE_TRIGGER_SS);
    if (p == nullptr || message->length < 14) return TOLM_ERR_INVALID;
    if (controller) *controller = p[0];
    if (trigger) *trigger = p[1];
    if (effect_type) *effect_type = p[2];
    if (effect) *effect = p + 4;
    if (effect_length) *effect_length = 10;
    return TOLM_OK;
}

int tolm_control_encode_gamepad_motion_event(uint8_t controller, uint8_t motion_type,
                                             uint16_t report_rate, uint8_t* out, uint64_t capacity,
                                             uint64_t* needed) {
    uint8_t* p = nullptr;
    const int rc =
        begin_control_frame(TOLM_CONTROL_GAMEPAD_MOTION_EVENT_SS, 4, out, capacity, needed, &p);
    if (rc != TOLM_OK) return rc;
    p[0] = controller;
    p[1] = motion_type;
    put_u16le(p + 2, report_rate);
    return TOLM_OK;
}

int tolm_control_decode_gamepad_motion_event(const TolmControlMessage* message, uint8_t* controller,
                                             uint8_t* motion_type, uint16_t* report_rate) {
    const uint8_t* p = payload_of(message, TOLM_CONTROL_GAMEPAD_MOTION_EVENT_SS);
    if (p == nullptr || message->length < 4) return TOLM_ERR_INVALID;
    if (controller) *controller = p[0];
    if (motion_type) *motion_type = p[1];
    if (report_rate) *report_rate = get_u16le(p + 2);
    return TOLM_OK;
}
