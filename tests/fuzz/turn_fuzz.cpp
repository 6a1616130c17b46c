// TURN messages and attributes, and the TCP/TLS stream a TURN server sends: the
// input after its first byte is read as one message and as a stream fed in pieces of
// (first byte % 64 + 1) bytes, every frame of which is read as a message and as peer data.
#include <cstring>
#include <string>

#include "fuzz_target.h"
#include "transport/turn/turn_framing.h"
#include "transport/turn/turn_messages.h"

namespace turn = tolm::transport::turn;

namespace {

TolmBudEndpoint peer_endpoint() {
    TolmBudEndpoint peer{};
    const uint8_t address[4] = {192, 0, 2, 7};
    std::memcpy(&peer.ipv4, address, 4);
    const uint8_t port[2] = {0x13, 0x88};
    std::memcpy(&peer.port, port, 2);
    return peer;
}

void read_message(const turn::Bytes& m) {
    turn::message_type(m);
    std::vector<turn::Attribute> list;
    if (!turn::attributes(m, &list)) return;
    TolmBudEndpoint endpoint{};
    turn::decode_address(m, list, turn::kAttrXorRelayedAddress, &endpoint);
    turn::decode_address(m, list, turn::kAttrXorPeerAddress, &endpoint);
    turn::error_code(m, list);
    turn::find_single(list, turn::kAttrLifetime);
    turn::Credentials credentials("user", "secret");
    credentials.integrity(m, list);
    if (credentials.challenge(m, list, true)) {
        credentials.integrity(m, list);
        credentials.challenge(m, list, false);
        credentials.request(turn::kMethodRefresh, {}, true);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = data[0] % 64 + 1;
    const turn::Bytes whole(data + 1, data + size);
    read_message(whole);
    const TolmBudEndpoint peer = peer_endpoint();
    turn::Bytes stream, frame;
    for (size_t at = 0; at < whole.size(); at += piece) {
        const size_t end = std::min(whole.size(), at + piece);
        stream.insert(stream.end(), whole.begin() + long(at), whole.begin() + long(end));
        int taken = 0;
        while ((taken = turn::take_stream_frame(stream, &frame)) == 1) {
            const uint8_t* payload = nullptr;
            size_t length = 0;
            turn::peer_data(frame, peer, &payload, &length);
            read_message(frame);
        }
        if (taken < 0) break;
    }
    return 0;
}

namespace {

turn::Bytes challenge(const std::string& nonce, const turn::Bytes& algorithms) {
    turn::Bytes m = {0x01, 0x13, 0, 0};
    turn::put32(m, turn::kMagicCookie);
    for (int i = 0; i < 12; ++i) m.push_back(uint8_t(i));
    const uint8_t error[4] = {0, 0, 4, 1};
    turn::attr(m, turn::kAttrErrorCode, error, 4);
    turn::attr(m, turn::kAttrRealm, "example.org", 11);
    turn::attr(m, turn::kAttrNonce, nonce.data(), nonce.size());
    if (!algorithms.empty()) {
        turn::attr(m, turn::kAttrPasswordAlgorithms, algorithms.data(), algorithms.size());
    }
    m[2] = uint8_t((m.size() - 20) >> 8);
    m[3] = uint8_t(m.size() - 20);
    return m;
}

}  // namespace

std::vector<std::vector<uint8_t>> fuzz_seed_frames() {
    std::vector<std::vector<uint8_t>> seeds;
    const TolmBudEndpoint peer = peer_endpoint();
    const turn::Bytes classic = challenge("f00dnonce", {});
    const turn::Bytes modern = challenge("obMatJos2wAAA", {0, 2, 0, 0, 0, 1, 0, 0});
    // Answers signed with the same credentials the target uses, so integrity checks pass.
    std::vector<turn::Bytes> frames = {classic, modern};
    for (const turn::Bytes* c : {&classic, &modern}) {
        turn::Credentials server("user", "secret");
        std::vector<turn::Attribute> list;
        if (!turn::attributes(*c, &list) || !server.challenge(*c, list, true)) continue;
        turn::Bytes attrs;
        turn::address_attr(attrs, turn::kAttrXorRelayedAddress, peer);
        turn::attr32(attrs, turn::kAttrLifetime, 600);
        frames.push_back(server.request(turn::kMethodAllocate | turn::kSuccessBit, attrs, true));
    }
    turn::Bytes indication_attrs;
    turn::address_attr(indication_attrs, turn::kAttrXorPeerAddress, peer);
    turn::attr(indication_attrs, turn::kAttrData, "hello", 5);
    turn::Credentials plain("user", "secret");
    frames.push_back(plain.request(turn::kDataIndication, indication_attrs, false));
    frames.push_back({0x40, 0x00, 0x00, 0x05, 'h', 'e', 'l', 'l', 'o', 0, 0, 0});
    turn::Bytes stream;
    for (const auto& f : frames) {
        seeds.push_back(f);
        seeds.back().insert(seeds.back().begin(), 0);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    stream.insert(stream.begin(), 7);
    seeds.push_back(stream);
    return seeds;
}
