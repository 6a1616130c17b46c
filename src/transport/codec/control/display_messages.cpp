#include "transport/codec/control/display_messages.h"

#include <cstring>

#include "transport/codec/bytes.h"
#include "transport/codec/control/frame_writer.h"

using namespace tolm::codec;

namespace {

constexpr uint16_t kCs = TOLM_CONTROL_RESOLUTION_CHANGE_CS;
constexpr uint16_t kSs = TOLM_CONTROL_RESOLUTION_CHANGE_SS;

bool zero_size(uint16_t w, uint16_t h) {
    return w == 0 || h == 0;
}

bool resolution_flags_valid(uint32_t type, uint8_t flags, uint16_t w, uint16_t h) {
    const bool cs = type == kCs;
    const bool ss = type == kSs;
    const bool failed = (flags & TOLM_RESOLUTION_FAILED) != 0;
    if (flags & TOLM_RESOLUTION_CLIENT_FLAG) {
        if (!cs ||
            (flags & (TOLM_RESOLUTION_HAS_TAG | TOLM_RESOLUTION_FAILED | TOLM_RESOLUTION_STREAM))) {
            return false;
        }
    }
    const uint8_t code = flags & TOLM_RESOLUTION_HOST_CODE;
    if (code != 0) {
        if (!ss || (flags & (TOLM_RESOLUTION_HAS_TAG | TOLM_RESOLUTION_STREAM))) return false;
        if (failed ? code != 0x20 : zero_size(w, h)) return false;
    }
    if (flags & TOLM_RESOLUTION_STREAM) {
        if (flags & ~(TOLM_RESOLUTION_FAILED | TOLM_RESOLUTION_NATIVE | TOLM_RESOLUTION_STREAM)) {
            return false;
        }
        if (cs) {
            if (failed) return false;
            const bool native = (flags & TOLM_RESOLUTION_NATIVE) != 0;
            if (native ? (w != 0 || h != 0) : zero_size(w, h)) return false;
        }
        if (ss && zero_size(w, h) && !failed) return false;
    } else if (flags & TOLM_RESOLUTION_NATIVE) {
        if (flags & (TOLM_RESOLUTION_REFRESH_ONLY | TOLM_RESOLUTION_HAS_TAG)) return false;
        if (cs && (w != 0 || h != 0 || failed)) return false;
        if (ss && zero_size(w, h) && !failed) return false;
    }
    // A host reply that acknowledges a transition with no size must say it failed.
    if (ss && (flags & TOLM_RESOLUTION_HAS_TAG) && zero_size(w, h) && !failed) return false;
    return true;
}

void put_resolution(uint8_t* p, uint8_t display, uint8_t flags, uint16_t w, uint16_t h,
                    uint16_t refresh) {
    p[0] = display;
    p[1] = flags;
    put_u16be(p + 2, w);
    put_u16be(p + 4, h);
    put_u16be(p + 6, refresh);
}

int encode_virtual_display(uint16_t type, uint8_t b0, uint8_t b1, uint8_t display, uint8_t detail,
                           uint16_t w, uint16_t h, uint16_t refresh, uint8_t* out,
                           uint64_t capacity, uint64_t* needed) {
    uint8_t* p = nullptr;
    const int rc = begin_control_frame(type, 10, out, capacity, needed, &p);
    if (rc != TOLM_OK) return rc;
    p[0] = b0;
    p[1] = b1;
    p[2] = display;
    p[3] = detail;
    put_u16be(p + 4, w);
    put_u16be(p + 6, h);
    put_u16be(p + 8, refresh);
    return TOLM_OK;
}

const uint8_t* exact(const TolmControlMessage* m, uint64_t length, uint32_t type) {
    const uint8_t* p = payload_of(m, type);
    return p != nullptr && m->length == length ? p : nullptr;
}

bool motion_hint_valid(const TolmVideoFrameMotionHintView& v) {
    if (v.move_count > 8 || v.rect_count > 16 || v.width == 0 || v.height == 0) return false;
    for (uint8_t i = 0; i < v.move_count; ++i) {
        const uint16_t* m = v.moves[i];
        if (!(m[0] < m[2] && m[2] <= v.width && m[1] < m[3] && m[3] <= v.height)) return false;
        if (uint32_t(m[4]) + (m[2] - m[0]) > v.width) return false;
        if (uint32_t(m[5]) + (m[3] - m[1]) > v.height) return false;
    }
    for (uint8_t i = 0; i < v.rect_count; ++i) {
        const uint16_t* r = v.rects[i];
        if (!(r[0] < r[2] && r[2] <= v.width && r[1] < r[3] && r[3] <= v.height)) return false;
    }
    return true;
}

int encode_stats(const TolmTransportStats* s, bool echo, uint8_t* out, uint64_t capacity,
                 uint64_t* needed) {
    if (s == nullptr) return TOLM_ERR_INVALID;
    uint8_t* p = nullptr;
    const int rc =
        begin_control_frame(TOLM_CONTROL_TRANSPORT_STATS_SS, 88, out, capacity, needed, &p);
    if (rc != TOLM_OK) return rc;
    put_u64be(p, s->counter0);
    put_u64be(p + 8, s->counter1);
    put_u64be(p + 16, s->counter2);
    put_u32be(p + 24, s->figure0);
    put_u32be(p + 28, s->figure1);
    put_u64be(p + 32, s->counter3);
    put_u64be(p + 40, s->counter4);
    put_u32be(p + 48, s->figure2);
    put_u32be(p + 52, s->figure3);
    put_u32be(p + 56, s->figure4);
    if (echo) {
        put_u32be(p + 60, s->marker_id);
        put_u32be(p + 64, s->marker_magic);
        put_u64be(p + 68, s->marker_client_time_us);
        put_u64be(p + 76, s->marker_host_time_us);
        p[84] = s->marker_route;
        p[85] = s->marker_byte;
    }
    return TOLM_OK;
}

}  // namespace

int tolm_control_encode_display_list(const TolmDisplayInfo* records, uint32_t count, uint8_t* out,
                                     uint64_t capacity, uint64_t* needed) {
    if (count > 255 || (records == nullptr && count != 0)) return TOLM_ERR_INVALID;
    uint8_t* p = nullptr;
    const int rc = begin_control_frame(TOLM_CONTROL_DISPLAY_LIST, 4 + 40 * uint64_t(count), out,
                                       capacity, needed, &p);
    if (rc != TOLM_OK) return rc;
    p[0] = uint8_t(count);
    if (count != 0) std::memmove(p + 4, records, 40 * uint64_t(count));
    return TOLM_OK;
}

int tolm_control_decode_display_list(const TolmControlMessage* message, TolmDisplayList* list) {
    const uint8_t* p = payload_of(message, TOLM_CONTROL_DISPLAY_LIST);
    if (p == nullptr || list == nullptr || message->length < 4) return TOLM_ERR_INVALID;
    if (message->length < 4 + 40 * uint64_t(p[0])) return TOLM_ERR_SIZE;
    *list = {p[0], p + 4};
    return TOLM_OK;
}

int tolm_control_encode_resolution_change(uint16_t type, uint8_t display, uint16_t width,
                                          uint16_t height, uint16_t refresh, uint8_t* out,
                                          uint64_t capacity, uint64_t* needed) {
    return tolm_control_encode_resolution_change_with_transition(type, display, 0, width, height,
                                                                 refresh, 0, out, capacity, needed);
}

int tolm_control_encode_resolution_change_ex(uint16_t type, uint8_t display, uint8_t flags,
                                             uint16_t width, uint16_t height, uint16_t refresh,
                                             uint8_t* out, uint64_t capacity, uint64_t* needed) {
    return tolm_control_encode_resolution_change_with_transition(
        type, display, flags, width, height, refresh, 0, out, capacity, needed);
}

int tolm_control_encode_resolution_change_with_transition(uint16_t type, uint8_t display,
                                                          uint8_t flags, uint16_t width,
                                                          uint16_t height, uint16_t refresh,
                                                          uint64_t transition_tag, uint8_t* out,
                                                          uint64_t capacity, uint64_t* needed) {
    if (!is_one_of(type, kCs, kSs) || !resolution_flags_valid(type, flags, width, height) ||
        (type == kSs && (flags & TOLM_RESOLUTION_STREAM)) ||
        (type == kCs && transition_tag != 0 && !(flags & TOLM_RESOLUTION_HAS_TAG))) {
        return TOLM_ERR_INVALID;
    }
    uint8_t* p = nullptr;
    const int rc =
        begin_control_frame(type, transition_tag != 0 ? 16 : 8, out, capacity, needed, &p);
    if (rc != TOLM_OK) return rc;
    put_resolution(p, display, flags, width, height, refresh);
    if (transition_tag != 0) put_u64be(p + 8, transition_tag);
    return TOLM_OK;
}

int tolm_control_encode_stream_resolution_change(uint16_t type, uint8_t display, uint8_t flags,
                                                 uint16_t width, uint16_t height, uint16_t refresh,
                                                 uint64_t request_id, uint64_t transition_tag,
                                                 uint8_t* out, uint64_t capacity,
                                                 uint64_t* needed) {
    if (!is_one_of(type, kCs, kSs) || !(flags & TOLM_RESOLUTION_STREAM) ||
        !resolution_flags_valid(type, flags, width, height) ||
        (type == kCs && (request_id == 0 || transition_tag != 0))) {
        return TOLM_ERR_INVALID;
    }
    uint8_t* p = nullptr;
    const int rc = begin_control_frame(type, 24, out, capacity, needed, &p);
    if (rc != TOLM_OK) return rc;
    put_resolution(p, display, flags, width, height, refresh);
    put_u64be(p + 8, transition_tag);
    put_u64be(p + 16, request_id);
    return TOLM_OK;
}

int tolm_control_decode_resolution_change_with_request(const TolmControlMessage* message,
                                                       TolmResolutionChangeView* view,
                                                       uint64_t* request_id) {
    const uint8_t* p = payload_of(message, kCs, kSs);
    if (p == nullptr || view == nullptr || message->length < 8) return TOLM_ERR_INVALID;
    const uint64_t length = message->length;
    const bool ss = message->type == kSs;
    const uint8_t flags = p[1];
    if ((ss || (flags & TOLM_RESOLUTION_HAS_TAG)) && length != 8 && length < 16) {
        return TOLM_ERR_SIZE;
    }
    TolmResolutionChangeView v = {p[0], flags, get_u16be(p + 2), get_u16be(p + 4), get_u16be(p + 6),
                                  0};
    if (!resolution_flags_valid(message->type, flags, v.width, v.height)) return TOLM_ERR_INVALID;
    if (flags & TOLM_RESOLUTION_STREAM) {
        if (!(!ss && length == 8)) {
            if (length != 24) return TOLM_ERR_INVALID;
            v.transition_tag = get_u64be(p + 8);
            const uint64_t id = get_u64be(p + 16);
            if (!ss && (id == 0 || v.transition_tag != 0)) return TOLM_ERR_INVALID;
            if (request_id != nullptr) *request_id = id;
        }
    } else if ((ss || (flags & TOLM_RESOLUTION_HAS_TAG)) && length >= 16) {
        v.transition_tag = get_u64be(p + 8);
    }
    *view = v;
    return TOLM_OK;
}

int tolm_control_decode_resolution_change(const TolmControlMessage* message,
                                          TolmResolutionChangeView* view) {
    return tolm_control_decode_resolution_change_with_request(message, view, nullptr);
}

int tolm_control_encode_request_idr_frame(uint64_t transition_tag, uint8_t* out, uint64_t capacity,
                                          uint64_t* needed) {
    uint8_t* p = nullptr;
    const int rc = begin_control_frame(TOLM_CONTROL_REQUEST_IDR_FRAME, transition_tag != 0 ? 8 : 0,
                                       out, capacity, needed, &p);
    if (rc == TOLM_OK && transition_tag != 0) put_u64be(p, transition_tag);
    return rc;
}

int tolm_control_decode_request_idr_frame(const TolmControlMessage* message,
                                          uint64_t* transition_tag) {
    if (message == nullptr || transition_tag == nullptr ||
        message->type != TOLM_CONTROL_REQUEST_IDR_FRAME) {
        return TOLM_ERR_INVALID;
    }
    if (message->length == 0) {
        *transition_tag = 0;
        return TOLM_OK;
    }
    if (message->payload == nullptr) return TOLM_ERR_INVALID;
    if (message->length < 8) return TOLM_ERR_SIZE;
    *transition_tag = get_u64be(message->payload);
    return TOLM_OK;
}

int tolm_control_encode_rfi_request(uint32_t first_frame, uint32_t last_frame, uint64_t time,
                                    uint8_t* out, uint64_t capacity, uint64_t* needed) {
    uint8_t* p = nullptr;
    const int rc = begin_control_frame(TOLM_CONTROL_RFI_REQUEST, 24, out, capacity, needed, &p);
    if (rc != TOLM_OK) return rc;
    put_u32le(p, first_frame);
    put_u32le(p + 4, uint32_t(time));
    put_u32le(p + 8, last_frame);
    put_u32le(p + 12, uint32_t(time >> 32));
    return TOLM_OK;
}

int tolm_control_decode_rfi_request(const TolmControlMessage* message, TolmRfiRequest* request) {
    const uint8_t* p = payload_of(message, TOLM_CONTROL_RFI_REQUEST);
    if (p == nullptr || request == nullptr || message->length < 24) return TOLM_ERR_INVALID;
    *request = {get_u32le(p), get_u32le(p + 8),
                uint64_t(get_u32le(p + 4)) | (uint64_t(get_u32le(p + 12)) << 32)};
    return TOLM_OK;
}

int tolm_control_encode_ltr_frame_ack(uint32_t frame, uint8_t* out, uint64_t capacity,
                                      uint64_t* needed) {
    uint8_t* p = nullptr;
    const int rc = begin_control_frame(TOLM_CONTROL_LTR_FRAME_ACK, 8, out, capacity, needed, &p);
    if (rc == TOLM_OK) put_u32le(p, frame);
    return rc;
}

int tolm_control_encode_frame_fec_status(uint32_t frame_id, uint16_t highest_index,
                                         uint16_t contiguous, uint16_t holes,
                                         uint16_t fragment_count, uint16_t received, uint8_t status,
                                         uint8_t* out, uint64_t capacity, uint64_t* needed) {
    if (fragment_count > 4096) return TOLM_ERR_INVALID;
    uint8_t* p = nullptr;
    const int rc =
        begin_control_frame(TOLM_CONTROL_FRAME_FEC_STATUS, 21, out, capacity, needed, &p);
    if (rc != TOLM_OK) return rc;
    put_u32be(p, frame_id);
    put_u16be(p + 4, highest_index);
    put_u16be(p + 6, contiguous);
    put_u16be(p + 8, holes);
    put_u16be(p + 10, fragment_count);
    put_u16be(p + 14, received);
    p[18] = status;
    p[20] = 1;
    return TOLM_OK;
}

int tolm_control_encode_virtual_display_request(uint8_t action, uint8_t display, uint16_t width,
                                                uint16_t height, uint16_t refresh, uint8_t* out,
                                                uint64_t capacity, uint64_t* needed) {
    if (action < 1 || action > 2) return TOLM_ERR_INVALID;
    return encode_virtual_display(TOLM_CONTROL_VIRTUAL_DISPLAY_CS, action, 0, display, 0, width,
                                  height, refresh, out, capacity, needed);
}

int tolm_control_encode_virtual_display_status(uint8_t action, uint8_t status, uint8_t display,
                                               uint16_t width, uint16_t height, uint16_t refresh,
                                               uint8_t* out, uint64_t capacity, uint64_t* needed) {
    return tolm_control_encode_virtual_display_status_ex(action, status, 0, display, width, height,
                                                         refresh, out, capacity, needed);
}

int tolm_control_encode_virtual_display_status_ex(uint8_t action, uint8_t status, uint8_t detail,
                                                  uint8_t display, uint16_t width, uint16_t height,
                                                  uint16_t refresh, uint8_t* out, uint64_t capacity,
                                                  uint64_t* needed) {
    if (action < 1 || action > 2 || status > 2 || (detail != 0 && (detail != 1 || status != 2))) {
        return TOLM_ERR_INVALID;
    }
    return encode_virtual_display(TOLM_CONTROL_VIRTUAL_DISPLAY_SS, action, status, display, detail,
                                  width, height, refresh, out, capacity, needed);
}

int tolm_control_encode_virtual_display_prompt(uint8_t kind, uint8_t display, uint16_t width,
                                               uint16_t height, uint16_t refresh, uint8_t* out,
                                               uint64_t capacity, uint64_t* needed) {
    return tolm_control_encode_virtual_display_prompt_ex(kind, 0, display, width, height, refresh,
                                                         out, capacity, needed);
}

int tolm_control_encode_virtual_display_prompt_ex(uint8_t kind, uint8_t detail, uint8_t display,
                                                  uint16_t width, uint16_t height, uint16_t refresh,
                                                  uint8_t* out, uint64_t capacity,
                                                  uint64_t* needed) {
    if (kind < 1 || kind > 5 || (detail != 0 && (kind != 5 || detail > 2))) {
        return TOLM_ERR_INVALID;
    }
    return encode_virtual_display(TOLM_CONTROL_VIRTUAL_DISPLAY_PROMPT_SS, 1, kind, display, detail,
                                  width, height, refresh, out, capacity, needed);
}

int tolm_control_decode_virtual_display(const TolmControlMessage* message,
                                        TolmVirtualDisplayView* view) {
    if (message == nullptr || view == nullptr || message->payload == nullptr ||
        message->length < 10) {
        return TOLM_ERR_INVALID;
    }
    const uint8_t* p = message->payload;
    if (p[0] != 1 && p[0] != 2) return TOLM_ERR_INVALID;
    TolmVirtualDisplayView v = {
        p[0], p[1], p[2], 0, get_u16be(p + 4), get_u16be(p + 6), get_u16be(p + 8)};
    switch (message->type) {
        case TOLM_CONTROL_VIRTUAL_DISPLAY_PROMPT_SS:
            if (p[1] < 1 || p[1] > 5) return TOLM_ERR_INVALID;
            if (p[1] == 5 && (p[3] == 1 || p[3] == 2)) v.detail = p[3];
            break;
        case TOLM_CONTROL_VIRTUAL_DISPLAY_SS:
            if (p[1] > 2) return TOLM_ERR_INVALID;
            if (p[1] == 2) v.detail = p[3];
            break;
        case TOLM_CONTROL_VIRTUAL_DISPLAY_CS:
            break;
        default:
            return TOLM_ERR_INVALID;
    }
    *view = v;
    return TOLM_OK;
}

int tolm_control_encode_frame_presented(uint32_t frame_id, uint64_t time_us, uint32_t figure,
                                        uint8_t* out, uint64_t capacity, uint64_t* needed) {
    uint8_t* p = nullptr;
    const int rc = begin_control_frame(TOLM_CONTROL_FRAME_PRESENTED, 16, out, capacity, needed, &p);
    if (rc != TOLM_OK) return rc;
    put_u32be(p, frame_id);
    put_u64be(p + 4, time_us);
    put_u32be(p + 12, figure);
    return TOLM_OK;
}

int tolm_control_encode_frame_presented_ex(uint32_t frame_id, uint64_t time_us, uint32_t figure,
                                           uint64_t queue_depth, uint16_t report_kind,
                                           uint64_t dropped, uint32_t interval, uint8_t* out,
                                           uint64_t capacity, uint64_t* needed) {
    uint8_t* p = nullptr;
    const int rc = begin_control_frame(TOLM_CONTROL_FRAME_PRESENTED, 28, out, capacity, needed, &p);
    if (rc != TOLM_OK) return rc;
    put_u32be(p, frame_id);
    put_u64be(p + 4, time_us);
    put_u32be(p + 12, figure);
    put_u16be(p + 16, uint16_t(queue_depth > 0xFFFF ? 0xFFFF : queue_depth));
    put_u16be(p + 18, report_kind);
    put_u32be(p + 20, uint32_t(dropped > 0xFFFFFFFFu ? 0xFFFFFFFFu : dropped));
    put_u32be(p + 24, interval);
    return TOLM_OK;
}

int tolm_control_decode_frame_presented(const TolmControlMessage* message,
                                        TolmFramePresentedView* view) {
    const uint8_t* p = payload_of(message, TOLM_CONTROL_FRAME_PRESENTED);
    if (p == nullptr || view == nullptr || (message->length != 16 && message->length != 28)) {
        return TOLM_ERR_INVALID;
    }
    *view = {get_u32be(p), get_u64be(p + 4), get_u32be(p + 12), 0, 0, 0, 0};
    if (message->length == 28) {
        view->queue_depth = get_u16be(p + 16);
        view->report_kind = get_u16be(p + 18);
        view->dropped = get_u32be(p + 20);
        view->interval = get_u32be(p + 24);
    }
    return TOLM_OK;
}

int tolm_control_encode_input_event_marker(uint32_t marker_id, uint64_t client_time_us,
                                           uint32_t magic, uint8_t route, uint8_t marker,
                                           uint8_t* out, uint64_t capacity, uint64_t* needed) {
    uint8_t* p = nullptr;
    const int rc =
        begin_control_frame(TOLM_CONTROL_INPUT_EVENT_MARKER_CS, 20, out, capacity, needed, &p);
    if (rc != TOLM_OK) return rc;
    put_u32be(p, marker_id);
    put_u64be(p + 4, client_time_us);
    put_u32be(p + 12, magic);
    p[16] = route;
    p[17] = marker;
    return TOLM_OK;
}

int tolm_control_decode_input_event_marker(const TolmControlMessage* message,
                                           TolmInputEventMarker* marker) {
    const uint8_t* p = exact(message, 20, TOLM_CONTROL_INPUT_EVENT_MARKER_CS);
    if (p == nullptr || marker == nullptr) return TOLM_ERR_INVALID;
    *marker = {get_u32be(p), get_u64be(p + 4), get_u32be(p + 12), p[16], p[17]};
    return TOLM_OK;
}

int tolm_control_encode_video_frame_input_marker(uint32_t frame_id, uint64_t frame_time_us,
                                                 uint32_t marker_id, uint64_t client_time_us,
                                                 uint64_t host_time_us, uint32_t magic,
                                                 uint8_t route, uint8_t stage, uint8_t* out,
                                                 uint64_t capacity, uint64_t* needed) {
    uint8_t* p = nullptr;
    const int rc = begin_control_frame(TOLM_CONTROL_VIDEO_FRAME_INPUT_MARKER_SS, 40, out, capacity,
                                       needed, &p);
    if (rc != TOLM_OK) return rc;
    put_u32be(p, frame_id);
    put_u64be(p + 4, frame_time_us);
    put_u32be(p + 12, marker_id);
    put_u64be(p + 16, client_time_us);
    put_u64be(p + 24, host_time_us);
    put_u32be(p + 32, magic);
    p[36] = route;
    p[37] = stage;
    return TOLM_OK;
}

int tolm_control_decode_video_frame_input_marker(const TolmControlMessage* message,
                                                 TolmVideoFrameInputMarker* marker) {
    const uint8_t* p = exact(message, 40, TOLM_CONTROL_VIDEO_FRAME_INPUT_MARKER_SS);
    if (p == nullptr || marker == nullptr) return TOLM_ERR_INVALID;
    *marker = {get_u32be(p),
               get_u64be(p + 4),
               get_u32be(p + 12),
               get_u64be(p + 16),
               get_u64be(p + 24),
               get_u32be(p + 32),
               p[36],
               p[37]};
    return TOLM_OK;
}

int tolm_control_encode_video_frame_motion_hint(const TolmVideoFrameMotionHintView* v, uint8_t* out,
                                                uint64_t capacity, uint64_t* needed) {
    if (v == nullptr || !motion_hint_valid(*v)) return TOLM_ERR_INVALID;
    const uint64_t length = 20 + 12 * uint64_t(v->move_count) + 8 * uint64_t(v->rect_count);
    uint8_t* p = nullptr;
    const int rc = begin_control_frame(TOLM_CONTROL_VIDEO_FRAME_MOTION_HINT_SS, length, out,
                                       capacity, needed, &p);
    if (rc != TOLM_OK) return rc;
    p[0] = 1;
    p[1] = v->flags;
    p[2] = v->move_count;
    p[3] = v->rect_count;
    put_u32be(p + 4, v->frame_id);
    put_u64be(p + 8, v->frame_time);
    put_u16be(p + 16, v->width);
    put_u16be(p + 18, v->height);
    uint8_t* w = p + 20;
    for (uint8_t i = 0; i < v->move_count; ++i) {
        for (int k = 0; k < 6; ++k, w += 2) put_u16be(w, v->moves[i][k]);
    }
    for (uint8_t i = 0; i < v->rect_count; ++i) {
        for (int k = 0; k < 4; ++k, w += 2) put_u16be(w, v->rects[i][k]);
    }
    return TOLM_OK;
}

int tolm_control_decode_video_frame_motion_hint(const TolmControlMessage* message,
                                                TolmVideoFrameMotionHintView* view) {
    const uint8_t* p = payload_of(message, TOLM_CONTROL_VIDEO_FRAME_MOTION_HINT_SS);
    if (p == nullptr || view == nullptr || message->length < 20 || p[0] != 1 || p[2] > 8 ||
        p[3] > 16) {
        return TOLM_ERR_INVALID;
    }
    if (message->length != 20 + 12 * uint64_t(p[2]) + 8 * uint64_t(p[3])) return TOLM_ERR_INVALID;
    TolmVideoFrameMotionHintView v{};
    v.flags = p[1];
    v.move_count = p[2];
    v.rect_count = p[3];
    v.frame_id = get_u32be(p + 4);
    v.frame_time = get_u64be(p + 8);
    v.width = get_u16be(p + 16);
    v.height = get_u16be(p + 18);
    const uint8_t* r = p + 20;
    for (uint8_t i = 0; i < v.move_count; ++i) {
        for (int k = 0; k < 6; ++k, r += 2) v.moves[i][k] = get_u16be(r);
    }
    for (uint8_t i = 0; i < v.rect_count; ++i) {
        for (int k = 0; k < 4; ++k, r += 2) v.rects[i][k] = get_u16be(r);
    }
    if (!motion_hint_valid(v)) return TOLM_ERR_INVALID;
    *view = v;
    return TOLM_OK;
}

int tolm_control_encode_transport_stats(const TolmTransportStats* stats, uint8_t* out,
                                        uint64_t capacity, uint64_t* needed) {
    return encode_stats(stats, false, out, capacity, needed);
}

int tolm_control_encode_transport_stats_ex(const TolmTransportStats* stats, uint8_t* out,
                                           uint64_t capacity, uint64_t* needed) {
    return encode_stats(stats, true, out, capacity, needed);
}

int tolm_control_decode_transport_stats(const TolmControlMessage* message, TolmTransportStats* s) {
    const uint8_t* p = payload_of(message, TOLM_CONTROL_TRANSPORT_STATS_SS);
    if (p == nullptr || s == nullptr || message->length < 32) return TOLM_ERR_INVALID;
    std::memset(s, 0, sizeof *s);
    s->counter0 = get_u64be(p);
    s->counter1 = get_u64be(p + 8);
    s->counter2 = get_u64be(p + 16);
    s->figure0 = get_u32be(p + 24);
    s->figure1 = get_u32be(p + 28);
    if (message->length >= 48) {
        s->counter3 = get_u64be(p + 32);
        s->counter4 = get_u64be(p + 40);
    }
    if (message->length >= 60) {
        s->figure2 = get_u32be(p + 48);
        s->figure3 = get_u32be(p + 52);
        s->figure4 = get_u32be(p + 56);
    }
    if (message->length >= 88) {
        s->marker_id = get_u32be(p + 60);
        s->marker_magic = get_u32be(p + 64);
        s->marker_client_time_us = get_u64be(p + 68);
        s->marker_host_time_us = get_u64be(p + 76);
        s->marker_route = p[84];
        s->marker_byte = p[85];
    }
    return TOLM_OK;
}
