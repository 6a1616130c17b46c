// Media negotiation payloads: the 46-byte MEDIA_SETTINGS body shared by the client's
// request and the host's acknowledgement, its encoder variants, the fields set on an
// encoded frame, and the tagged extensions (link group and weight, bitrate limits).
#pragma once

#include <cstdint>

#include "transport/codec/control/control_frame.h"

inline constexpr uint64_t TOLM_MEDIA_SETTINGS_SIZE = 46;

enum TolmMediaSettingsFlags : uint8_t {
    TOLM_MEDIA_HAS_BITRATE_LIMIT = 0x01,
    TOLM_MEDIA_HAS_CODEC = 0x02,
    TOLM_MEDIA_HAS_SECOND_CHOICE = 0x04,
    TOLM_MEDIA_HAS_SWITCH_A = 0x08,
    TOLM_MEDIA_HAS_SWITCH_B = 0x10,
    TOLM_MEDIA_HAS_PERCENTAGE = 0x20,
    TOLM_MEDIA_HAS_FPS = 0x40,
    TOLM_MEDIA_HAS_LEVEL = 0x80,
};

struct TolmMediaSettingsView {
    uint8_t flags;
    uint8_t codec;
    uint8_t second_choice;
    uint8_t switch_a;
    uint8_t switch_b;
    uint8_t status;
    uint8_t percentage;
    uint8_t fps;
    uint32_t bitrate;
    uint8_t level;
    uint8_t hdr;
    uint16_t hdr_figure1;
    uint16_t hdr_figure2;
    uint32_t hdr_figure3;
    uint32_t hdr_figure4;
    uint8_t audio_capabilities;
    uint8_t audio_active;
    uint8_t video_capabilities;
    uint8_t video_option;
    uint8_t second_video_option;
    uint8_t tuning_flags;
    uint8_t preset;
    uint16_t vbv_percentage;
    uint8_t min_qp_h264;
    uint8_t min_qp_hevc;
    uint8_t link_group_present;
    uint8_t link_group[16];
    uint16_t link_weight;
    uint8_t capture_policy;
};

struct TolmMediaColorView {
    uint8_t present;
    uint8_t color_space;
    uint8_t bit_depth;
    uint8_t color_flags;
    uint16_t color_value;
};

int tolm_control_encode_media_settings_typed_ex(
    uint16_t type, uint8_t flags, uint8_t codec, uint8_t second_choice, uint8_t switch_a,
    uint8_t switch_b, uint8_t status, uint8_t percentage, uint8_t fps, uint32_t bitrate,
    uint8_t level, uint8_t hdr, uint16_t hdr_figure1, uint16_t hdr_figure2, uint32_t hdr_figure3,
    uint32_t hdr_figure4, uint8_t audio_capabilities, uint8_t audio_active,
    uint8_t video_capabilities, uint8_t video_option, uint8_t second_video_option,
    uint8_t tuning_flags, uint8_t preset, uint16_t vbv_percentage, uint8_t min_qp_h264,
    uint8_t min_qp_hevc, uint8_t* out, uint64_t capacity, uint64_t* needed);

int tolm_control_encode_media_settings(uint8_t flags, uint8_t codec, uint8_t second_choice,
                                       uint8_t switch_a, uint8_t switch_b, uint32_t bitrate,
                                       uint8_t* out, uint64_t capacity, uint64_t* needed);
int tolm_control_encode_media_settings_ex(uint8_t flags, uint8_t codec, uint8_t second_choice,
                                          uint8_t switch_a, uint8_t switch_b, uint8_t percentage,
                                          uint8_t fps, uint32_t bitrate, uint8_t* out,
                                          uint64_t capacity, uint64_t* needed);
int tolm_control_encode_media_settings_ex2(uint8_t flags, uint8_t codec, uint8_t second_choice,
                                           uint8_t switch_a, uint8_t switch_b, uint8_t percentage,
                                           uint8_t fps, uint32_t bitrate, uint8_t level,
                                           uint8_t* out, uint64_t capacity, uint64_t* needed);
int tolm_control_encode_media_settings_ex4(uint8_t flags, uint8_t codec, uint8_t second_choice,
                                           uint8_t switch_a, uint8_t switch_b, uint8_t percentage,
                                           uint8_t fps, uint32_t bitrate, uint8_t level,
                                           uint8_t audio_capabilities, uint8_t* out,
                                           uint64_t capacity, uint64_t* needed);
int tolm_control_encode_media_settings_ex5(uint8_t flags, uint8_t codec, uint8_t second_choice,
                                           uint8_t switch_a, uint8_t switch_b, uint8_t percentage,
                                           uint8_t fps, uint32_t bitrate, uint8_t level,
                                           uint8_t audio_capabilities, uint8_t video_capabilities,
                                           uint8_t video_option, uint8_t* out, uint64_t capacity,
                                           uint64_t* needed);
int tolm_control_encode_media_settings_ex6(uint8_t flags, uint8_t codec, uint8_t second_choice,
                                           uint8_t switch_a, uint8_t switch_b, uint8_t percentage,
                                           uint8_t fps, uint32_t bitrate, uint8_t level,
                                           uint8_t audio_capabilities, uint8_t video_capabilities,
                                           uint8_t video_option, uint8_t second_video_option,
                                           uint8_t* out, uint64_t capacity, uint64_t* needed);
int tolm_control_encode_media_settings_ex7(
    uint8_t flags, uint8_t codec, uint8_t second_choice, uint8_t switch_a, uint8_t switch_b,
    uint8_t percentage, uint8_t fps, uint32_t bitrate, uint8_t level, uint8_t audio_capabilities,
    uint8_t video_capabilities, uint8_t video_option, uint8_t second_video_option,
    uint8_t tuning_flags, uint8_t preset, uint16_t vbv_percentage, uint8_t min_qp_h264,
    uint8_t min_qp_hevc, uint8_t* out, uint64_t capacity, uint64_t* needed);

int tolm_control_encode_media_settings_ack(uint8_t flags, uint8_t codec, uint8_t second_choice,
                                           uint8_t switch_a, uint8_t switch_b, uint8_t status,
                                           uint32_t bitrate, uint8_t* out, uint64_t capacity,
                                           uint64_t* needed);
int tolm_control_encode_media_settings_ack_ex(uint8_t flags, uint8_t codec, uint8_t second_choice,
                                              uint8_t switch_a, uint8_t switch_b, uint8_t status,
                                              uint8_t percentage, uint8_t fps, uint32_t bitrate,
                                              uint8_t* out, uint64_t capacity, uint64_t* needed);
int tolm_control_encode_media_settings_ack_ex2(uint8_t flags, uint8_t codec, uint8_t second_choice,
                                               uint8_t switch_a, uint8_t switch_b, uint8_t status,
                                               uint8_t percentage, uint8_t fps, uint32_t bitrate,
                                               uint8_t level, uint8_t* out, uint64_t capacity,
                                               uint64_t* needed);
int tolm_control_encode_media_settings_ack_ex3(uint8_t flags, uint8_t codec, uint8_t second_choice,
                                               uint8_t switch_a, uint8_t switch_b, uint8_t status,
                                               uint8_t percentage, uint8_t fps, uint32_t bitrate,
                                               uint8_t level, uint8_t hdr, uint16_t hdr_figure1,
                                               uint16_t hdr_figure2, uint32_t hdr_figure3,
                                               uint32_t hdr_figure4, uint8_t* out,
                                               uint64_t capacity, uint64_t* needed);
int tolm_control_encode_media_settings_ack_ex4(uint8_t flags, uint8_t codec, uint8_t second_choice,
                                               uint8_t switch_a, uint8_t switch_b, uint8_t status,
                                               uint8_t percentage, uint8_t fps, uint32_t bitrate,
                                               uint8_t level, uint8_t hdr, uint16_t hdr_figure1,
                                               uint16_t hdr_figure2, uint32_t hdr_figure3,
                                               uint32_t hdr_figure4, uint8_t audio_capabilities,
                                               uint8_t audio_active, uint8_t* out,
                                               uint64_t capacity, uint64_t* needed);
int tolm_control_encode_media_settings_ack_ex5(
    uint8_t flags, uint8_t codec, uint8_t second_choice, uint8_t switch_a, uint8_t switch_b,
    uint8_t status, uint8_t percentage, uint8_t fps, uint32_t bitrate, uint8_t level, uint8_t hdr,
    uint16_t hdr_figure1, uint16_t hdr_figure2, uint32_t hdr_figure3, uint32_t hdr_figure4,
    uint8_t audio_capabilities, uint8_t audio_active, uint8_t tuning_flags, uint8_t preset,
    uint16_t vbv_percentage, uint8_t min_qp_h264, uint8_t min_qp_hevc, uint8_t* out,
    uint64_t capacity, uint64_t* needed);
int tolm_control_encode_media_settings_ack_ex6(
    uint8_t flags, uint8_t codec, uint8_t second_choice, uint8_t switch_a, uint8_t switch_b,
    uint8_t status, uint8_t percentage, uint8_t fps, uint32_t bitrate, uint8_t level, uint8_t hdr,
    uint16_t hdr_figure1, uint16_t hdr_figure2, uint32_t hdr_figure3, uint32_t hdr_figure4,
    uint8_t audio_capabilities, uint8_t audio_active, uint8_t video_capabilities,
    uint8_t tuning_flags, uint8_t preset, uint16_t vbv_percentage, uint8_t min_qp_h264,
    uint8_t min_qp_hevc, uint8_t* out, uint64_t capacity, uint64_t* needed);

int tolm_control_decode_media_settings(const TolmControlMessage* message,
                                       TolmMediaSettingsView* view);

int tolm_control_set_bitrate_limit_request(uint8_t* frame, uint64_t length, uint16_t identity);
int tolm_control_decode_bitrate_limit_request(const TolmControlMessage* message,
                                              uint16_t* identity);
int tolm_control_set_media_capture_policy(uint8_t policy, uint8_t* frame, uint64_t length);
int tolm_control_set_media_color(uint8_t* frame, uint64_t length, uint8_t color_space,
                                 uint8_t bit_depth, uint8_t color_flags, uint16_t color_value);
int tolm_control_decode_media_color(const TolmControlMessage* message, TolmMediaColorView* view);

// Appends grow the frame in place; frame_length is the encoded size in and out.
int tolm_control_append_media_link_group(const uint8_t* group, uint8_t* frame, uint64_t capacity,
                                         uint64_t* frame_length);
int tolm_control_append_media_link_weight(uint16_t weight, uint8_t* frame, uint64_t capacity,
                                          uint64_t* frame_length);
int tolm_control_append_bitrate_limit_capability(uint8_t* frame, uint64_t capacity,
                                                 uint64_t* frame_length);
int tolm_control_decode_bitrate_limit_capability(const TolmControlMessage* message, uint8_t* level);
int tolm_control_append_bitrate_limit_ack(uint8_t* frame, uint64_t capacity, uint64_t* frame_length,
                                          uint16_t identity, uint32_t value);
int tolm_control_decode_bitrate_limit_ack(const TolmControlMessage* message, uint16_t* identity,
                                          uint32_t* value);
