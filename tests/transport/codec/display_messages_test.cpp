#include "transport/codec/control/display_messages.h"

#include <gtest/gtest.h>

#include <cstring>

#include "test_util.h"

using namespace tolm::codec::test;

#define ENC(call) encode_with([&](uint8_t* o, uint64_t c, uint64_t* n) { return call; })

namespace {
constexpr uint16_t kCs = 0x5533;
constexpr uint16_t kSs = 0x5534;
}  // namespace

TEST(DisplayMessages, GoldenFrames) {
    TolmDisplayInfo info{};
    info.index = 1;
    info.flags = 0x14;
    info.width_be = htobe16(1920);
    info.height_be = htobe16(1080);
    info.refresh_be = htobe16(60);
    std::strcpy(info.name, "Display");
    TolmTransportStats stats{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    struct Case {
        const char* what;
        Bytes frame;
        const char* hex;
    } cases[] = {
        {"display list", ENC(tolm_control_encode_display_list(&info, 1, o, c, n)),
         "55 32 00 00 00 00 00 2c 01 00 00 00 01 14 07 80 04 38 00 3c 44 69 73 70 6c 61 79 00 00 "
         "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {"resolution", ENC(tolm_control_encode_resolution_change(kCs, 2, 2560, 1440, 144, o, c, n)),
         "55 33 00 00 00 00 00 08 02 00 0a 00 05 a0 00 90"},
        {"resolution tag",
         ENC(tolm_control_encode_resolution_change_with_transition(kSs, 0, 0x02, 800, 600, 60, 9, o,
                                                                   c, n)),
         "55 34 00 00 00 00 00 10 00 02 03 20 02 58 00 3c 00 00 00 00 00 00 00 09"},
        {"stream resolution",
         ENC(tolm_control_encode_stream_resolution_change(kCs, 0, 0x10, 1920, 1080, 60, 77, 0, o, c,
                                                          n)),
         "55 33 00 00 00 00 00 18 00 10 07 80 04 38 00 3c 00 00 00 00 00 00 00 00 00 00 00 00 00 "
         "00 00 4d"},
        {"idr", ENC(tolm_control_encode_request_idr_frame(0, o, c, n)), "00 06 00 00 00 00 00 00"},
        {"idr tag", ENC(tolm_control_encode_request_idr_frame(5, o, c, n)),
         "00 06 00 00 00 00 00 08 00 00 00 00 00 00 00 05"},
        {"rfi", ENC(tolm_control_encode_rfi_request(1, 2, 0x0000000300000004ull, o, c, n)),
         "03 01 00 00 00 00 00 18 01 00 00 00 04 00 00 00 02 00 00 00 03 00 00 00 00 00 00 00 00 "
         "00 00 00"},
        {"ltr", ENC(tolm_control_encode_ltr_frame_ack(0x0102, o, c, n)),
         "03 50 00 00 00 00 00 08 02 01 00 00 00 00 00 00"},
        {"fec status", ENC(tolm_control_encode_frame_fec_status(9, 5, 3, 3, 8, 3, 7, o, c, n)),
         "55 02 00 00 00 00 00 15 00 00 00 09 00 05 00 03 00 03 00 08 00 00 00 03 00 00 07 00 01"},
        {"vd request",
         ENC(tolm_control_encode_virtual_display_request(1, 3, 1280, 720, 60, o, c, n)),
         "55 3e 00 00 00 00 00 0a 01 00 03 00 05 00 02 d0 00 3c"},
        {"vd status",
         ENC(tolm_control_encode_virtual_display_status_ex(2, 2, 1, 3, 0, 0, 0, o, c, n)),
         "55 3f 00 00 00 00 00 0a 02 02 03 01 00 00 00 00 00 00"},
        {"vd prompt", ENC(tolm_control_encode_virtual_display_prompt_ex(5, 2, 1, 0, 0, 0, o, c, n)),
         "55 40 00 00 00 00 00 0a 01 05 01 02 00 00 00 00 00 00"},
        {"presented", ENC(tolm_control_encode_frame_presented(7, 1000, 3, o, c, n)),
         "55 35 00 00 00 00 00 10 00 00 00 07 00 00 00 00 00 00 03 e8 00 00 00 03"},
        {"presented ex",
         ENC(tolm_control_encode_frame_presented_ex(7, 1000, 0, 70000, 2, 1ull << 40, 16, o, c, n)),
         "55 35 00 00 00 00 00 1c 00 00 00 07 00 00 00 00 00 00 03 e8 00 00 00 00 ff ff 00 02 ff "
         "ff ff ff 00 00 00 10"},
        {"marker", ENC(tolm_control_encode_input_event_marker(1, 2, 5, 1, 9, o, c, n)),
         "55 56 00 00 00 00 00 14 00 00 00 01 00 00 00 00 00 00 00 02 00 00 00 05 01 09 00 00"},
        {"frame marker",
         ENC(tolm_control_encode_video_frame_input_marker(1, 2, 3, 4, 5, 6, 1, 'C', o, c, n)),
         "55 57 00 00 00 00 00 28 00 00 00 01 00 00 00 00 00 00 00 02 00 00 00 03 00 00 00 00 00 "
         "00 00 04 00 00 00 00 00 00 00 05 00 00 00 06 01 43 00 00"},
        {"stats short", ENC(tolm_control_encode_transport_stats(&stats, o, c, n)),
         "55 3b 00 00 00 00 00 58 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 02 00 00 00 00 00 "
         "00 00 03 00 00 00 04 00 00 00 05 00 00 00 00 00 00 00 06 00 00 00 00 00 00 00 07 00 00 "
         "00 08 00 00 00 09 00 00 00 0a 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
         "00 00 00 00 00 00 00 00 00"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_hex(c.frame), c.hex) << c.what;
}

TEST(DisplayMessages, ResolutionFlagRules) {
    struct Case {
        const char* what;
        uint16_t type;
        uint8_t flags;
        uint16_t w, h;
        bool valid;
    } cases[] = {
        {"client stream resize", kCs, 0x10, 1920, 1080, true},
        {"client stream native with size", kCs, 0x18, 1920, 1080, false},
        {"client stream native", kCs, 0x18, 0, 0, true},
        {"client stream failed", kCs, 0x14, 1, 1, false},
        {"host tag and failure, no size", kSs, 0x06, 0, 1080, true},
        {"host tag, no size", kSs, 0x02, 0, 1080, false},
        {"client flag in host message", kSs, 0x80, 1, 1, false},
        {"client flag with tag", kCs, 0x82, 1, 1, false},
        {"host code from client", kCs, 0x20, 1, 1, false},
        {"host code failed 0x40", kSs, 0x44, 1, 1, false},
        {"host code failed 0x20", kSs, 0x24, 0, 0, true},
        {"host code without size", kSs, 0x60, 0, 1, false},
        {"native with refresh-only", kCs, 0x09, 0, 0, false},
        {"client native", kCs, 0x08, 0, 0, true},
        {"host native no size, failed", kSs, 0x0C, 0, 0, true},
        {"host native no size", kSs, 0x08, 0, 0, false},
        {"refresh only", kCs, 0x03, 0, 0, true},
    };
    for (const auto& row : cases) {
        const bool stream = (row.flags & 0x10) != 0;
        Bytes frame = stream ? ENC(tolm_control_encode_stream_resolution_change(
                                   row.type, 0, row.flags, row.w, row.h, 60,
                                   row.type == kCs ? 1 : 0, 0, o, c, n))
                             : ENC(tolm_control_encode_resolution_change_ex(
                                   row.type, 0, row.flags, row.w, row.h, 60, o, c, n));
        EXPECT_EQ(!frame.empty(), row.valid) << row.what;
        if (frame.empty()) continue;
        TolmControlMessage m = message_of(frame);
        TolmResolutionChangeView v;
        EXPECT_EQ(tolm_control_decode_resolution_change(&m, &v), 0) << row.what;
        EXPECT_EQ(v.flags, row.flags);
    }
}

TEST(DisplayMessages, ResolutionDecodeLengths) {
    Payloads msg;
    TolmResolutionChangeView v;
    uint64_t request = 0;
    TolmControlMessage ss12 = msg(kSs, "00 00 07 80 04 38 00 3c 00 00 00 00");
    EXPECT_EQ(tolm_control_decode_resolution_change(&ss12, &v), -3);
    TolmControlMessage ss8 = msg(kSs, "00 00 07 80 04 38 00 3c");
    ASSERT_EQ(tolm_control_decode_resolution_change(&ss8, &v), 0);
    EXPECT_EQ(v.transition_tag, 0u);
    TolmControlMessage ss16 = msg(kSs, "00 00 07 80 04 38 00 3c 00 00 00 00 00 00 00 07");
    ASSERT_EQ(tolm_control_decode_resolution_change(&ss16, &v), 0);
    EXPECT_EQ(v.transition_tag, 7u);
    TolmControlMessage cs_no_id = msg(kCs,
                                      "00 10 07 80 04 38 00 3c 00 00 00 00 00 00 00 00 00 00 00 "
                                      "00 00 00 00 00");
    EXPECT_EQ(tolm_control_decode_resolution_change(&cs_no_id, &v), -1);
    TolmControlMessage cs_id = msg(kCs,
                                   "00 10 07 80 04 38 00 3c 00 00 00 00 00 00 00 00 00 00 00 00 "
                                   "00 00 00 2a");
    ASSERT_EQ(tolm_control_decode_resolution_change_with_request(&cs_id, &v, &request), 0);
    EXPECT_EQ(request, 42u);
    TolmControlMessage cs_stream8 = msg(kCs, "00 10 07 80 04 38 00 3c");
    EXPECT_EQ(tolm_control_decode_resolution_change(&cs_stream8, &v), 0);

    uint64_t tag = 1;
    TolmControlMessage idr4 = msg(0x0006, "00 00 00 01");
    EXPECT_EQ(tolm_control_decode_request_idr_frame(&idr4, &tag), -3);
    TolmControlMessage idr0 = msg(0x0006, "");
    ASSERT_EQ(tolm_control_decode_request_idr_frame(&idr0, &tag), 0);
    EXPECT_EQ(tag, 0u);

    TolmDisplayList list;
    Bytes sixty(64, 0);
    sixty[0] = 2;
    TolmControlMessage dl = message_with(0x5532, sixty);
    EXPECT_EQ(tolm_control_decode_display_list(&dl, &list), -3);
}

TEST(DisplayMessages, VirtualDisplaysAndMarkers) {
    TolmVirtualDisplayView v;
    Bytes p = ENC(tolm_control_encode_virtual_display_prompt_ex(5, 1, 2, 10, 20, 30, o, c, n));
    TolmControlMessage m = message_of(p);
    ASSERT_EQ(tolm_control_decode_virtual_display(&m, &v), 0);
    EXPECT_EQ(v.detail, 1);
    EXPECT_EQ(v.refresh, 30);
    uint8_t out[64];
    uint64_t needed;
    EXPECT_EQ(tolm_control_encode_virtual_display_prompt_ex(4, 1, 0, 0, 0, 0, out, 64, &needed),
              -1);
    EXPECT_EQ(tolm_control_encode_virtual_display_status_ex(1, 1, 1, 0, 0, 0, 0, out, 64, &needed),
              -1);
    EXPECT_EQ(tolm_control_encode_virtual_display_request(3, 0, 0, 0, 0, out, 64, &needed), -1);
    Payloads msg;
    TolmControlMessage status3 = msg(0x553F, "01 03 00 00 00 00 00 00 00 00");
    EXPECT_EQ(tolm_control_decode_virtual_display(&status3, &v), -1);
    TolmControlMessage status1 = msg(0x553F, "01 01 00 09 00 00 00 00 00 00");
    ASSERT_EQ(tolm_control_decode_virtual_display(&status1, &v), 0);
    EXPECT_EQ(v.detail, 0);

    Bytes marker =
        ENC(tolm_control_encode_video_frame_input_marker(1, 2, 3, 4, 5, 6, 1, 'C', o, c, n));
    TolmControlMessage mm = message_of(marker);
    TolmVideoFrameInputMarker fm;
    ASSERT_EQ(tolm_control_decode_video_frame_input_marker(&mm, &fm), 0);
    EXPECT_EQ(fm.host_time_us, 5u);
    EXPECT_EQ(fm.stage, 'C');
    Bytes presented = ENC(tolm_control_encode_frame_presented_ex(7, 8, 9, 10, 3, 11, 12, o, c, n));
    TolmControlMessage pm = message_of(presented);
    TolmFramePresentedView pv;
    ASSERT_EQ(tolm_control_decode_frame_presented(&pm, &pv), 0);
    EXPECT_EQ(pv.report_kind, 3);
    EXPECT_EQ(pv.interval, 12u);
    pm.length = 20;
    EXPECT_EQ(tolm_control_decode_frame_presented(&pm, &pv), -1);
}

TEST(DisplayMessages, MotionHintsAndStats) {
    TolmVideoFrameMotionHintView hint{};
    hint.frame_id = 3;
    hint.width = 100;
    hint.height = 50;
    hint.move_count = 1;
    uint16_t move[6] = {10, 10, 20, 20, 80, 30};
    std::memcpy(hint.moves[0], move, sizeof move);
    hint.rect_count = 1;
    uint16_t rect[4] = {0, 0, 100, 50};
    std::memcpy(hint.rects[0], rect, sizeof rect);
    Bytes frame = ENC(tolm_control_encode_video_frame_motion_hint(&hint, o, c, n));
    ASSERT_EQ(frame.size(), 8u + 20 + 12 + 8);
    TolmControlMessage m = message_of(frame);
    TolmVideoFrameMotionHintView back;
    ASSERT_EQ(tolm_control_decode_video_frame_motion_hint(&m, &back), 0);
    EXPECT_EQ(back.moves[0][4], 80);
    EXPECT_EQ(back.rects[0][2], 100);
    hint.moves[0][4] = 91;  // destination + width 10 > 100
    uint8_t out[128];
    uint64_t needed;
    EXPECT_EQ(tolm_control_encode_video_frame_motion_hint(&hint, out, 128, &needed), -1);
    hint.moves[0][4] = 80;
    hint.move_count = 9;
    EXPECT_EQ(tolm_control_encode_video_frame_motion_hint(&hint, out, 128, &needed), -1);

    TolmTransportStats stats{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    Bytes full = ENC(tolm_control_encode_transport_stats_ex(&stats, o, c, n));
    TolmControlMessage sm = message_of(full);
    TolmTransportStats out_stats;
    ASSERT_EQ(tolm_control_decode_transport_stats(&sm, &out_stats), 0);
    EXPECT_EQ(out_stats.marker_host_time_us, 14u);
    EXPECT_EQ(out_stats.marker_byte, 16);
    sm.length = 40;
    ASSERT_EQ(tolm_control_decode_transport_stats(&sm, &out_stats), 0);
    EXPECT_EQ(out_stats.figure1, 5u);
    EXPECT_EQ(out_stats.counter3, 0u);
    sm.length = 31;
    EXPECT_EQ(tolm_control_decode_transport_stats(&sm, &out_stats), -1);
}

TEST(DisplayMessagesMutation, DecodersStayInBounds) {
    TolmVideoFrameMotionHintView hint{};
    hint.width = 100;
    hint.height = 50;
    hint.move_count = 2;
    hint.rect_count = 2;
    for (int i = 0; i < 2; ++i) {
        uint16_t move[6] = {1, 1, 5, 5, 0, 0};
        std::memcpy(hint.moves[i], move, sizeof move);
        uint16_t rect[4] = {0, 0, 3, 3};
        std::memcpy(hint.rects[i], rect, sizeof rect);
    }
    TolmDisplayInfo infos[2] = {};
    TolmTransportStats stats{};
    std::vector<Bytes> frames = {
        ENC(tolm_control_encode_video_frame_motion_hint(&hint, o, c, n)),
        ENC(tolm_control_encode_display_list(infos, 2, o, c, n)),
        ENC(tolm_control_encode_stream_resolution_change(kSs, 0, 0x10, 1, 1, 60, 1, 2, o, c, n)),
        ENC(tolm_control_encode_resolution_change_with_transition(kCs, 0, 0x02, 1, 1, 60, 9, o, c,
                                                                  n)),
        ENC(tolm_control_encode_transport_stats_ex(&stats, o, c, n)),
        ENC(tolm_control_encode_virtual_display_prompt(1, 0, 1, 1, 1, o, c, n)),
        ENC(tolm_control_encode_rfi_request(1, 2, 3, o, c, n)),
    };
    mutate_payloads(frames, 800, 51, [](const TolmControlMessage& m) {
        TolmVideoFrameMotionHintView hint;
        tolm_control_decode_video_frame_motion_hint(&m, &hint);
        TolmDisplayList list;
        if (tolm_control_decode_display_list(&m, &list) == 0) {
            ASSERT_LE(list.records + 40 * list.count, m.payload + m.length);
        }
        TolmResolutionChangeView v;
        uint64_t id;
        tolm_control_decode_resolution_change_with_request(&m, &v, &id);
        TolmTransportStats s;
        tolm_control_decode_transport_stats(&m, &s);
        TolmVirtualDisplayView vd;
        tolm_control_decode_virtual_display(&m, &vd);
        TolmRfiRequest rfi;
        tolm_control_decode_rfi_request(&m, &rfi);
        uint64_t tag;
        tolm_control_decode_request_idr_frame(&m, &tag);
        TolmFramePresentedView fp;
        tolm_control_decode_frame_presented(&m, &fp);
    });
}
