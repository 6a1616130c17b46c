// WebSocket frames from the signalling server, fed in pieces whose sizes the first
// byte seeds, assembled into messages, with close frames read for code and reason.
// The frames read from the pieces must be exactly those read from the whole input.
#include <cstdlib>
#include <random>
#include <string>

#include "fuzz_target.h"
#include "integration/signaling/ws_frame.h"

namespace ws = tolm::integration;

namespace {

struct Outcome {
    std::vector<ws::WsFrame> frames;
    bool failed = false;
};

// Reads frames until the reader wants more or fails, after each piece.
Outcome read_frames(const uint8_t* data, size_t size, uint8_t seed) {
    Outcome out;
    ws::WsFrameReader reader;
    std::minstd_rand pieces(seed + 1u);
    std::string error;
    for (size_t at = 0; at < size && !out.failed;) {
        const size_t piece = seed == 0 ? size : 1 + pieces() % 16;
        const size_t n = std::min(piece, size - at);
        reader.feed({data + at, n});
        at += n;
        for (;;) {
            ws::WsFrame frame;
            const auto result = reader.next(frame, error);
            if (result == ws::WsFrameReader::Result::Error) out.failed = true;
            if (result != ws::WsFrameReader::Result::Frame) break;
            out.frames.push_back(std::move(frame));
        }
    }
    return out;
}

bool same(const Outcome& a, const Outcome& b) {
    if (a.failed != b.failed || a.frames.size() != b.frames.size()) return false;
    for (size_t i = 0; i < a.frames.size(); ++i) {
        const auto& x = a.frames[i];
        const auto& y = b.frames[i];
        if (x.opcode != y.opcode || x.fin != y.fin || x.payload != y.payload) return false;
    }
    return true;
}

std::vector<uint8_t> server_frame(ws::WsOpcode opcode, const std::string& text, bool fin = true) {
    const std::vector<uint8_t> payload(text.begin(), text.end());
    std::vector<uint8_t> f = ws::ws_encode_client_frame(opcode, payload, {0, 0, 0, 0}, fin);
    // A server frame is the same without the mask.
    const size_t header = payload.size() <= 125 ? 2 : payload.size() <= 0xFFFF ? 4 : 10;
    f[1] &= 0x7F;
    f.erase(f.begin() + long(header), f.begin() + long(header) + 4);
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const Outcome whole = read_frames(data + 1, size - 1, 0);
    const Outcome split = read_frames(data + 1, size - 1, data[0] == 0 ? 1 : data[0]);
    if (!same(whole, split)) std::abort();
    ws::WsMessageAssembler assembler;
    std::vector<uint8_t> message;
    std::string error;
    for (auto frame : whole.frames) {
        if (frame.opcode == ws::WsOpcode::Close) {
            const ws::WsCloseInfo info = ws::ws_close_info(frame.payload);
            if (info.reason.size() > 123) std::abort();
            continue;
        }
        if (frame.opcode == ws::WsOpcode::Ping || frame.opcode == ws::WsOpcode::Pong) continue;
        if (assembler.add(std::move(frame), message, error) ==
            ws::WsMessageAssembler::Result::Error) {
            break;
        }
        if (message.size() > ws::kWsMaxMessage) std::abort();
    }
    return 0;
}

std::vector<std::vector<uint8_t>> fuzz_seed_frames() {
    std::vector<std::vector<uint8_t>> seeds;
    const auto add = [&](uint8_t seed, std::initializer_list<std::vector<uint8_t>> frames) {
        std::vector<uint8_t> s = {seed};
        for (const auto& f : frames) s.insert(s.end(), f.begin(), f.end());
        seeds.push_back(s);
    };
    using ws::WsOpcode;
    add(3, {server_frame(WsOpcode::Binary, "one message")});
    add(5, {server_frame(WsOpcode::Binary, "first ", false), server_frame(WsOpcode::Ping, "p"),
            server_frame(WsOpcode::Continuation, "second", true)});
    add(7, {server_frame(WsOpcode::Binary, std::string(300, 'x'))});
    add(9, {server_frame(WsOpcode::Close, std::string("\x03\xe8going away\n", 13))});
    add(11, {server_frame(WsOpcode::Binary, std::string(70000, 'y'))});
    add(13, {server_frame(WsOpcode::Text, "text")});
    return seeds;
}
