#include "transport/codec/overview/overview.h"

#include <gtest/gtest.h>

#include <memory>

#include "test_util.h"

using namespace tolm::codec::test;

#define ENC(call) encode_with([&](uint8_t* o, uint64_t c, uint64_t* n) { return call; })

namespace {

TolmOverviewDisplay display(uint64_t id, uint8_t index, uint32_t w = 1920, uint32_t h = 1080) {
    TolmOverviewDisplay d{};
    d.identity = id;
    d.width = d.source_width = d.desktop_width = w;
    d.height = d.source_height = d.desktop_height = h;
    d.desktop_x = int32_t(1920 * index);
    d.index = index;
    return d;
}

TolmOverviewLayoutRequest request(uint8_t count, uint32_t width, uint32_t height) {
    TolmOverviewLayoutRequest r{};
    r.id_a = 1;
    r.id_b = 2;
    r.canvas_width = r.content_width = width;
    r.canvas_height = r.content_height = height;
    r.count = count;
    for (uint8_t i = 0; i < count; ++i) r.displays[i] = display(100 + i, i);
    return r;
}

TolmOverviewLayout laid_out(const TolmOverviewLayoutRequest& r) {
    TolmOverviewLayout l;
    EXPECT_EQ(tolm_overview_layout(&r, &l), 1);
    return l;
}

}  // namespace

TEST(Overview, LayoutScoresAndColumns) {
    auto r = request(3, 3840, 1080);
    r.preferred_columns = 2;
    TolmOverviewLayout l = laid_out(r);
    EXPECT_EQ(l.columns, 3);
    EXPECT_EQ(l.tiles[0].destination.width, 1280u);
    EXPECT_EQ(l.tiles[0].destination.height, 720u);
    EXPECT_EQ(l.tiles[2].cell.x, 2560);
    EXPECT_EQ(tolm_overview_layout_valid(&l), 1);

    r.forced_columns = 1;
    l = laid_out(r);
    EXPECT_EQ(l.columns, 1);
    EXPECT_EQ(l.tiles[1].destination.width, 640u);

    auto four = request(4, 1920, 1080);
    l = laid_out(four);
    EXPECT_EQ(l.columns, 2);

    // A short second row is centred: three displays in two columns.
    auto three = request(3, 1920, 1080);
    three.forced_columns = 2;
    l = laid_out(three);
    EXPECT_EQ(l.tiles[2].cell.x, 480);
    EXPECT_EQ(l.tiles[2].cell.y, 540);

    // Padding and labels shrink the picture box; the destination avoids the label.
    auto labelled = request(2, 1920, 1080);
    labelled.gap = 8;
    labelled.padding = 4;
    labelled.label_height = 20;
    l = laid_out(labelled);
    EXPECT_EQ(tolm_overview_layout_valid(&l), 1);
    EXPECT_GE(l.tiles[0].destination.y, l.tiles[0].label.y + 20);

    auto bad = request(2, 1920, 1080);
    bad.displays[1].index = 0;
    EXPECT_EQ(tolm_overview_layout(&bad, &l), 0);
    bad = request(2, 1920, 1080);
    bad.crop = 1;
    EXPECT_EQ(tolm_overview_layout(&bad, &l), 0);
    bad = request(1, 4, 4);
    bad.padding = 2;
    EXPECT_EQ(tolm_overview_layout(&bad, &l), 0) << "padding eats the cell";
}

TEST(Overview, CropAndPan) {
    auto r = request(1, 800, 600);
    r.crop = 1;
    TolmOverviewLayout l = laid_out(r);
    EXPECT_EQ(l.tiles[0].display.source_width, 800u);
    EXPECT_EQ(l.tiles[0].display.source_x, 560);
    r.pan = 1;
    r.pan_x = 5000;
    r.pan_y = 10;
    l = laid_out(r);
    EXPECT_EQ(l.tiles[0].display.source_x, 1120);
    EXPECT_EQ(l.tiles[0].display.source_y, 10);
}

TEST(Overview, LayoutValidity) {
    auto r = request(2, 1920, 1080);
    r.forced_columns = 2;
    TolmOverviewLayout l = laid_out(r);
    ASSERT_EQ(l.columns, 2);
    ASSERT_EQ(tolm_overview_layout_valid(&l), 1) << "touching cells are valid";
    l.tiles[1].cell.x -= 1;
    l.tiles[1].cell.width += 1;
    EXPECT_EQ(tolm_overview_layout_valid(&l), 0) << "one pixel of overlap";
    l = laid_out(r);
    l.tiles[0].label = {0, 0, 0, 0};
    EXPECT_EQ(tolm_overview_layout_valid(&l), 0);
    l = laid_out(r);
    l.tiles[0].destination.x = -1;
    EXPECT_EQ(tolm_overview_layout_valid(&l), 0);
}

TEST(Overview, MessagesRoundTrip) {
    EXPECT_EQ(to_hex(ENC(tolm_overview_encode_topology_request_with_capabilities(2, o, c, n))),
              "55 6a 00 00 00 00 00 04 01 02 00 00");
    uint64_t needed = 9;
    uint8_t out[8];
    EXPECT_EQ(tolm_overview_encode_topology_request_with_capabilities(1, out, 8, &needed), -1);
    EXPECT_EQ(needed, 0u);
    Bytes req = ENC(tolm_overview_encode_topology_request_with_capabilities(2, o, c, n));
    TolmControlMessage rm = message_of(req);
    EXPECT_EQ(tolm_overview_topology_request_capabilities(&rm), 2);
    rm.aux = 1;
    EXPECT_EQ(tolm_overview_is_topology_request(&rm), 0);

    auto topology = std::make_unique<TolmOverviewTopology>();
    *topology = {};
    topology->id = 77;
    topology->count = 2;
    topology->flags = 1;
    topology->displays[0] = display(5, 0);
    topology->displays[0].refresh_rate = 60;
    topology->displays[0].rotation = 90;
    topology->displays[0].display_flag = 1;
    topology->displays[1] = display(6, 1, 1280, 720);
    topology->displays[1].second_state = 1;
    Bytes frame = ENC(tolm_overview_encode_topology(topology.get(), o, c, n));
    ASSERT_EQ(frame.size(), 8u + 16 + 80);
    EXPECT_EQ(to_hex(frame.data(), 8 + 16 + 40),
              "55 6b 00 00 00 00 00 60 4f 56 54 50 01 02 01 00 00 00 00 00 00 00 00 4d 00 00 00 00 "
              "00 00 00 05 00 01 00 00 00 00 07 80 00 00 04 38 00 00 00 00 00 00 00 00 00 00 07 80 "
              "00 00 04 38 00 5a 00 3c");
    auto decoded = std::make_unique<TolmOverviewTopology>();
    TolmControlMessage tm = message_of(frame);
    ASSERT_EQ(tolm_overview_decode_topology(&tm, decoded.get()), 0);
    EXPECT_EQ(decoded->displays[1].second_state, 1);
    EXPECT_EQ(decoded->displays[0].rotation, 90);
    topology->displays[0].rotation = 45;
    EXPECT_TRUE(ENC(tolm_overview_encode_topology(topology.get(), o, c, n)).empty());
    topology->displays[0].rotation = 0;
    topology->displays[0].refresh_rate = 1001;
    EXPECT_TRUE(ENC(tolm_overview_encode_topology(topology.get(), o, c, n)).empty());

    TolmOverviewComposeRequest compose{};
    compose.request_id = 3;
    compose.mode = 1;
    compose.fps = 30;
    compose.layout = laid_out(request(2, 1920, 1080));
    Bytes cframe = ENC(tolm_overview_encode_compose_request(&compose, o, c, n));
    ASSERT_EQ(cframe.size(), 8u + 32 + 32 + 2 * 104);
    TolmControlMessage cm = message_of(cframe);
    TolmOverviewComposeRequest back;
    ASSERT_EQ(tolm_overview_decode_compose_request(&cm, &back), 0);
    EXPECT_EQ(back.layout.tiles[1].destination.x, compose.layout.tiles[1].destination.x);
    EXPECT_EQ(back.fps, 30);
    compose.layout = laid_out(request(2, 1921, 1080));
    EXPECT_EQ(tolm_overview_compose_request_valid(&compose), 0) << "odd canvas width";

    TolmOverviewComposeReply reply{};
    reply.request_id = 3;
    reply.status = 0;
    reply.granted = 1;
    EXPECT_EQ(tolm_overview_compose_reply_valid(&reply), 1);
    reply.status = 2;
    EXPECT_EQ(tolm_overview_compose_reply_valid(&reply), 0);
    reply.granted = 0;
    Bytes rframe = ENC(tolm_overview_encode_compose_reply(&reply, o, c, n));
    EXPECT_EQ(to_hex(rframe),
              "55 6d 00 00 00 00 00 20 4f 56 43 53 01 02 00 00 00 00 00 00 00 00 00 03 00 00 00 "
              "00 00 00 00 00 00 00 00 00 00 00 00 00");
    TolmControlMessage rpm = message_of(rframe);
    TolmOverviewComposeReply rback;
    ASSERT_EQ(tolm_overview_decode_compose_reply(&rpm, &rback), 0);
    EXPECT_EQ(rback.status, 2);
}

TEST(Overview, VideoHeader) {
    uint8_t buffer[30] = {};
    ASSERT_EQ(tolm_overview_encode_video_header(1, 2, 15, buffer, sizeof buffer), 0);
    EXPECT_EQ(to_hex(buffer, 24),
              "4f 56 56 46 01 0f 00 18 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 02");
    TolmOverviewVideo video;
    ASSERT_EQ(tolm_overview_decode_video(buffer, sizeof buffer, &video), 0);
    EXPECT_EQ(video.data_length, 6u);
    EXPECT_EQ(tolm_overview_decode_video(buffer, 24, &video), -1);
    EXPECT_EQ(tolm_overview_encode_video_header(1, 2, 16, buffer, sizeof buffer), -1);
    EXPECT_EQ(tolm_overview_encode_video_header(0, 2, 1, buffer, sizeof buffer), -1);
}

TEST(Overview, HitTestAndWindowMapping) {
    auto r = request(2, 3840, 2160);
    r.forced_columns = 2;
    TolmOverviewLayout l = laid_out(r);
    TolmOverviewHit hit;
    const TolmOverviewRect dest = l.tiles[1].destination;
    EXPECT_EQ(tolm_overview_hit_test(&l, 2, 1, &hit, dest.x + 1, dest.y + 1), 0)
        << "state flags not set";
    for (auto& t : l.tiles) t.display.first_state = t.display.second_state = 1;
    ASSERT_EQ(tolm_overview_hit_test(&l, 2, 1, &hit, dest.x, dest.y), 1);
    EXPECT_EQ(hit.identity, 101u);
    EXPECT_DOUBLE_EQ(hit.source_x, 0.0);
    EXPECT_DOUBLE_EQ(hit.desktop_x, 1920.0);
    ASSERT_EQ(
        tolm_overview_hit_test(&l, 2, 1, &hit, dest.x + dest.width - 1, dest.y + dest.height - 1),
        1);
    EXPECT_DOUBLE_EQ(hit.source_x, 1919.0);
    EXPECT_DOUBLE_EQ(hit.desktop_y, 1079.0);
    EXPECT_EQ(tolm_overview_hit_test(&l, 2, 1, &hit, dest.x + dest.width, dest.y), 0);
    EXPECT_EQ(tolm_overview_hit_test(&l, 9, 1, &hit, dest.x, dest.y), 0);
    EXPECT_EQ(tolm_overview_hit_test(&l, 2, 1, &hit, NAN, dest.y), 0);

    // 1280 x 720 window over a 3840 x 2160 canvas.
    l.tiles[0].display.first_state = 1;
    ASSERT_EQ(tolm_overview_map_window_point(&l, 2, 1, &hit, 1280, 720, 1279, 360), 1);
    EXPECT_EQ(hit.identity, 101u);
    EXPECT_DOUBLE_EQ(hit.source_x, 1917.0);  // canvas x 3837
    ASSERT_EQ(tolm_overview_map_window_point(&l, 2, 1, &hit, 1280, 720, 0, 180), 1);
    EXPECT_EQ(hit.identity, 100u);
    EXPECT_DOUBLE_EQ(hit.source_x, 0.0);
    EXPECT_EQ(tolm_overview_map_window_point(&l, 2, 1, &hit, 0, 720, 1, 1), 0);
}

TEST(OverviewMutation, DecodersStayInBounds) {
    TolmOverviewComposeReply reply{};
    reply.request_id = 3;
    reply.status = 1;
    reply.granted = 1;
    reply.fps = 60;
    reply.stream_id = 5;
    reply.layout = laid_out(request(2, 1920, 1080));
    reply.layout.tiles[0].display.first_state = 1;
    auto topology = std::make_unique<TolmOverviewTopology>();
    *topology = {};
    topology->id = 1;
    topology->count = 2;
    topology->displays[0] = display(5, 0);
    topology->displays[1] = display(6, 1);
    std::vector<Bytes> frames = {
        ENC(tolm_overview_encode_compose_reply(&reply, o, c, n)),
        ENC(tolm_overview_encode_topology(topology.get(), o, c, n)),
        ENC(tolm_overview_encode_topology_request(o, c, n)),
    };
    auto decoded = std::make_unique<TolmOverviewTopology>();
    mutate_payloads(frames, 1000, 81, [&](const TolmControlMessage& m) {
        TolmOverviewComposeReply r;
        tolm_overview_decode_compose_reply(&m, &r);
        TolmOverviewComposeRequest q;
        TolmControlMessage as_request = m;
        as_request.type = 0x556C;
        tolm_overview_decode_compose_request(&as_request, &q);
        tolm_overview_decode_topology(&m, decoded.get());
        tolm_overview_is_topology_request(&m);
        TolmOverviewVideo video;
        tolm_overview_decode_video(m.payload, m.length, &video);
    });
}
