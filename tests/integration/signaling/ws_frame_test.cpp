#include "integration/signaling/ws_frame.h"

#include <gtest/gtest.h>

namespace tolm::integration {
namespace {

// Server frames are unmasked: build them by hand.
std::vector<std::uint8_t> server_frame(std::uint8_t first, std::size_t size,
                                       std::uint8_t fill = 'x') {
    std::vector<std::uint8_t> out{first};
    if (size <= 125) {
        out.push_back(static_cast<std::uint8_t>(size));
    } else if (size <= 0xFFFF) {
        out.insert(out.end(),
                   {126, static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)});
    } else {
        out.push_back(127);
        for (int shift = 56; shift >= 0; shift -= 8)
            out.push_back(static_cast<std::uint8_t>(size >> shift));
    }
    out.insert(out.end(), size, fill);
    return out;
}

TEST(WsFrameTest, ClientFramesAreMaskedWithEveryLengthForm) {
    const std::array<std::uint8_t, 4> mask{1, 2, 3, 4};
    for (std::size_t size : {0u, 125u, 126u, 65535u, 65536u}) {
        const std::vector<std::uint8_t> payload(size, 0xAB);
        const auto frame = ws_encode_client_frame(WsOpcode::Binary, payload, mask);
        EXPECT_EQ(frame[0], 0x82);
        EXPECT_EQ(frame[1] & 0x80, 0x80);
        const std::size_t header = size <= 125 ? 2 : size <= 0xFFFF ? 4 : 10;
        ASSERT_EQ(frame.size(), header + 4 + size);
        for (std::size_t i = 0; i < size; ++i) {
            ASSERT_EQ(frame[header + 4 + i] ^ mask[i % 4], 0xAB);
        }
    }
}

TEST(WsFrameTest, ReaderSplitsFramesFedByteByByte) {
    auto stream = server_frame(0x82, 300);
    const auto ping = server_frame(0x89, 3, 'p');
    stream.insert(stream.end(), ping.begin(), ping.end());
    WsFrameReader reader;
    WsFrame frame;
    std::string error;
    std::vector<WsFrame> frames;
    for (std::uint8_t byte : stream) {
        reader.feed(std::span(&byte, 1));
        while (reader.next(frame, error) == WsFrameReader::Result::Frame) frames.push_back(frame);
    }
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].opcode, WsOpcode::Binary);
    EXPECT_EQ(frames[0].payload.size(), 300u);
    EXPECT_EQ(frames[1].opcode, WsOpcode::Ping);
    EXPECT_EQ(reader.buffered(), 0u);
}

TEST(WsFrameTest, ReaderRefusesBadFrames) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        const char* why;
    } cases[] = {
        {{0x82, 0x81, 0, 0, 0, 0, 'x'}, "masked"},
        {{0xC2, 0x00}, "reserved bit"},
        {{0x83, 0x00}, "unknown opcode"},
        {server_frame(0x89, 126), "control too long"},
        {{0x09, 0x00}, "fragmented control"},
        {{0x82, 127, 0, 0, 0, 0, 0, 2, 0, 1}, "over the message limit"},
    };
    for (const auto& c : cases) {
        WsFrameReader reader;
        reader.feed(c.bytes);
        WsFrame frame;
        std::string error;
        EXPECT_EQ(reader.next(frame, error), WsFrameReader::Result::Error) << c.why;
    }
}

TEST(WsFrameTest, AssemblerJoinsFragmentsUpToTheLimit) {
    struct Case {
        std::vector<std::pair<WsOpcode, std::pair<std::size_t, bool>>> frames;  // opcode, size, fin
        WsMessageAssembler::Result last;
        std::size_t size;
    } cases[] = {
        {{{WsOpcode::Binary, {kWsMaxMessage, true}}},
         WsMessageAssembler::Result::Message,
         kWsMaxMessage},
        {{{WsOpcode::Binary, {kWsMaxMessage - 1, false}}, {WsOpcode::Continuation, {2, true}}},
         WsMessageAssembler::Result::Error,
         0},
        {{{WsOpcode::Binary, {10, false}}, {WsOpcode::Continuation, {5, true}}},
         WsMessageAssembler::Result::Message,
         15},
        {{{WsOpcode::Text, {3, true}}}, WsMessageAssembler::Result::Error, 0},
        {{{WsOpcode::Continuation, {3, true}}}, WsMessageAssembler::Result::Error, 0},
        {{{WsOpcode::Binary, {3, false}}, {WsOpcode::Binary, {3, true}}},
         WsMessageAssembler::Result::Error,
         0},
    };
    for (const auto& c : cases) {
        WsMessageAssembler assembler;
        std::vector<std::uint8_t> message;
        std::string error;
        auto result = WsMessageAssembler::Result::NeedMore;
        for (const auto& [opcode, shape] : c.frames) {
            WsFrame frame{opcode, shape.second, std::vector<std::uint8_t>(shape.first, 1)};
            result = assembler.add(std::move(frame), message, error);
        }
        EXPECT_EQ(result, c.last);
        if (result == WsMessageAssembler::Result::Message) {
            EXPECT_EQ(message.size(), c.size);
        }
    }
}

TEST(WsFrameTest, CloseInfoAndAcceptKey) {
    const std::vector<std::uint8_t> one{0x03};
    EXPECT_EQ(ws_close_info(one).code, 1005);
    EXPECT_EQ(ws_close_info(one).reason, "");
    const std::vector<std::uint8_t> with_reason{0x03, 0xE8, 'b', '\n', 'y', 0x7F};
    EXPECT_EQ(ws_close_info(with_reason).code, 1000);
    EXPECT_EQ(ws_close_info(with_reason).reason, "b y ");
    std::vector<std::uint8_t> long_reason{0x03, 0xE8};
    long_reason.insert(long_reason.end(), 200, 'r');
    EXPECT_EQ(ws_close_info(long_reason).reason.size(), 123u);
    // The example handshake of RFC 6455.
    EXPECT_EQ(ws_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ(ws_new_client_key().size(), 24u);
}

}  // namespace
}  // namespace tolm::integration
