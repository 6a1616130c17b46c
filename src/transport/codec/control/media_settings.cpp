#include "transport/codec/control/media_settings.h"

#include <cstring>

#include "transport/codec/bytes.h"
#include "transport/codec/control/frame_writer.h"

using namespace tolm::codec;

namespace {

constexpr uint16_t kCs = TOLM_CONTROL_MEDIA_SETTINGS_CS;
constexpr uint16_t kSs = TOLM_CONTROL_MEDIA_SETTINGS_SS;
constexpr uint64_t kBody = TOLM_MEDIA_SETTINGS_SIZE;

bool policy_valid(uint8_t policy) {
    return policy == 0x00 || policy == 0x80 || policy == 0x81;
}

bool color_valid(uint32_t type, uint8_t space, uint8_t depth, uint8_t flags, uint16_t value) {
    if (space > 3 || (depth != 8 && depth != 10) || flags > 7) return false;
    if (type == kSs) return (flags & 0x01) == 0 && (!(flags & 0x04) || value != 0);
    return (flags & 0x02) != 0 && (flags & 0x04) == 0 && ((flags & 0x01) != 0) == (value != 0);
}

// A complete frame of the given type(s) with at least `min_payload` payload bytes; the
// returned payload is writable because it points into `frame`.
uint8_t* writable_payload(uint8_t* frame, uint64_t length, uint16_t type, uint16_t other,
                          uint64_t min_payload, TolmControlMessage* message) {
    if (tolm_control_decode(frame, length, message) != TOLM_OK) return nullptr;
    if (message->type != type && message->type != other) return nullptr;
    if (message->length < min_payload) return nullptr;
    return frame + TOLM_CONTROL_HEADER_SIZE;
}

// For the appends: the frame must be exactly its header and payload.
uint8_t* appendable(uint8_t* frame, const uint64_t* frame_length, uint16_t type,
                    TolmControlMessage* message) {
    if (frame == nullptr || frame_length == nullptr) return nullptr;
    uint8_t* p = writable_payload(frame, *frame_length, type, type, 0, message);
    if (p == nullptr || *frame_length != TOLM_CONTROL_HEADER_SIZE + message->length) return nullptr;
    return p;
}

void set_payload_length(uint8_t* frame, uint64_t length) {
    put_u32be(frame + 4, uint32_t(length));
}

}  // namespace

int tolm_control_encode_media_settings_typed_ex(
    uint16_t type, uint8_t flags, uint8_t codec, uint8_t second_choice, uint8_t switch_a,
    uint8_t switch_b, uint8_t status, uint8_t percentage, uint8_t fps, uint32_t bitrate,
    uint8_t level, uint8_t hdr, uint16_t hdr_figure1, uint16_t hdr_figure2, uint32_t hdr_figure3,
    uint32_t hdr_figure4, uint8_t audio_capabilities, uint8_t audio_active,
    uint8_t video_capabilities, uint8_t video_option, uint8_t second_video_option,
    uint8_t tuning_flags, uint8_t preset, uint16_t vbv_percentage, uint8_t min_qp_h264,
    uint8_t min_qp_hevc, uint8_t* out, uint64_t capacity, uint64_t* needed) {
    if ((type & 0x553E) == 0x5538) return TOLM_ERR_INVALID;
    if (((flags & TOLM_MEDIA_HAS_CODEC) && (codec < 1 || codec > 3)) ||
        ((flags & TOLM_MEDIA_HAS_SECOND_CHOICE) && second_choice != 1 && second_choice != 2) ||
        ((flags & TOLM_MEDIA_HAS_SWITCH_A) && switch_a > 1) ||
        ((flags & TOLM_MEDIA_HAS_SWITCH_B) && switch_b > 1) ||
        ((flags & TOLM_MEDIA_HAS_PERCENTAGE) && percentage > 100) ||
        ((flags & TOLM_MEDIA_HAS_FPS) && fps == 0) ||
        ((flags & TOLM_MEDIA_HAS_LEVEL) && (level < 1 || level > 12))) {
        return TOLM_ERR_INVALID;
    }
    if (hdr > 1 || video_option > 16 || second_video_option > 2 || tuning_flags > 15) {
        return TOLM_ERR_INVALID;
    }
    if (tuning_flags & 0x01) {
        if (preset < 1 || preset > 7 || vbv_percentage < 25 || vbv_percentage > 400 ||
            min_qp_h264 > 51 || min_qp_hevc > 51) {
            return TOLM_ERR_INVALID;
        }
    } else if (preset != 0 || vbv_percentage != 0 || min_qp_h264 != 0 || min_qp_hevc != 0) {
        return TOLM_ERR_INVALID;
    }
    if (type == kSs && status > 2) return TOLM_ERR_INVALID;
    uint8_t* p = nullptr;
    const int rc = begin_control_frame(type, kBody, out, capacity, needed, &p);
    if (rc != TOLM_OK) return rc;
    p[0] = flags;
    p[1] = codec;
    p[2] = second_choice;
    p[3] = switch_a ? 1 : 0;
    p[4] = switch_b;
    p[5] = status;
    p[6] = percentage;
    p[7] = fps;
    put_u32be(p + 8, bitrate);
    p[12] = level;
    p[13] = hdr;
    put_u16be(p + 14, hdr_figure1);
    put_u16be(p + 16, hdr_figure2);
    put_u32be(p + 18, hdr_figure3);
    put_u32be(p + 22, hdr_figure4);
    p[26] = audio_capabilities;
    p[27] = audio_active;
    p[30] = video_capabilities;
    p[31] = video_option;
    p[34] = second_video_option;
    p[38] = tuning_flags;
    p[39] = preset;
    put_u16be(p + 40, vbv_percentage);
    p[42] = min_qp_h264;
    p[43] = min_qp_hevc;
    return TOLM_OK;
}

int tolm_control_encode_media_settings(uint8_t flags, uint8_t codec, uint8_t second_choice,
                                       uint8_t switch_a, uint8_t switch_b, uint32_t bitrate,
                                       uint8_t* out, uint64_t capacity, uint64_t* needed) {
    return tolm_control_encode_media_settings_ex(flags, codec, second_choice, switch_a, switch_b, 0,
                                                 0, bitrate, out, capacity, needed);
}

int tolm_control_encode_media_settings_ex(uint8_t flags, uint8_t codec, uint8_t second_choice,
                                          uint8_t switch_a, uint8_t switch_b, uint8_t percentage,
                                          uint8_t fps, uint32_t bitrate, uint8_t* out,
                                          uint64_t capacity, uint64_t* needed) {
    return tolm_control_encode_media_settings_ex2(flags, codec, second_choice, switch_a, switch_b,
                                                  percentage, fps, bitrate, 0, out, capacity,
                                                  needed);
}

int tolm_control_encode_media_settings_ex2(uint8_t flags, uint8_t codec, uint8_t second_choice,
                                           uint8_t switch_a, uint8_t switch_b, uint8_t percentage,
                                           uint8_t fps, uint32_t bitrate, uint8_t level,
                                           uint8_t* out, uint64_t capacity, uint64_t* needed) {
    return tolm_control_encode_media_settings_ex4(flags, codec, second_choice, switch_a, switch_b,
                                                  percentage, fps, bitrate, level, 0, out, capacity,
                                                  needed);
}

int tolm_control_encode_media_settings_ex4(uint8_t flags, uint8_t codec, uint8_t second_choice,
                                           uint8_t switch_a, uint8_t switch_b, uint8_t percentage,
                                           uint8_t fps, uint32_t bitrate, uint8_t level,
                                           uint8_t audio_capabilities, uint8_t* out,
                                           uint64_t capacity, uint64_t* needed) {
    return tolm_control_encode_media_settings_ex5(flags, codec, second_choice, switch_a, switch_b,
                                                  percentage, fps, bitrate, level,
                                                  audio_capabilities, 0, 0, out, capacity, needed);
}

int tolm_control_encode_media_settings_ex5(uint8_t flags, uint8_t codec, uint8_t second_choice,
                                           uint8_t switch_a, uint8_t switch_b, uint8_t percentage,
                                           uint8_t fps, uint32_t bitrate, uint8_t level,
                                           uint8_t audio_capabilities, uint8_t video_capabilities,
                                           uint8_t video_option, uint8_t* out, uint64_t capacity,
                                           uint64_t* needed) {
    return tolm_control_encode_media_settings_ex6(
        flags, codec, second_choice, switch_a, switch_b, percentage, fps, bitrate, level,
        audio_capabilities, video_capabilities, video_option, 0, out, capacity, needed);
}

int tolm_control_encode_media_settings_ex6(uint8_t flags, uint8_t codec, uint8_t second_choice,
                                           uint8_t switch_a, uint8_t switch_b, uint8_t percentage,
                                           uint8_t fps, uint32_t bitrate, uint8_t level,
                                           uint8_t audio_capabilities, uint8_t video_capabilities,
                                           uint8_t video_option, uint8_t second_video_option,
                                           uint8_t* out, uint64_t capacity, uint64_t* needed) {
    return tolm_control_encode_media_settings_ex7(
        flags, codec, second_choice, switch_a, switch_b, percentage, fps, bitrate, level,
        audio_capabilities, video_capabilities, video_option, second_video_option, 0, 0, 0, 0, 0,
        out, capacity, needed);
}

int tolm_control_encode_media_settings_ex7(
    uint8_t flags, uint8_t codec, uint8_t second_choice, uint8_t switch_a, uint8_t switch_b,
    uint8_t percentage, uint8_t fps, uint32_t bitrate, uint8_t level, uint8_t audio_capabilities,
    uint8_t video_capabilities, uint8_t video_option, uint8_t second_video_option,
    uint8_t tuning_flags, uint8_t preset, uint16_t vbv_percentage, uint8_t min_qp_h264,
    uint8_t min_qp_hevc, uint8_t* out, uint64_t capacity, uint64_t* needed) {
    return tolm_control_encode_media_settings_typed_ex(
        kCs, flags, codec, second_choice, switch_a, switch_b, 0, percentage, fps, bitrate, level, 0,
        0, 0, 0, 0, audio_capabilities, 0, video_capabilities, video_option, second_video_option,
        tuning_flags, preset, vbv_percentage, min_qp_h264, min_qp_hevc, out, capacity, needed);
}

int tolm_control_encode_media_settings_ack(uint8_t flags, uint8_t codec, uint8_t second_choice,
                                           uint8_t switch_a, uint8_t switch_b, uint8_t status,
                                           uint32_t bitrate, uint8_t* out, uint64_t capacity,
                                           uint64_t* needed) {
    return tolm_control_encode_media_settings_ack_ex(flags, codec, second_choice, switch_a,
                                                     switch_b, status, 0, 0, bitrate, out, capacity,
                                                     needed);
}

int tolm_control_encode_media_settings_ack_ex(uint8_t flags, uint8_t codec, uint8_t second_choice,
                                              uint8_t switch_a, uint8_t switch_b, uint8_t status,
                                              uint8_t percentage, uint8_t fps, uint32_t bitrate,
                                              uint8_t* out, uint64_t capacity, uint64_t* needed) {
    return tolm_control_encode_media_settings_ack_ex2(flags, codec, second_choice, switch_a,
                                                      switch_b, status, percentage, fps, bitrate, 0,
                                                      out, capacity, needed);
}

int tolm_control_encode_media_settings_ack_ex2(uint8_t flags, uint8_t codec, uint8_t second_choice,
                                               uint8_t switch_a, uint8_t switch_b, uint8_t status,
                                               uint8_t percentage, uint8_t fps, uint32_t bitrate,
                                               uint8_t level, uint8_t* out, uint64_t capacity,
                                               uint64_t* needed) {
    return tolm_control_encode_media_settings_ack_ex3(flags, codec, second_choice, switch_a,
                                                      switch_b, status, percentage, fps, bitrate,
                                                      level, 0, 0, 0, 0, 0, out, capacity, needed);
}

int tolm_control_encode_media_settings_ack_ex3(uint8_t flags, uint8_t codec, uint8_t second_choice,
                                               uint8_t switch_a, uint8_t switch_b, uint8_t status,
                                               uint8_t percentage, uint8_t fps, uint32_t bitrate,
                                               uint8_t level, uint8_t hdr, uint16_t hdr_figure1,
                                               uint16_t hdr_figure2, uint32_t hdr_figure3,
                                               uint32_t hdr_figure4, uint8_t* out,
                                               uint64_t capacity, uint64_t* needed) {
    return tolm_control_encode_media_settings_ack_ex4(
        flags, codec, second_choice, switch_a, switch_b, status, percentage, fps, bitrate, level,
        hdr, hdr_figure1, hdr_figure2, hdr_figure3, hdr_figure4, 0, 0, out, capacity, needed);
}

int tolm_control_encode_media_settings_ack_ex4(uint8_t flags, uint8_t codec, uint8_t second_choice,
                                               uint8_t switch_a, uint8_t switch_b, uint8_t status,
                                               uint8_t percentage, uint8_t fps, uint32_t bitrate,
                                               uint8_t level, uint8_t hdr, uint16_t hdr_figure1,
                                               uint16_t hdr_figure2, uint32_t hdr_figure3,
                                               uint32_t hdr_figure4, uint8_t audio_capabilities,
                                               uint8_t audio_active, uint8_t* out,
                                               uint64_t capacity, uint64_t* needed) {
    return tolm_control_encode_media_settings_ack_ex5(
        flags, codec, second_choice, switch_a, switch_b, status, percentage, fps, bitrate, level,
        hdr, hdr_figure1, hdr_figure2, hdr_figure3, hdr_figure4, audio_capabilities, audio_active,
        0, 0, 0, 0, 0, out, capacity, needed);
}

int tolm_control_encode_media_settings_ack_ex5(
    uint8_t flags, uint8_t codec, uint8_t second_choice, uint8_t switch_a, uint8_t switch_b,
    uint8_t status, uint8_t percentage, uint8_t fps, uint32_t bitrate, uint8_t level, uint8_t hdr,
    uint16_t hdr_figure1, uint16_t hdr_figure2, uint32_t hdr_figure3, uint32_t hdr_figure4,
    uint8_t audio_capabilities, uint8_t audio_active, uint8_t tuning_flags, uint8_t preset,
    uint16_t vbv_percentage, uint8_t min_qp_h264, uint8_t min_qp_hevc, uint8_t* out,
    uint64_t capacity, uint64_t* needed) {
    return tolm_control_encode_media_settings_ack_ex6(
        flags, codec, second_choice, switch_a, switch_b, status, percentage, fps, bitrate, level,
        hdr, hdr_figure1, hdr_figure2, hdr_figure3, hdr_figure4, audio_capabilities, audio_active,
        0, tuning_flags, preset, vbv_percentage, min_qp_h264, min_qp_hevc, out, capacity, needed);
}

int tolm_control_encode_media_settings_ack_ex6(
    uint8_t flags, uint8_t codec, uint8_t second_choice, uint8_t switch_a, uint8_t switch_b,
    uint8_t status, uint8_t percentage, uint8_t fps, uint32_t bitrate, uint8_t level, uint8_t hdr,
    uint16_t hdr_figure1, uint16_t hdr_figure2, uint32_t hdr_figure3, uint32_t hdr_figure4,
    uint8_t audio_capabilities, uint8_t audio_active, uint8_t video_capabilities,
    uint8_t tuning_flags, uint8_t preset, uint16_t vbv_percentage, uint8_t min_qp_h264,
    uint8_t min_qp_hevc, uint8_t* out, uint64_t capacity, uint64_t* needed) {
    return tolm_control_encode_media_settings_typed_ex(
        kSs, flags, codec, second_choice, switch_a, switch_b, status, percentage, fps, bitrate,
        level, hdr, hdr_figure1, hdr_figure2, hdr_figure3, hdr_figure4, audio_capabilities,
        audio_active, video_capabilities, 0, 0, tuning_flags, preset, vbv_percentage, min_qp_h264,
        min_qp_hevc, out, capacity, needed);
}

int tolm_control_decode_media_settings(const TolmControlMessage* message,
                                       TolmMediaSettingsView* view) {
    const uint8_t* p = payload_of(message, kCs, kSs);
    if (p == nullptr || view == nullptr || message->length < 12) return TOLM_ERR_INVALID;
    const uint64_t n = message->length;
    if (n >= 36 && !policy_valid(p[35])) return TOLM_ERR_INVALID;
    std::memset(view, 0, sizeof *view);
    view->flags = p[0];
    view->codec = p[1];
    view->second_choice = p[2];
    view->switch_a = p[3];
    view->switch_b = p[4];
    view->status = p[5];
    view->percentage = p[6];
    view->fps = p[7];
    view->bitrate = get_u32be(p + 8);
    if (n >= 36) view->capture_policy = p[35];
    if (message->type == kCs && n >= 62 && !all_zero(p + 46, 16)) {
        view->link_group_present = 1;
        std::memcpy(view->link_group, p + 46, 16);
        if (n >= 64) {
            const uint16_t weight = get_u16be(p + 62);
            if (weight >= 1 && weight <= 256) view->link_weight = weight;
        }
    }
    if (n >= 13) view->level = p[12];
    if (n >= 26) {
        view->hdr = p[13] ? 1 : 0;
        view->hdr_figure1 = get_u16be(p + 14);
        view->hdr_figure2 = get_u16be(p + 16);
        view->hdr_figure3 = get_u32be(p + 18);
        view->hdr_figure4 = get_u32be(p + 22);
    }
    if (n >= 30) {
        view->audio_capabilities = p[26];
        view->audio_active = p[27];
    }
    if (n >= 34) {
        view->video_capabilities = p[30];
        view->video_option = p[31];
    }
    if (n >= 35 && (p[34] == 1 || p[34] == 2)) view->second_video_option = p[34];
    if (n >= kBody && (p[38] & 0x01)) {
        view->tuning_flags = p[38] & 0x0F;
        view->preset = p[39];
        view->vbv_percentage = get_u16be(p + 40);
        view->min_qp_h264 = p[42];
        view->min_qp_hevc = p[43];
    }
    return TOLM_OK;
}

int tolm_control_set_bitrate_limit_request(uint8_t* frame, uint64_t length, uint16_t identity) {
    TolmControlMessage m;
    uint8_t* p = frame == nullptr ? nullptr : writable_payload(frame, length, kCs, kCs, kBody, &m);
    if (p == nullptr || identity == 0 || !(p[0] & TOLM_MEDIA_HAS_BITRATE_LIMIT)) {
        return TOLM_ERR_INVALID;
    }
    put_u16be(p + 28, identity);
    return TOLM_OK;
}

int tolm_control_decode_bitrate_limit_request(const TolmControlMessage* message,
                                              uint16_t* identity) {
    const uint8_t* p = payload_of(message, kCs);
    if (p == nullptr || identity == nullptr) return TOLM_ERR_INVALID;
    *identity =
        message->length >= kBody && (p[0] & TOLM_MEDIA_HAS_BITRATE_LIMIT) ? get_u16be(p + 28) : 0;
    return TOLM_OK;
}

int tolm_control_set_media_capture_policy(uint8_t policy, uint8_t* frame, uint64_t length) {
    TolmControlMessage m;
    uint8_t* p = frame == nullptr ? nullptr : writable_payload(frame, length, kCs, kCs, kBody, &m);
    if (p == nullptr || !policy_valid(policy)) return TOLM_ERR_INVALID;
    p[35] = policy;
    return TOLM_OK;
}

int tolm_control_set_media_color(uint8_t* frame, uint64_t length, uint8_t color_space,
                                 uint8_t bit_depth, uint8_t color_flags, uint16_t color_value) {
    TolmControlMessage m;
    uint8_t* p = frame == nullptr ? nullptr : writable_payload(frame, length, kCs, kSs, kBody, &m);
    if (p == nullptr || !color_valid(m.type, color_space, bit_depth, color_flags, color_value)) {
        return TOLM_ERR_INVALID;
    }
    put_u16be(p + 32, color_value);
    p[36] = 1;
    p[37] = color_space;
    p[44] = bit_depth;
    p[45] = color_flags;
    return TOLM_OK;
}

int tolm_control_decode_media_color(const TolmControlMessage* message, TolmMediaColorView* view) {
    if (view == nullptr) return TOLM_ERR_INVALID;
    std::memset(view, 0, sizeof *view);
    const uint8_t* p = payload_of(message, kCs, kSs);
    if (p == nullptr) return TOLM_ERR_INVALID;
    if (message->length < 37 || p[36] != 1) return TOLM_OK;
    if (message->length < kBody) return TOLM_ERR_INVALID;
    const uint16_t value = get_u16be(p + 32);
    if (!color_valid(message->type, p[37], p[44], p[45], value)) return TOLM_ERR_INVALID;
    *view = {1, p[37], p[44], p[45], value};
    return TOLM_OK;
}

int tolm_control_append_media_link_group(const uint8_t* group, uint8_t* frame, uint64_t capacity,
                                         uint64_t* frame_length) {
    TolmControlMessage m;
    uint8_t* p = group == nullptr ? nullptr : appendable(frame, frame_length, kCs, &m);
    if (p == nullptr || all_zero(group, 16) || m.length <= 11 ||
        (m.length >= 47 && m.length != 62 && m.length != 64)) {
        return TOLM_ERR_INVALID;
    }
    const uint64_t payload = m.length == 64 ? 64 : 62;
    if (capacity < TOLM_CONTROL_HEADER_SIZE + payload) return TOLM_ERR_SIZE;
    if (m.length < kBody) std::memset(p + m.length, 0, kBody - m.length);
    std::memcpy(p + kBody, group, 16);
    set_payload_length(frame, payload);
    *frame_length = TOLM_CONTROL_HEADER_SIZE + payload;
    return TOLM_OK;
}

int tolm_control_append_media_link_weight(uint16_t weight, uint8_t* frame, uint64_t capacity,
                                          uint64_t* frame_length) {
    TolmControlMessage m;
    uint8_t* p = appendable(frame, frame_length, kCs, &m);
    if (p == nullptr || weight < 1 || weight > 256 || (m.length != 62 && m.length != 64)) {
        return TOLM_ERR_INVALID;
    }
    TolmMediaSettingsView view;
    if (tolm_control_decode_media_settings(&m, &view) != TOLM_OK || !view.link_group_present) {
        return TOLM_ERR_INVALID;
    }
    if (capacity < 72) return TOLM_ERR_SIZE;
    put_u16be(p + 62, weight);
    set_payload_length(frame, 64);
    *frame_length = 72;
    return TOLM_OK;
}

int tolm_control_append_bitrate_limit_capability(uint8_t* frame, uint64_t capacity,
                                                 uint64_t* frame_length) {
    TolmControlMessage m;
    uint8_t* p = appendable(frame, frame_length, kSs, &m);
    if (p == nullptr || m.length != kBody) return TOLM_ERR_INVALID;
    if (capacity < 58) return TOLM_ERR_SIZE;
    p[46] = 'B';
    p[47] = 'C';
    p[48] = 1;
    p[49] = 0;
    set_payload_length(frame, 50);
    *frame_length = 58;
    return TOLM_OK;
}

int tolm_control_decode_bitrate_limit_capability(const TolmControlMessage* message,
                                                 uint8_t* level) {
    const uint8_t* p = payload_of(message, kSs);
    if (p == nullptr || level == nullptr) return TOLM_ERR_INVALID;
    *level = 0;
    if (message->length < 48 || p[46] != 'B' || p[47] != 'C') return TOLM_OK;
    if (message->length < 50 || p[48] == 0 || p[49] != 0) return TOLM_ERR_INVALID;
    *level = p[48];
    return TOLM_OK;
}

int tolm_control_append_bitrate_limit_ack(uint8_t* frame, uint64_t capacity, uint64_t* frame_length,
                                          uint16_t identity, uint32_t value) {
    TolmControlMessage m;
    uint8_t* p = appendable(frame, frame_length, kSs, &m);
    if (p == nullptr || m.length != kBody || identity == 0 ||
        !(p[0] & TOLM_MEDIA_HAS_BITRATE_LIMIT) || (value == 0 && p[5] == 0)) {
        return TOLM_ERR_INVALID;
    }
    if (capacity < 62) return TOLM_ERR_SIZE;
    put_u16be(p + 28, identity);
    p[46] = 'B';
    p[47] = 'R';
    p[48] = 1;
    p[49] = 0;
    put_u32be(p + 50, value);
    set_payload_length(frame, 54);
    *frame_length = 62;
    return TOLM_OK;
}

int tolm_control_decode_bitrate_limit_ack(const TolmControlMessage* message, uint16_t* identity,
                                          uint32_t* value) {
    const uint8_t* p = payload_of(message, kSs);
    if (p == nullptr || identity == nullptr || value == nullptr) return TOLM_ERR_INVALID;
    *identity = 0;
    *value = 0;
    if (message->length < 48 || p[46] != 'B' || p[47] != 'R') return TOLM_OK;
    if (message->length < 54 || p[48] != 1 || p[49] != 0) return TOLM_ERR_INVALID;
    const uint16_t id = get_u16be(p + 28);
    const uint32_t limit = get_u32be(p + 50);
    if (!(p[0] & TOLM_MEDIA_HAS_BITRATE_LIMIT) || id == 0 || (limit == 0 && p[5] == 0)) {
        return TOLM_ERR_INVALID;
    }
    *identity = id;
    *value = limit;
    return TOLM_OK;
}
