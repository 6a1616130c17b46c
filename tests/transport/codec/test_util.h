// Helpers shared by the codec tests: hex golden frames and bounded seeded mutation.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "transport/codec/control/control_frame.h"

namespace tolm::codec::test {

using Bytes = std::vector<uint8_t>;

// "00 0a ff" -> bytes; spaces ignored.
inline Bytes hex(const std::string& text) {
    Bytes out;
    int nibble = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (nibble < 0) {
            nibble = v;
        } else {
            out.push_back(uint8_t(nibble << 4 | v));
            nibble = -1;
        }
    }
    return out;
}

inline std::string to_hex(const uint8_t* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        if (i) s += ' ';
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}
inline std::string to_hex(const Bytes& b) {
    return to_hex(b.data(), b.size());
}

// Encodes through an encoder taking (out, capacity, needed) and returns the bytes; the
// size query with a null output must report the same size.
template <typename Encode>
Bytes encode_with(Encode&& encode, int* status = nullptr) {
    uint64_t needed = 0;
    encode(nullptr, 0, &needed);
    Bytes out(needed);
    uint64_t written = 0;
    const int rc = encode(out.data(), out.size(), &written);
    if (status) *status = rc;
    if (rc != 0) out.clear();
    return out;
}

// Decodes an encoded control frame; the message points into `frame`.
inline TolmControlMessage message_of(const Bytes& frame) {
    TolmControlMessage m{};
    if (tolm_control_decode(frame.data(), frame.size(), &m) != 0) m = TolmControlMessage{};
    return m;
}

// A message of `type` whose payload is `payload` (not owned).
inline TolmControlMessage message_with(uint32_t type, const Bytes& payload, uint16_t aux = 0) {
    return TolmControlMessage{type, aux, payload.data(), payload.size()};
}
TolmControlMessage message_with(uint32_t type, Bytes&& payload, uint16_t aux = 0) = delete;

// Keeps hand-written payloads alive for the messages that point into them.
class Payloads {
  public:
    TolmControlMessage operator()(uint32_t type, const std::string& hex_payload, uint16_t aux = 0) {
        kept_.push_back(hex(hex_payload));
        return message_with(type, kept_.back(), aux);
    }

  private:
    std::deque<Bytes> kept_;
};

// For encoders that cannot answer a size query: encodes into a large buffer and trims.
template <typename Encode>
Bytes encode_fixed(Encode&& encode, size_t capacity = 70000) {
    Bytes out(capacity);
    uint64_t written = 0;
    if (encode(out.data(), out.size(), &written) != 0) return {};
    out.resize(written);
    return out;
}

// Feeds `iterations` seeded mutations of each seed to decode, each in an exactly sized heap
// copy so that ASan sees any read past the end. Mutations flip bytes, truncate, extend
// and overwrite with boundary values.
inline void mutate_and_decode(const std::vector<Bytes>& seeds, int iterations, uint32_t seed,
                              const std::function<void(const uint8_t*, size_t)>& decode) {
    std::mt19937 rng(seed);
    for (const Bytes& original : seeds) {
        for (int i = 0; i < iterations; ++i) {
            Bytes b = original;
            const int edits = 1 + int(rng() % 4);
            for (int e = 0; e < edits; ++e) {
                switch (rng() % 5) {
                    case 0:
                        if (!b.empty()) b[rng() % b.size()] ^= uint8_t(1u << (rng() % 8));
                        break;
                    case 1:
                        if (!b.empty()) b.resize(rng() % b.size());
                        break;
                    case 2:
                        b.push_back(uint8_t(rng()));
                        break;
                    case 3: {
                        static const uint8_t kEdge[] = {0x00, 0x01, 0x7F, 0x80, 0xFF};
                        if (!b.empty()) b[rng() % b.size()] = kEdge[rng() % 5];
                        break;
                    }
                    default:
                        if (!b.empty()) b[rng() % b.size()] = uint8_t(rng());
                        break;
                }
            }
            auto* copy = new uint8_t[b.size() + (b.empty() ? 1 : 0)];
            std::copy(b.begin(), b.end(), copy);
            decode(copy, b.size());
            delete[] copy;
        }
    }
}

// Runs decode on mutated copies of each seed frame's payload, as a message of the seed's type.
inline void mutate_payloads(const std::vector<Bytes>& frames, int iterations, uint32_t seed,
                            const std::function<void(const TolmControlMessage&)>& decode) {
    for (const Bytes& frame : frames) {
        const TolmControlMessage original = message_of(frame);
        Bytes payload(original.payload, original.payload + original.length);
        std::vector<Bytes> one = {payload};
        mutate_and_decode(one, iterations, seed, [&](const uint8_t* p, size_t n) {
            decode(TolmControlMessage{original.type, original.aux, p, n});
        });
    }
}

}  // namespace tolm::codec::test
