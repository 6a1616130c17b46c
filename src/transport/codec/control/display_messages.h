// Display and video-timing control payloads: display list, resolution changes, key-frame
// and reference-frame recovery, FEC status, virtual displays, frame-presented reports,
// input-latency markers, motion hints and transport statistics.
#pragma once

#include <cstdint>

#include "transport/codec/control/control_frame.h"

enum TolmResolutionFlags : uint8_t {
    TOLM_RESOLUTION_REFRESH_ONLY = 0x01,
    TOLM_RESOLUTION_HAS_TAG = 0x02,
    TOLM_RESOLUTION_FAILED = 0x04,
    TOLM_RESOLUTION_NATIVE = 0x08,
    TOLM_RESOLUTION_STREAM = 0x10,
    TOLM_RESOLUTION_HOST_CODE = 0x60,
    TOLM_RESOLUTION_CLIENT_FLAG = 0x80,
};

// One 40-byte display record as it travels; the 16-bit fields are big-endian.
struct TolmDisplayInfo {
    uint8_t index;
    uint8_t flags;
    uint16_t width_be;
    uint16_t height_be;
    uint16_t refresh_be;
    char name[32];
};
static_assert(sizeof(TolmDisplayInfo) == 40);

// Records point into the payload and may be unaligned: copy each out with memcpy.
struct TolmDisplayList {
    uint8_t count;
    const uint8_t* records;
};

struct TolmResolutionChangeView {
    uint8_t display;
    uint8_t flags;
    uint16_t width;
    uint16_t height;
    uint16_t refresh;
    uint64_t transition_tag;
};

struct TolmRfiRequest {
    uint32_t first_frame;
    uint32_t last_frame;
    uint64_t time;
};

struct TolmVirtualDisplayView {
    uint8_t action_or_version;
    uint8_t status_or_kind;
    uint8_t display;
    uint8_t detail;
    uint16_t width;
    uint16_t height;
    uint16_t refresh;
};

struct TolmFramePresentedView {
    uint32_t frame_id;
    uint64_t time_us;
    uint32_t figure;
    uint16_t queue_depth;
    uint16_t report_kind;
    uint32_t dropped;
    uint32_t interval;
};

struct TolmInputEventMarker {
    uint32_t marker_id;
    uint64_t client_time_us;
    uint32_t magic;
    uint8_t route;
    uint8_t marker;
};

struct TolmVideoFrameInputMarker {
    uint32_t frame_id;
    uint64_t frame_time_us;
    uint32_t marker_id;
    uint64_t client_time_us;
    uint64_t host_time_us;
    uint32_t magic;
    uint8_t route;
    uint8_t stage;
};

struct TolmVideoFrameMotionHintView {
    uint32_t frame_id;
    uint64_t frame_time;
    uint16_t width;
    uint16_t height;
    uint8_t flags;
    uint8_t move_count;
    uint8_t rect_count;
    uint16_t moves[8][6];  // left, top, right, bottom, destination x, destination y
    uint16_t rects[16][4];
};

struct TolmTransportStats {
    uint64_t counter0;
    uint64_t counter1;
    uint64_t counter2;
    uint32_t figure0;
    uint32_t figure1;
    uint64_t counter3;
    uint64_t counter4;
    uint32_t figure2;
    uint32_t figure3;
    uint32_t figure4;
    uint32_t marker_id;
    uint32_t marker_magic;
    uint64_t marker_client_time_us;
    uint64_t marker_host_time_us;
    uint8_t marker_route;
    uint8_t marker_byte;
};

int tolm_control_encode_display_list(const TolmDisplayInfo* records, uint32_t count, uint8_t* out,
                                     uint64_t capacity, uint64_t* needed);
int tolm_control_decode_display_list(const TolmControlMessage* message, TolmDisplayList* list);

int tolm_control_encode_resolution_change(uint16_t type, uint8_t display, uint16_t width,
                                          uint16_t height, uint16_t refresh, uint8_t* out,
                                          uint64_t capacity, uint64_t* needed);
int tolm_control_encode_resolution_change_ex(uint16_t type, uint8_t display, uint8_t flags,
                                             uint16_t width, uint16_t height, uint16_t refresh,
                                             uint8_t* out, uint64_t capacity, uint64_t* needed);
int tolm_control_encode_resolution_change_with_transition(uint16_t type, uint8_t display,
                                                          uint8_t flags, uint16_t width,
                                                          uint16_t height, uint16_t refresh,
                                                          uint64_t transition_tag, uint8_t* out,
                                                          uint64_t capacity, uint64_t* needed);
int tolm_control_encode_stream_resolution_change(uint16_t type, uint8_t display, uint8_t flags,
                                                 uint16_t width, uint16_t height, uint16_t refresh,
                                                 uint64_t request_id, uint64_t transition_tag,
                                                 uint8_t* out, uint64_t capacity, uint64_t* needed);
int tolm_control_decode_resolution_change(const TolmControlMessage* message,
                                          TolmResolutionChangeView* view);
int tolm_control_decode_resolution_change_with_request(const TolmControlMessage* message,
                                                       TolmResolutionChangeView* view,
                                                       uint64_t* request_id);

int tolm_control_encode_request_idr_frame(uint64_t transition_tag, uint8_t* out, uint64_t capacity,
                                          uint64_t* needed);
int tolm_control_decode_request_idr_frame(const TolmControlMessage* message,
                                          uint64_t* transition_tag);
int tolm_control_encode_rfi_request(uint32_t first_frame, uint32_t last_frame, uint64_t time,
                                    uint8_t* out, uint64_t capacity, uint64_t* needed);
int tolm_control_decode_rfi_request(const TolmControlMessage* message, TolmRfiRequest* request);
int tolm_control_encode_ltr_frame_ack(uint32_t frame, uint8_t* out, uint64_t capacity,
                                      uint64_t* needed);
int tolm_control_encode_frame_fec_status(uint32_t frame_id, uint16_t highest_index,
                                         uint16_t contiguous, uint16_t holes,
                                         uint16_t fragment_count, uint16_t received, uint8_t status,
                                         uint8_t* out, uint64_t capacity, uint64_t* needed);

int tolm_control_encode_virtual_display_request(uint8_t action, uint8_t display, uint16_t width,
                                                uint16_t height, uint16_t refresh, uint8_t* out,
                                                uint64_t capacity, uint64_t* needed);
int tolm_control_encode_virtual_display_status(uint8_t action, uint8_t status, uint8_t display,
                                               uint16_t width, uint16_t height, uint16_t refresh,
                                               uint8_t* out, uint64_t capacity, uint64_t* needed);
int tolm_control_encode_virtual_display_status_ex(uint8_t action, uint8_t status, uint8_t detail,
                                                  uint8_t display, uint16_t width, uint16_t height,
                                                  uint16_t refresh, uint8_t* out, uint64_t capacity,
                                                  uint64_t* needed);
int tolm_control_encode_virtual_display_prompt(uint8_t kind, uint8_t display, uint16_t width,
                                               uint16_t height, uint16_t refresh, uint8_t* out,
                                               uint64_t capacity, uint64_t* needed);
int tolm_control_encode_virtual_display_prompt_ex(uint8_t kind, uint8_t detail, uint8_t display,
                                                  uint16_t width, uint16_t height, uint16_t refresh,
                                                  uint8_t* out, uint64_t capacity,
                                                  uint64_t* needed);
int tolm_control_decode_virtual_display(const TolmControlMessage* message,
                                        TolmVirtualDisplayView* view);

int tolm_control_encode_frame_presented(uint32_t frame_id, uint64_t time_us, uint32_t figure,
                                        uint8_t* out, uint64_t capacity, uint64_t* needed);
int tolm_control_encode_frame_presented_ex(uint32_t frame_id, uint64_t time_us, uint32_t figure,
                                           uint64_t queue_depth, uint16_t report_kind,
                                           uint64_t dropped, uint32_t interval, uint8_t* out,
                                           uint64_t capacity, uint64_t* needed);
int tolm_control_decode_frame_presented(const TolmControlMessage* message,
                                        TolmFramePresentedView* view);

int tolm_control_encode_input_event_marker(uint32_t marker_id, uint64_t client_time_us,
                                           uint32_t magic, uint8_t route, uint8_t marker,
                                           uint8_t* out, uint64_t capacity, uint64_t* needed);
int tolm_control_decode_input_event_marker(const TolmControlMessage* message,
                                           TolmInputEventMarker* marker);
int tolm_control_encode_video_frame_input_marker(uint32_t frame_id, uint64_t frame_time_us,
                                                 uint32_t marker_id, uint64_t client_time_us,
                                                 uint64_t host_time_us, uint32_t magic,
                                                 uint8_t route, uint8_t stage, uint8_t* out,
                                                 uint64_t capacity, uint64_t* needed);
int tolm_control_decode_video_frame_input_marker(const TolmControlMessage* message,
                                                 TolmVideoFrameInputMarker* marker);

int tolm_control_encode_video_frame_motion_hint(const TolmVideoFrameMotionHintView* view,
                                                uint8_t* out, uint64_t capacity, uint64_t* needed);
int tolm_control_decode_video_frame_motion_hint(const TolmControlMessage* message,
                                                TolmVideoFrameMotionHintView* view);

// The short form leaves the echoed marker fields 0.
int tolm_control_encode_transport_stats(const TolmTransportStats* stats, uint8_t* out,
                                        uint64_t capacity, uint64_t* needed);
int tolm_control_encode_transport_stats_ex(const TolmTransportStats* stats, uint8_t* out,
                                           uint64_t capacity, uint64_t* needed);
int tolm_control_decode_transport_stats(const TolmControlMessage* message,
                                        TolmTransportStats* stats);
