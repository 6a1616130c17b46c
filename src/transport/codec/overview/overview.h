// Monitor overview: topology and compose messages, the layout wire form, the per-frame
// video header, the tile layout computation with its scoring, validity rules, the hit
// test and the window-point mapping.
#pragma once

#include <cstdint>

#include "transport/codec/control/control_frame.h"

inline constexpr uint8_t TOLM_OVERVIEW_MAX_TILES = 4;
inline constexpr uint64_t TOLM_OVERVIEW_VIDEO_HEADER_SIZE = 24;

struct TolmOverviewRect {
    int32_t x;
    int32_t y;
    uint32_t width;
    uint32_t height;
};

struct TolmOverviewDisplay {
    uint64_t identity;
    uint32_t width;
    uint32_t height;
    int32_t source_x;
    int32_t source_y;
    uint32_t source_width;
    uint32_t source_height;
    int32_t desktop_x;
    int32_t desktop_y;
    uint32_t desktop_width;
    uint32_t desktop_height;
    uint8_t index;
    uint8_t first_state;
    uint8_t second_state;
    uint16_t rotation;      // topology only
    uint16_t refresh_rate;  // topology only
    uint8_t display_flag;   // topology only
};

struct TolmOverviewTopology {
    uint64_t id;
    uint8_t count;
    uint8_t flags;
    TolmOverviewDisplay displays[255];
};

struct TolmOverviewTile {
    TolmOverviewDisplay display;
    TolmOverviewRect cell;
    TolmOverviewRect label;
    TolmOverviewRect destination;
};

struct TolmOverviewLayout {
    uint64_t id_a;
    uint64_t id_b;
    uint32_t canvas_width;
    uint32_t canvas_height;
    uint8_t count;
    uint8_t columns;
    TolmOverviewTile tiles[TOLM_OVERVIEW_MAX_TILES];
};

struct TolmOverviewComposeRequest {
    uint64_t request_id;
    uint64_t stream;
    uint16_t fps;
    uint8_t mode;
    TolmOverviewLayout layout;
};

struct TolmOverviewComposeReply {
    uint64_t request_id;
    uint64_t stream_id;
    uint16_t fps;
    uint16_t granted;
    uint8_t status;
    TolmOverviewLayout layout;
};

struct TolmOverviewVideo {
    uint64_t first_id;
    uint64_t second_id;
    uint8_t slot;
    const uint8_t* data;
    uint64_t data_length;
};

struct TolmOverviewLayoutRequest {
    uint64_t id_a;
    uint64_t id_b;
    uint32_t canvas_width;
    uint32_t canvas_height;
    int32_t content_x;
    int32_t content_y;
    uint32_t content_width;
    uint32_t content_height;
    uint32_t gap;
    uint32_t label_height;
    uint32_t padding;
    uint8_t count;
    uint8_t preferred_columns;
    uint8_t forced_columns;
    uint8_t crop;
    uint8_t pan;
    uint32_t pan_x;
    uint32_t pan_y;
    TolmOverviewDisplay displays[TOLM_OVERVIEW_MAX_TILES];
};

struct TolmOverviewHit {
    uint64_t identity;
    uint64_t id_b;
    uint64_t id_a;
    uint8_t index;
    double source_x;
    double source_y;
    double desktop_x;
    double desktop_y;
};

int tolm_overview_encode_topology_request(uint8_t* out, uint64_t capacity, uint64_t* needed);
int tolm_overview_encode_topology_request_with_capabilities(uint8_t capabilities, uint8_t* out,
                                                            uint64_t capacity, uint64_t* needed);
int tolm_overview_is_topology_request(const TolmControlMessage* message);
uint8_t tolm_overview_topology_request_capabilities(const TolmControlMessage* message);

int tolm_overview_topology_valid(const TolmOverviewTopology* topology);
int tolm_overview_encode_topology(const TolmOverviewTopology* topology, uint8_t* out,
                                  uint64_t capacity, uint64_t* needed);
int tolm_overview_decode_topology(const TolmControlMessage* message,
                                  TolmOverviewTopology* topology);

int tolm_overview_compose_request_valid(const TolmOverviewComposeRequest* request);
int tolm_overview_encode_compose_request(const TolmOverviewComposeRequest* request, uint8_t* out,
                                         uint64_t capacity, uint64_t* needed);
int tolm_overview_decode_compose_request(const TolmControlMessage* message,
                                         TolmOverviewComposeRequest* request);
int tolm_overview_compose_reply_valid(const TolmOverviewComposeReply* reply);
int tolm_overview_encode_compose_reply(const TolmOverviewComposeReply* reply, uint8_t* out,
                                       uint64_t capacity, uint64_t* needed);
int tolm_overview_decode_compose_reply(const TolmControlMessage* message,
                                       TolmOverviewComposeReply* reply);

int tolm_overview_encode_video_header(uint64_t first_id, uint64_t second_id, uint8_t slot,
                                      uint8_t* out, uint64_t capacity);
int tolm_overview_decode_video(const uint8_t* bytes, uint64_t length, TolmOverviewVideo* video);

int tolm_overview_layout(const TolmOverviewLayoutRequest* request, TolmOverviewLayout* layout);
int tolm_overview_layout_valid(const TolmOverviewLayout* layout);
int tolm_overview_hit_test(const TolmOverviewLayout* layout, uint64_t expected_id_b,
                           uint64_t expected_id_a, TolmOverviewHit* hit, double x, double y);
int tolm_overview_map_window_point(const TolmOverviewLayout* layout, uint64_t expected_id_b,
                                   uint64_t expected_id_a, TolmOverviewHit* hit,
                                   double window_width, double window_height, double window_x,
                                   double window_y);
