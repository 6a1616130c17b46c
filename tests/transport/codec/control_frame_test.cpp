#include "transport/codec/control/control_frame.h"

#include <gtest/gtest.h>

#include <random>

#include "test_util.h"

using namespace tolm::codec::test;

namespace {

Bytes frame(uint16_t type, const Bytes& payload, uint16_t aux = 0) {
    return encode_with([&](uint8_t* o, uint64_t c, uint64_t* n) {
        return tolm_control_encode(type, aux, payload.data(), payload.size(), o, c, n);
    });
}

}  // namespace

TEST(ControlFrame, GoldenEncodings) {
    EXPECT_EQ(to_hex(frame(0x5576, {0xAA, 0xBB}, 0x0102)), "55 76 01 02 00 00 00 02 aa bb");
    EXPECT_EQ(to_hex(frame(0x0001, {})), "00 01 00 00 00 00 00 00");

    TolmControlHeader header;
    ASSERT_EQ(tolm_control_header_init(&header, 0x553A, 46), 1);
    EXPECT_EQ(to_hex(header.bytes, 8), "55 3a 00 00 00 00 00 2e");
    EXPECT_EQ(tolm_control_header_init(nullptr, 1, 1), 0);
    TolmDatagramHeader dgram;
    ASSERT_EQ(tolm_datagram_header_init(&dgram, 4, 2, 0x12345), 1);
    EXPECT_EQ(to_hex(dgram.bytes, 4), "04 02 23 45");

    Bytes payload = {1, 2, 3};
    Bytes dg = encode_with([&](uint8_t* o, uint64_t c, uint64_t* n) {
        return tolm_control_encode_datagram(0x5508, 0, payload.data(), 3, o, c, n);
    });
    EXPECT_EQ(to_hex(dg), "04 02 00 0b 55 08 00 00 00 00 00 03 01 02 03");
    Bytes f = frame(0x5508, payload);
    Bytes wrapped = encode_with([&](uint8_t* o, uint64_t c, uint64_t* n) {
        return tolm_control_wrap_datagram(f.data(), f.size(), o, c, n);
    });
    EXPECT_EQ(wrapped, dg);
}

TEST(ControlFrame, EncodeSizeQueriesAndLimits) {
    uint64_t needed = 0;
    uint8_t payload[4] = {};
    EXPECT_EQ(tolm_control_encode(1, 0, payload, 4, nullptr, 0, &needed), -1);
    EXPECT_EQ(needed, 12u);
    uint8_t out[11];
    EXPECT_EQ(tolm_control_encode(1, 0, payload, 4, out, sizeof out, &needed), -3);
    EXPECT_EQ(tolm_control_encode(1, 0, payload, 4, out, sizeof out, nullptr), -1);
    EXPECT_EQ(tolm_control_encode(1, 0, nullptr, 4, out, sizeof out, &needed), -1);
    EXPECT_EQ(tolm_control_encode(1, 0, payload, 1ull << 32, out, sizeof out, &needed), -3);

    Bytes big(65528);
    Bytes buffer(65540);
    EXPECT_EQ(tolm_control_encode_datagram(1, 0, big.data(), 65528, buffer.data(), buffer.size(),
                                           &needed),
              -3);
    EXPECT_EQ(tolm_control_encode_datagram(1, 0, big.data(), 65527, buffer.data(), buffer.size(),
                                           &needed),
              0);
    EXPECT_EQ(needed, 65539u);
}

TEST(ControlFrame, DecodeChecksLengths) {
    TolmControlMessage m;
    Bytes exact = hex("12 34 00 07 00 00 00 00");
    ASSERT_EQ(tolm_control_decode(exact.data(), exact.size(), &m), 0);
    EXPECT_EQ(m.type, 0x1234u);
    EXPECT_EQ(m.aux, 7);
    EXPECT_EQ(m.length, 0u);
    EXPECT_EQ(tolm_control_decode(exact.data(), 7, &m), -1);
    Bytes short_payload = hex("00 01 00 00 00 00 00 0a 01 02 03 04 05 06 07 08 09");
    EXPECT_EQ(tolm_control_decode(short_payload.data(), short_payload.size(), &m), -3);
    Bytes trailing = hex("00 01 00 00 00 00 00 01 aa bb cc");
    ASSERT_EQ(tolm_control_decode(trailing.data(), trailing.size(), &m), 0);
    EXPECT_EQ(m.length, 1u);
    EXPECT_EQ(m.payload, trailing.data() + 8);

    Bytes dg = hex("04 02 00 09 55 08 00 00 00 00 00 01 7f");
    ASSERT_EQ(tolm_control_decode_datagram(dg.data(), dg.size(), &m), 0);
    EXPECT_EQ(m.payload, dg.data() + 12);
    dg[0] = 3;
    EXPECT_EQ(tolm_control_decode_datagram(dg.data(), dg.size(), &m), -1);
    dg[0] = 4;
    dg[3] = 10;
    EXPECT_EQ(tolm_control_decode_datagram(dg.data(), dg.size(), &m), -3);

    Bytes lying = hex("00 01 00 00 00 00 00 05 aa");
    uint8_t out[64];
    uint64_t needed;
    EXPECT_EQ(tolm_control_wrap_datagram(lying.data(), lying.size(), out, sizeof out, &needed), -1);
}

TEST(ControlFrame, TypeTable) {
    struct Case {
        uint32_t type;
        const char* name;
        int ordered;
        int bulk;
    } cases[] = {
        {0x0005, "INPUT_RELIABLE", 1, 0},
        {0x0301, "RFI_REQUEST", 0, 0},
        {0x550E, "UNKNOWN", 0, 0},
        {0x5524, "CLIPBOARD_FILE_DATA_CS", 1, 1},
        {0x5532, "DISPLAY_LIST", 0, 0},
        {0x5543, "UNKNOWN", 1, 0},
        {0x5555, "UNKNOWN", 0, 0},
        {0x5561, "SCREENSHOT_RESULT_SS", 1, 1},
        {0x5567, "PRINTER_JOB_META_SS", 1, 0},
        {0x556A, "UNKNOWN", 1, 0},
        {0x5575, "UNKNOWN", 1, 0},
        {0x5576, "VIDEO_FRAME_MOTION_HINT_SS", 0, 0},
        {0x5578, "TEAM_PEERS_SS", 1, 0},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(tolm_control_type_name(c.type), c.name) << std::hex << c.type;
        EXPECT_EQ(tolm_control_type_requires_ordered_reliable(c.type), c.ordered)
            << std::hex << c.type;
        EXPECT_EQ(tolm_control_type_prefers_bulk_reliable_lane(c.type), c.bulk)
            << std::hex << c.type;
    }
    EXPECT_STREQ(tolm_priority_name(0), "input-realtime");
    EXPECT_STREQ(tolm_priority_name(3), "video");
    EXPECT_STREQ(tolm_priority_name(4), "unknown");
    Bytes f = frame(0x5533, {1});
    EXPECT_EQ(tolm_control_frame_requires_ordered_reliable(f.data(), f.size()), 1);
    EXPECT_EQ(tolm_control_frame_requires_ordered_reliable(f.data(), f.size() - 1), 0);
}

class StreamParser : public ::testing::Test {
  protected:
    void SetUp() override { tolm_control_stream_parser_init(&parser_); }
    void TearDown() override { tolm_control_stream_parser_cleanup(&parser_); }

    // Drains every complete frame.
    std::vector<Bytes> drain() {
        std::vector<Bytes> frames;
        for (;;) {
            uint64_t size = 0;
            int rc = tolm_control_stream_parser_next(&parser_, nullptr, 0, &size, nullptr);
            if (rc != -1 || size == 0) break;
            Bytes out(size);
            TolmControlMessage m;
            rc = tolm_control_stream_parser_next(&parser_, out.data(), out.size(), &size, &m);
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(m.payload, out.data() + 8);
            frames.push_back(out);
        }
        return frames;
    }

    TolmControlStreamParser parser_;
};

TEST_F(StreamParser, GrowsInPowersOfTwo) {
    uint8_t byte = 0;
    ASSERT_EQ(tolm_control_stream_parser_append(&parser_, &byte, 1), 0);
    EXPECT_EQ(parser_.capacity, 1024u);
    Bytes more(3000);
    ASSERT_EQ(tolm_control_stream_parser_append(&parser_, more.data(), more.size()), 0);
    EXPECT_EQ(parser_.capacity, 4096u);
    EXPECT_EQ(parser_.used, 3001u);
    EXPECT_EQ(tolm_control_stream_parser_append(nullptr, &byte, 1), -1);
    EXPECT_EQ(tolm_control_stream_parser_append(&parser_, nullptr, 1), -1);
    EXPECT_EQ(tolm_control_stream_parser_append(&parser_, nullptr, 0), 0);
}

TEST_F(StreamParser, TwoFramesThenAPartialOne) {
    Bytes a = frame(0x5508, {1, 2, 3});
    Bytes b = frame(0x0001, {});
    Bytes c = frame(0x5509, Bytes(20, 7));
    Bytes stream = a;
    stream.insert(stream.end(), b.begin(), b.end());
    stream.insert(stream.end(), c.begin(), c.begin() + 12);
    ASSERT_EQ(tolm_control_stream_parser_append(&parser_, stream.data(), stream.size()), 0);
    auto frames = drain();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], a);
    EXPECT_EQ(frames[1], b);
    uint64_t size = 0;
    uint8_t out[64];
    EXPECT_EQ(tolm_control_stream_parser_next(&parser_, out, sizeof out, &size, nullptr), -3);
    EXPECT_EQ(size, 28u);
    // A too small output consumes nothing.
    ASSERT_EQ(tolm_control_stream_parser_append(&parser_, c.data() + 12, c.size() - 12), 0);
    EXPECT_EQ(tolm_control_stream_parser_next(&parser_, out, 27, &size, nullptr), -3);
    EXPECT_EQ(size, 28u);
    EXPECT_EQ(parser_.used, 28u);
    EXPECT_EQ(drain(), std::vector<Bytes>{c});
}

TEST_F(StreamParser, OneByteAtATimeAndRandomSplits) {
    std::mt19937 rng(1234);
    std::vector<Bytes> frames;
    Bytes stream;
    for (int i = 0; i < 60; ++i) {
        Bytes payload(rng() % 300);
        for (auto& b : payload) b = uint8_t(rng());
        frames.push_back(frame(uint16_t(0x5500 + i), payload));
        stream.insert(stream.end(), frames.back().begin(), frames.back().end());
    }
    for (int round = 0; round < 40; ++round) {
        std::vector<Bytes> got;
        size_t pos = 0;
        while (pos < stream.size()) {
            size_t step = round == 0 ? 1 : 1 + rng() % 700;
            step = std::min(step, stream.size() - pos);
            ASSERT_EQ(tolm_control_stream_parser_append(&parser_, stream.data() + pos, step), 0);
            pos += step;
            for (auto& f : drain()) got.push_back(f);
        }
        ASSERT_EQ(got, frames) << "round " << round;
        EXPECT_EQ(parser_.used, 0u);
    }
}

TEST_F(StreamParser, OversizedDeclarationFailsTheStream) {
    // Header declaring 1 GiB, split across two appends: nothing is buffered for it.
    Bytes header = hex("55 09 00 00 40 00 00 00");
    ASSERT_EQ(tolm_control_stream_parser_append(&parser_, header.data(), 5), 0);
    EXPECT_EQ(tolm_control_stream_parser_append(&parser_, header.data() + 5, 3), -1);
    EXPECT_EQ(parser_.used, 5u);
    EXPECT_LE(parser_.capacity, 1024u);

    // Behind a good frame, the bad header is reported by next.
    tolm_control_stream_parser_cleanup(&parser_);
    tolm_control_stream_parser_init(&parser_);
    Bytes good = frame(1, {});
    Bytes both = good;
    both.insert(both.end(), header.begin(), header.end());
    ASSERT_EQ(tolm_control_stream_parser_append(&parser_, both.data(), both.size()), 0);
    uint8_t out[16];
    uint64_t size;
    ASSERT_EQ(tolm_control_stream_parser_next(&parser_, out, sizeof out, &size, nullptr), 0);
    EXPECT_EQ(tolm_control_stream_parser_next(&parser_, out, sizeof out, &size, nullptr), -1);
    EXPECT_EQ(size, 8u + 0x40000000u);

    // The largest accepted payload is still taken.
    Bytes limit(8);
    limit[4] = uint8_t(TOLM_CONTROL_STREAM_MAX_PAYLOAD >> 24);
    tolm_control_stream_parser_cleanup(&parser_);
    EXPECT_EQ(tolm_control_stream_parser_append(&parser_, limit.data(), limit.size()), 0);
}

TEST(ControlFrameMutation, DecodersStayInBounds) {
    std::vector<Bytes> seeds = {
        frame(0x5508, {1, 2, 3, 4}),
        hex("04 02 00 09 55 08 00 00 00 00 00 01 7f"),
    };
    mutate_and_decode(seeds, 3000, 7, [](const uint8_t* p, size_t n) {
        TolmControlMessage m;
        if (tolm_control_decode(p, n, &m) == 0) {
            ASSERT_LE(m.length + 8, n);
        }
        if (tolm_control_decode_datagram(p, n, &m) == 0) {
            ASSERT_LE(m.length + 12, n);
        }
        tolm_control_frame_requires_ordered_reliable(p, n);
        TolmControlStreamParser parser;
        tolm_control_stream_parser_init(&parser);
        if (tolm_control_stream_parser_append(&parser, p, n) == 0) {
            uint8_t out[64];
            uint64_t size;
            while (tolm_control_stream_parser_next(&parser, out, sizeof out, &size, &m) == 0) {
            }
        }
        tolm_control_stream_parser_cleanup(&parser);
    });
}
