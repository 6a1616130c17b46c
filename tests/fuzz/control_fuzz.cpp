// Control frames, the stream parser and every typed control payload decoder.
#include <cstring>

#include "fuzz_target.h"
#include "transport/codec/control/control_frame.h"
#include "transport/codec/control/cursor_messages.h"
#include "transport/codec/control/display_messages.h"
#include "transport/codec/control/feedback_messages.h"
#include "transport/codec/control/media_settings.h"
#include "transport/codec/control/session_messages.h"
#include "transport/codec/feature/product_feature.h"
#include "transport/codec/file/file_transfer.h"
#include "transport/codec/overview/overview.h"

namespace {

void decode_all(const TolmControlMessage& m) {
    TolmP2pEndpoint ep;
    tolm_control_decode_p2p_endpoint(&m, &ep);
    TolmRouteCandidateList routes;
    tolm_control_decode_route_candidates(&m, &routes);
    uint8_t u8a, u8b;
    uint16_t u16a, u16b;
    uint32_t u32a;
    uint64_t u64a;
    tolm_control_decode_session_action(&m, &u8a);
    tolm_control_decode_session_access_state(&m, &u8a);
    tolm_control_decode_host_handoff(&m, &u8a, &u16a);
    tolm_control_decode_video_subscription(&m, &u32a, &u8b);
    TolmEncoderFallback fallback;
    tolm_control_decode_encoder_fallback(&m, &fallback);
    TolmCursorPositionView position;
    tolm_control_decode_cursor_position(&m, &position);
    TolmCursorShapeView shape;
    if (tolm_control_decode_cursor_shape(&m, &shape) == 0) {
        static uint8_t pixels[4096];
        uint64_t written;
        tolm_cursor_shape_rle_decompress(shape.data, shape.data_length, pixels, sizeof pixels,
                                         &written);
    }
    TolmCursorShapeChunkView chunk;
    tolm_control_decode_cursor_shape_chunk(&m, &chunk);
    TolmCursorCacheView cache;
    tolm_control_decode_cursor_cache(&m, &cache);
    TolmDisplayList displays;
    tolm_control_decode_display_list(&m, &displays);
    TolmResolutionChangeView resolution;
    tolm_control_decode_resolution_change_with_request(&m, &resolution, &u64a);
    tolm_control_decode_request_idr_frame(&m, &u64a);
    TolmRfiRequest rfi;
    tolm_control_decode_rfi_request(&m, &rfi);
    TolmVirtualDisplayView virtual_display;
    tolm_control_decode_virtual_display(&m, &virtual_display);
    TolmFramePresentedView presented;
    tolm_control_decode_frame_presented(&m, &presented);
    TolmInputEventMarker marker;
    tolm_control_decode_input_event_marker(&m, &marker);
    TolmVideoFrameInputMarker frame_marker;
    tolm_control_decode_video_frame_input_marker(&m, &frame_marker);
    TolmVideoFrameMotionHintView hint;
    tolm_control_decode_video_frame_motion_hint(&m, &hint);
    TolmTransportStats stats;
    tolm_control_decode_transport_stats(&m, &stats);
    TolmMediaSettingsView media;
    tolm_control_decode_media_settings(&m, &media);
    TolmMediaColorView color;
    tolm_control_decode_media_color(&m, &color);
    tolm_control_decode_bitrate_limit_request(&m, &u16a);
    tolm_control_decode_bitrate_limit_capability(&m, &u8a);
    tolm_control_decode_bitrate_limit_ack(&m, &u16b, &u32a);
    TolmClipboardText text;
    tolm_control_decode_clipboard_text(&m, &text);
    TolmClipboardTextChunk text_chunk;
    tolm_control_decode_clipboard_text_chunk(&m, &text_chunk);
    TolmChatMessage chat;
    tolm_control_decode_chat_message(&m, &chat);
    TolmToolbarCommand toolbar;
    tolm_control_decode_toolbar_command(&m, &toolbar);
    tolm_control_decode_gamepad_rumble(&m, &u8a, &u16a, &u16b);
    tolm_control_decode_gamepad_led(&m, &u8a, &u8b, nullptr, nullptr);
    const uint8_t* effect;
    tolm_control_decode_gamepad_adaptive_trigger(&m, &u8a, &u8b, nullptr, &effect, &u64a);
    tolm_control_decode_gamepad_motion_event(&m, &u8a, &u8b, &u16a);
    TolmFileTransferFrame file;
    tolm_file_transfer_decode(&m, &file);
    TolmProductFeatureView feature;
    tolm_product_feature_decode(&m, &feature);
    static TolmOverviewTopology topology;
    tolm_overview_decode_topology(&m, &topology);
    TolmOverviewComposeRequest request;
    tolm_overview_decode_compose_request(&m, &request);
    TolmOverviewComposeReply reply;
    tolm_overview_decode_compose_reply(&m, &reply);
    tolm_overview_is_topology_request(&m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TolmControlMessage m;
    if (tolm_control_decode(data, size, &m) == 0) decode_all(m);
    if (tolm_control_decode_datagram(data, size, &m) == 0) decode_all(m);
    TolmOverviewVideo video;
    tolm_overview_decode_video(data, size, &video);
    TolmControlStreamParser parser;
    tolm_control_stream_parser_init(&parser);
    // Feed in two pieces so frames straddle appends.
    const size_t half = size / 2;
    uint8_t out[4096];
    uint64_t frame_size;
    for (size_t start : {size_t(0), half}) {
        const size_t end = start == 0 ? half : size;
        if (tolm_control_stream_parser_append(&parser, data + start, end - start) != 0) break;
        while (tolm_control_stream_parser_next(&parser, out, sizeof out, &frame_size, &m) == 0) {
            decode_all(m);
        }
    }
    tolm_control_stream_parser_cleanup(&parser);
    return 0;
}

std::vector<std::vector<uint8_t>> fuzz_seed_frames() {
    std::vector<std::vector<uint8_t>> seeds;
    const auto add = [&](auto&& encode) {
        std::vector<uint8_t> out(4096);
        uint64_t needed = 0;
        if (encode(out.data(), out.size(), &needed) == 0) {
            out.resize(needed);
            seeds.push_back(out);
        }
    };
    const uint8_t text[] = "seed text";
    TolmRouteCandidateView candidate{};
    candidate.address = 0x0100007F;
    candidate.port = 5000;
    candidate.kind = 1;
    candidate.usable = 1;
    add([&](uint8_t* o, uint64_t c, uint64_t* n) {
        return tolm_control_encode_route_candidates(0x553C, 1, &candidate, 1, o, c, n);
    });
    add([&](uint8_t* o, uint64_t c, uint64_t* n) {
        return tolm_control_encode_cursor_shape(0, 0x10, 2, 2, 0, 0, text, 9, o, c, n);
    });
    add([&](uint8_t* o, uint64_t c, uint64_t* n) {
        return tolm_control_encode_stream_resolution_change(0x5533, 0, 0x10, 1920, 1080, 60, 7, 0,
                                                            o, c, n);
    });
    add([&](uint8_t* o, uint64_t c, uint64_t* n) {
        return tolm_control_encode_media_settings_ex7(0xC3, 2, 1, 1, 0, 80, 60, 20000, 5, 3, 7, 16,
                                                      2, 1, 3, 100, 20, 22, o, c, n);
    });
    add([&](uint8_t* o, uint64_t c, uint64_t* n) {
        return tolm_control_encode_clipboard_text_chunk(0x550E, 100, 0, text, 9, o, c, n);
    });
    add([&](uint8_t* o, uint64_t c, uint64_t* n) {
        return tolm_product_feature_encode(0x5565, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, text, 9, o, c,
                                           n);
    });
    add([&](uint8_t* o, uint64_t c, uint64_t* n) {
        return tolm_overview_encode_topology_request(o, c, n);
    });
    add([&](uint8_t* o, uint64_t c, uint64_t* n) {
        return tolm_control_encode_datagram(0x5508, 0, text, 9, o, c, n);
    });
    return seeds;
}
