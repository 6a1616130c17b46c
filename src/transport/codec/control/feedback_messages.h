// Interactive control payloads: clipboard text (whole or chunked), chat, toolbar commands
// and the host's game-controller feedback (rumble, LED, adaptive triggers, motion).
#pragma once

#include <cstdint>

#include "transport/codec/control/control_frame.h"

inline constexpr uint64_t TOLM_CLIPBOARD_CHUNK_MAX = 1024;

struct TolmClipboardText {
    const uint8_t* text;
    uint64_t length;
};

struct TolmClipboardTextChunk {
    uint32_t total_length;
    uint32_t offset;
    uint16_t chunk_length;
    const uint8_t* chunk;
};

struct TolmChatMessage {
    uint16_t id;
    const uint8_t* text;
    uint64_t length;
};

struct TolmToolbarCommand {
    uint32_t request_id;
    uint32_t value;
    uint8_t action;
    uint8_t status;
    uint8_t final_flag;
};

int tolm_control_encode_clipboard_text(uint16_t type, const uint8_t* text, uint64_t length,
                                       uint8_t* out, uint64_t capacity, uint64_t* needed);
int tolm_control_decode_clipboard_text(const TolmControlMessage* message, TolmClipboardText* out);
int tolm_control_encode_clipboard_text_chunk(uint16_t type, uint32_t total_length, uint32_t offset,
                                             const uint8_t* chunk, uint64_t chunk_length,
                                             uint8_t* out, uint64_t capacity, uint64_t* needed);
int tolm_control_decode_clipboard_text_chunk(const TolmControlMessage* message,
                                             TolmClipboardTextChunk* out);
int tolm_control_encode_chat_message(uint16_t type, uint16_t id, const uint8_t* text,
                                     uint64_t length, uint8_t* out, uint64_t capacity,
                                     uint64_t* needed);
int tolm_control_decode_chat_message(const TolmControlMessage* message, TolmChatMessage* out);
int tolm_control_encode_toolbar_command(uint16_t type, const TolmToolbarCommand* command,
                                        uint8_t* out, uint64_t capacity, uint64_t* needed);
int tolm_control_decode_toolbar_command(const TolmControlMessage* message,
                                        TolmToolbarCommand* command);

int tolm_control_encode_gamepad_rumble(uint8_t controller, uint16_t low_motor, uint16_t high_motor,
                                       uint8_t* out, uint64_t capacity, uint64_t* needed);
int tolm_control_decode_gamepad_rumble(const TolmControlMessage* message, uint8_t* controller,
                                       uint16_t* low_motor, uint16_t* high_motor);
int tolm_control_encode_gamepad_rumble_triggers(uint8_t controller, uint16_t left_motor,
                                                uint16_t right_motor, uint8_t* out,
                                                uint64_t capacity, uint64_t* needed);
int tolm_control_decode_gamepad_rumble_triggers(const TolmControlMessage* message,
                                                uint8_t* controller, uint16_t* left_motor,
                                                uint16_t* right_motor);
int tolm_control_encode_gamepad_led(uint8_t controller, uint8_t red, uint8_t green, uint8_t blue,
                                    uint8_t* out, uint64_t capacity, uint64_t* needed);
int tolm_control_decode_gamepad_led(const TolmControlMessage* message, uint8_t* controller,
                                    uint8_t* red, uint8_t* green, uint8_t* blue);
int tolm_control_encode_gamepad_adaptive_trigger(uint8_t controller, uint8_t trigger,
                                                 uint8_t effect_type, const uint8_t* effect,
                                                 uint64_t effect_length, uint8_t* out,
                                                 uint64_t capacity, uint64_t* needed);
int tolm_control_decode_gamepad_adaptive_trigger(const TolmControlMessage* message,
                                                 uint8_t* controller, uint8_t* trigger,
                                                 uint8_t* effect_type, const uint8_t** effect,
                                                 uint64_t* effect_length);
int tolm_control_encode_gamepad_motion_event(uint8_t controller, uint8_t motion_type,
                                             uint16_t report_rate, uint8_t* out, uint64_t capacity,
                                             uint64_t* needed);
int tolm_control_decode_gamepad_motion_event(const TolmControlMessage* message, uint8_t* controller,
                                             uint8_t* motion_type, uint16_t* report_rate);
