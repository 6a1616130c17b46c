#include "transport/codec/control/cursor_messages.h"

#include <gtest/gtest.h>

#include <random>

#include "test_util.h"

using namespace tolm::codec::test;

#define ENC(call) encode_with([&](uint8_t* o, uint64_t c, uint64_t* n) { return call; })

namespace {

TolmCursorCacheView piece(uint32_t total, uint32_t offset, const uint8_t* data, uint64_t length) {
    return {4, 1, 7, 42, 0xDEADBEEF, 32, 32, 1, 2, total, offset, data, length};
}

Bytes rle(const Bytes& in) {
    Bytes out(tolm_cursor_shape_rle_max_compressed_size(in.size()));
    uint64_t written = 0;
    EXPECT_EQ(
        tolm_cursor_shape_rle_compress(in.data(), in.size(), out.data(), out.size(), &written), 0);
    out.resize(written);
    return out;
}

}  // namespace

TEST(CursorMessages, GoldenFrames) {
    const uint8_t pixels[] = {1, 2, 3, 4};
    const uint8_t png[] = {0x89, 0x50};
    TolmCursorCacheView show = {5, 0, 7, 42, 0x01020304, 16, 16, 0, 0, 0, 0, nullptr, 0};
    TolmCursorCacheView last = piece(902, 900, png, 2);
    struct Case {
        const char* what;
        Bytes frame;
        const char* hex;
    } cases[] = {
        {"position", ENC(tolm_control_encode_cursor_position_ex(10, 20, 32, 32, 5, 9, 3, o, c, n)),
         "55 08 00 00 00 00 00 0c 00 0a 00 14 00 20 00 20 01 09 03 00"},
        {"shape", ENC(tolm_control_encode_cursor_shape(2, 0x10, 1, 1, 0, 0, pixels, 4, o, c, n)),
         "55 09 00 00 00 00 00 12 02 10 00 01 00 01 00 00 00 00 00 00 00 04 01 02 03 04"},
        {"chunk",
         ENC(tolm_control_encode_cursor_shape_chunk(0, 0, 2, 2, 1, 1, 16, 0xAB, 1, 2, 12, pixels, 4,
                                                    o, c, n)),
         "55 42 00 00 00 00 00 22 00 00 00 02 00 02 00 01 00 01 00 00 00 10 00 00 00 ab 00 01 00 "
         "02 00 00 00 0c 00 00 00 04 01 02 03 04"},
        {"mouse mode", ENC(tolm_control_encode_mouse_mode(1, o, c, n)),
         "55 0a 00 00 00 00 00 04 01 00 00 00"},
        {"cache show", ENC(tolm_control_encode_cursor_cache(0x5574, &show, o, c, n)),
         "55 74 00 00 00 00 00 24 01 05 00 00 00 00 00 07 00 00 00 2a 01 02 03 04 00 10 00 10 00 "
         "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {"cache piece", ENC(tolm_control_encode_cursor_cache(0x5574, &last, o, c, n)),
         "55 74 00 00 00 00 00 26 01 04 01 00 00 00 00 07 00 00 00 2a de ad be ef 00 20 00 20 00 "
         "01 00 02 00 00 03 86 00 00 03 84 00 00 00 02 89 50"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_hex(c.frame), c.hex) << c.what;
}

TEST(CursorMessages, DecodeShapesAndChunks) {
    const uint8_t pixels[] = {1, 2, 3, 4};
    Bytes shape = ENC(tolm_control_encode_cursor_shape(2, 0x12, 7, 8, 3, 4, pixels, 4, o, c, n));
    TolmControlMessage m = message_of(shape);
    TolmCursorShapeView v;
    ASSERT_EQ(tolm_control_decode_cursor_shape(&m, &v), 0);
    EXPECT_EQ(v.type, 2);
    EXPECT_EQ(v.compression, 1);
    EXPECT_EQ(v.hotspot_y, 4);
    EXPECT_EQ(v.data_length, 4u);
    m.length -= 1;
    EXPECT_EQ(tolm_control_decode_cursor_shape(&m, &v), -3);

    Payloads msg;
    TolmCursorShapeChunkView cv;
    // index == count
    TolmControlMessage bad = msg(0x5542,
                                 "00 00 00 02 00 02 00 01 00 01 00 00 00 10 00 00 00 ab 00 02 00 "
                                 "02 00 00 00 0c 00 00 00 04 01 02 03 04");
    EXPECT_EQ(tolm_control_decode_cursor_shape_chunk(&bad, &cv), -3);
    TolmControlMessage bad_type = msg(0x5542,
                                      "00 23 00 02 00 02 00 01 00 01 00 00 00 10 00 00 00 ab 00 "
                                      "01 00 02 00 00 00 0c 00 00 00 04 01 02 03 04");
    EXPECT_EQ(tolm_control_decode_cursor_shape_chunk(&bad_type, &cv), -1);
    uint64_t needed;
    uint8_t out[64];
    EXPECT_EQ(tolm_control_encode_cursor_shape_chunk(0, 0, 2, 2, 0, 0, 16, 0, 2, 2, 0, pixels, 4,
                                                     out, 64, &needed),
              -1);
    TolmCursorPositionView pv;
    TolmControlMessage pos = msg(0x5508, "00 01 00 02 00 03 00 04 01 05 00");
    EXPECT_EQ(tolm_control_decode_cursor_position(&pos, &pv), -1);
}

TEST(CursorMessages, CacheRules) {
    Bytes data(900, 1);
    struct Case {
        const char* what;
        uint32_t type;
        TolmCursorCacheView view;
        int valid;
    } cases[] = {
        {"enable", 0x5573, {1, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, nullptr, 0}, 1},
        {"enable with id", 0x5573, {1, 0, 5, 1, 0, 0, 0, 0, 0, 0, 0, nullptr, 0}, 0},
        {"reset from client", 0x5573, {3, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, nullptr, 0}, 0},
        {"reset", 0x5574, {3, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, nullptr, 0}, 1},
        {"reset gen 0", 0x5574, {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr, 0}, 0},
        {"piece 200 of 2000", 0x5574, piece(2000, 1800, data.data(), 200), 1},
        {"piece 900 at end", 0x5574, piece(2000, 1800, data.data(), 900), 0},
        {"piece bad offset", 0x5574, piece(2000, 100, data.data(), 900), 0},
        {"piece too big total", 0x5574, piece(0x1000001, 0, data.data(), 900), 0},
        {"piece max total", 0x5574, piece(0x1000000, 0, data.data(), 900), 1},
        {"piece no data", 0x5574, piece(200, 0, nullptr, 200), 0},
        {"show with data", 0x5574, {5, 0, 7, 1, 0, 8, 8, 0, 0, 0, 0, data.data(), 1}, 0},
        {"show hotspot out", 0x5574, {5, 0, 7, 1, 0, 8, 8, 8, 0, 0, 0, nullptr, 0}, 0},
        {"show 2049 wide", 0x5574, {5, 0, 7, 1, 0, 2049, 8, 0, 0, 0, 0, nullptr, 0}, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tolm_cursor_cache_view_valid(c.type, &c.view), c.valid) << c.what;
        const uint16_t type = uint16_t(c.type);
        const TolmCursorCacheView* view = &c.view;
        Bytes frame = encode_with([&](uint8_t* o, uint64_t cap, uint64_t* n) {
            return tolm_control_encode_cursor_cache(type, view, o, cap, n);
        });
        EXPECT_EQ(frame.empty(), c.valid == 0) << c.what;
        if (frame.empty()) continue;
        TolmControlMessage m = message_of(frame);
        TolmCursorCacheView back;
        ASSERT_EQ(tolm_control_decode_cursor_cache(&m, &back), 0) << c.what;
        EXPECT_EQ(back.generation, c.view.generation);
        EXPECT_EQ(back.data_length, c.view.data_length);
        m.aux = 1;
        EXPECT_EQ(tolm_control_decode_cursor_cache(&m, &back), -1) << c.what;
    }
}

TEST(CursorMessages, RunLength) {
    struct Case {
        Bytes in;
        const char* hex;
    } cases[] = {
        {Bytes(200, 7), "ff 07 c3 07"},
        {{1, 2, 3}, "02 01 02 03"},
        {{1, 1}, "01 01 01"},
        {{1, 1, 1}, "80 01"},
        {{5, 1, 1, 1, 1, 2}, "00 05 81 01 00 02"},
        {{}, ""},
    };
    for (const auto& c : cases) {
        Bytes packed = rle(c.in);
        EXPECT_EQ(to_hex(packed), c.hex);
        Bytes back(c.in.size() + 1);
        uint64_t written = 99;
        ASSERT_EQ(tolm_cursor_shape_rle_decompress(packed.data(), packed.size(), back.data(),
                                                   back.size(), &written),
                  0);
        back.resize(written);
        EXPECT_EQ(back, c.in);
    }
    std::mt19937 rng(5);
    for (int round = 0; round < 200; ++round) {
        Bytes in(rng() % 600);
        for (auto& b : in) b = uint8_t(rng() % 3 == 0 ? rng() : 0xAA);
        Bytes packed = rle(in);
        ASSERT_LE(packed.size(), tolm_cursor_shape_rle_max_compressed_size(in.size()));
        Bytes back(in.size());
        uint64_t written = 0;
        ASSERT_EQ(tolm_cursor_shape_rle_decompress(packed.data(), packed.size(), back.data(),
                                                   back.size(), &written),
                  0);
        ASSERT_EQ(back, in);
    }
    uint8_t out[16];
    uint64_t written;
    const uint8_t lone_run[] = {0x80};
    EXPECT_EQ(tolm_cursor_shape_rle_decompress(lone_run, 1, out, 16, &written), -1);
    const uint8_t short_literal[] = {0x05, 0x01, 0x02};
    EXPECT_EQ(tolm_cursor_shape_rle_decompress(short_literal, 3, out, 16, &written), -1);
    const uint8_t too_long[] = {0xFF, 0x01};
    EXPECT_EQ(tolm_cursor_shape_rle_decompress(too_long, 2, out, 16, &written), -1);
    Bytes many(40, 9);
    EXPECT_EQ(tolm_cursor_shape_rle_compress(many.data(), 40, out, 1, &written), -3);
}

TEST(CursorMessagesMutation, DecodersStayInBounds) {
    const uint8_t pixels[] = {1, 2, 3, 4, 4, 4, 4};
    Bytes data(900, 3);
    TolmCursorCacheView p = piece(1000, 900, data.data(), 100);
    std::vector<Bytes> frames = {
        ENC(tolm_control_encode_cursor_shape(0, 0x10, 1, 1, 0, 0, pixels, 7, o, c, n)),
        ENC(tolm_control_encode_cursor_shape_chunk(0, 0, 2, 2, 1, 1, 16, 0xAB, 1, 2, 12, pixels, 4,
                                                   o, c, n)),
        ENC(tolm_control_encode_cursor_cache(0x5574, &p, o, c, n)),
        ENC(tolm_control_encode_cursor_position(1, 2, 3, 4, 1, 0, o, c, n)),
    };
    mutate_payloads(frames, 1000, 41, [](const TolmControlMessage& m) {
        TolmCursorShapeView shape;
        if (tolm_control_decode_cursor_shape(&m, &shape) == 0) {
            ASSERT_LE(shape.data + shape.data_length, m.payload + m.length);
            Bytes out(64);
            uint64_t written;
            tolm_cursor_shape_rle_decompress(shape.data, shape.data_length, out.data(), out.size(),
                                             &written);
        }
        TolmCursorShapeChunkView chunk;
        if (tolm_control_decode_cursor_shape_chunk(&m, &chunk) == 0) {
            ASSERT_LE(chunk.chunk + chunk.chunk_length, m.payload + m.length);
        }
        TolmCursorCacheView cache;
        if (tolm_control_decode_cursor_cache(&m, &cache) == 0) {
            ASSERT_LE(cache.data + cache.data_length, m.payload + m.length);
        }
        TolmCursorPositionView pos;
        tolm_control_decode_cursor_position(&m, &pos);
    });
}
