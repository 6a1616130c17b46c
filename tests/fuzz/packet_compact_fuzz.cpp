// Compact media and input packets (the first byte picks the packet type) and the compact
// capability record.
#include "fuzz_target.h"
#include "transport/codec/input/input_packet.h"
#include "transport/packet/packet_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tolm_bud_compact_cap_decode(data, size);
    if (size < 1) return 0;
    std::uint8_t full[2048];
    std::uint64_t full_len = 0;
    std::uint32_t input_sequence = 0;
    if (tolm_bud_compact_decode(data[0], data + 1, size - 1, full, sizeof full, &full_len,
                                &input_sequence) == 0) {
        // What decodes must compact again.
        std::uint8_t again[2048];
        std::uint64_t again_len = 0;
        tolm_bud_compact_encode(data[0], input_sequence, full, full_len, again, sizeof again,
                                &again_len);
    }
    return 0;
}

std::vector<std::vector<uint8_t>> fuzz_seed_frames() {
    std::vector<std::vector<uint8_t>> seeds;
    auto add = [&](std::uint8_t type, std::uint32_t sequence,
                   const std::vector<std::uint8_t>& full) {
        std::uint8_t out[512];
        std::uint64_t n = 0;
        if (tolm_bud_compact_encode(type, sequence, full.data(), full.size(), out + 1,
                                    sizeof out - 1, &n) == 0) {
            out[0] = type;
            seeds.emplace_back(out, out + 1 + n);
        }
    };
    add(2, 0, {2, 1, 0, 7, 1, 2, 3, 4, 5, 6, 7});
    auto datagram = [](std::uint8_t kind, const std::uint8_t* packet, std::uint64_t size) {
        std::vector<std::uint8_t> out(size + 4);
        out[0] = kind;
        out[2] = static_cast<std::uint8_t>(size >> 8);
        out[3] = static_cast<std::uint8_t>(size);
        std::copy(packet, packet + size, out.begin() + 4);
        return out;
    };
    std::uint8_t packet[64];
    std::uint64_t size = 0;
    if (tolm_input_encode_rel_mouse(3, -4, packet, sizeof packet, &size) == 0) {
        add(3, 0xABCD, datagram(3, packet, size));
    }
    if (tolm_input_encode_scroll(5, 1, packet, sizeof packet, &size) == 0) {
        std::vector<std::uint8_t> control(8 + size);
        control[1] = 5;
        control[7] = static_cast<std::uint8_t>(size);
        std::copy(packet, packet + size, control.begin() + 8);
        add(4, 0, control);
    }
    std::uint8_t cap[8];
    if (tolm_bud_compact_cap_encode(cap, sizeof cap) == 0) seeds.emplace_back(cap, cap + 8);
    return seeds;
}
