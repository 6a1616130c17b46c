#include "transport/packet/packet_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "transport/codec/input/input_packet.h"
#include "transport/packet/packet_policy.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

TolmBudHeader make(std::uint8_t type, std::uint8_t flags) {
    TolmBudHeader h{};
    h.type = type;
    h.flags = flags;
    h.sequence = 0x01020304;
    h.connection_id = 0x1122334455667788ull;
    return h;
}

TEST(BudHeader, SizesAndFlagRules) {
    struct Case {
        std::uint8_t type, flags;
        int emit;
        int rc;
        std::uint32_t size;
    } cases[] = {
        {5, 0x00, 0, 0, 14},  {5, 0x40, 0, 0, 22},  {5, 0x00, 1, 0, 22}, {1, 0x80, 0, 0, 32},
        {2, 0xC0, 0, 0, 22},  {3, 0xC0, 0, 0, 22},  {4, 0xC0, 0, 0, 22}, {1, 0xC0, 0, -1, 0},
        {5, 0x21, 0, 0, 30},  {5, 0x20, 0, -1, 0},  {4, 0x21, 0, -1, 0}, {1, 0x21, 0, -1, 0},
        {5, 0x61, 0, -1, 0},  {1, 0x01, 0, -1, 0},  {5, 0x10, 0, -1, 0}, {1, 0x10, 0, 0, 14},
        {1, 0x80, 1, -1, 0},  {16, 0x80, 0, -1, 0}, {7, 0x00, 0, -1, 0}, {26, 0x00, 0, -1, 0},
        {25, 0x00, 0, 0, 14},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "type " << int(c.type) << " flags " << int(c.flags) << " emit " << c.emit);
        TolmBudHeader h = make(c.type, c.flags);
        h.media_signal = c.type == 1 ? 1 : 0;
        h.fragment_count = 2;
        h.total_length = 10;
        std::uint8_t out[64];
        std::uint32_t len = 0;
        EXPECT_EQ(tolm_bud_header_encode(&h, c.emit, out, sizeof(out), &len), c.rc);
        if (c.rc != 0) continue;
        EXPECT_EQ(len, c.size);
        EXPECT_EQ(tolm_bud_header_encoded_size(c.flags, c.emit), c.size);
        TolmBudHeader back;
        std::uint32_t back_len = 0;
        ASSERT_EQ(tolm_bud_header_decode(out, len, &back, &back_len), 0);
        EXPECT_EQ(back_len, c.size);
        EXPECT_EQ(back.sequence, h.sequence);
        EXPECT_EQ(back.connection_id, h.connection_id);
        EXPECT_EQ(tolm_bud_header_decode(out, len - 1, &back, &back_len), -3);
    }
}

TEST(BudHeader, MediaFormsAndInputSequence) {
    TolmBudHeader h = make(3, 0x80);
    h.timestamp = 1000000;
    h.media_signal = 9;
    h.media_flags = TOLM_BUD_MEDIA_FLAG_PRESENT | TOLM_BUD_MEDIA_FLAG_INPUT_SEQUENCE;
    h.input_sequence = 7;
    std::uint8_t out[32];
    std::uint32_t len = 0;
    ASSERT_EQ(tolm_bud_header_encode(&h, 0, out, sizeof(out), &len), 0);
    TolmBudHeader back;
    ASSERT_EQ(tolm_bud_header_decode(out, len, &back, nullptr), 0);
    EXPECT_EQ(back.input_sequence, 7u);
    EXPECT_EQ(back.deadline, 1008000u);
    EXPECT_EQ(back.has_media_metadata, 1u);
    // Beyond 32 bits the input sequence is refused.
    out[25] = 1;  // 0x100000007 at offset 22
    EXPECT_EQ(tolm_bud_header_decode(out, len, &back, nullptr), -1);
    EXPECT_EQ(back.type, 0) << "a refused header leaves the record cleared";
    // The input-sequence media flag belongs to type 3 only.
    TolmBudHeader audio = make(2, 0x80);
    audio.media_signal = 2;
    audio.media_flags = TOLM_BUD_MEDIA_FLAG_INPUT_SEQUENCE;
    EXPECT_EQ(tolm_bud_header_encode(&audio, 0, out, sizeof(out), &len), -1);
    // Signals per type.
    audio.media_flags = 1;
    audio.media_signal = 12;
    EXPECT_EQ(tolm_bud_header_encode(&audio, 0, out, sizeof(out), &len), 0);
    TolmBudHeader video = make(1, 0x80);
    video.media_signal = 12;
    EXPECT_EQ(tolm_bud_header_encode(&video, 0, out, sizeof(out), &len), -1);
    // The compact form implies the default signal, deadline and media flag.
    TolmBudHeader compact = make(2, 0xC0);
    compact.timestamp = 500;
    ASSERT_EQ(tolm_bud_header_encode(&compact, 0, out, sizeof(out), &len), 0);
    ASSERT_EQ(tolm_bud_header_decode(out, len, &back, nullptr), 0);
    EXPECT_EQ(back.media_signal, 2);
    EXPECT_EQ(back.deadline, 25500u);
    EXPECT_EQ(back.media_flags, 1);
    EXPECT_EQ(tolm_bud_header_encode(&compact, 0, out, 21, &len), -3);
}

TEST(BudHeader, PacketEncodeAndDefaultFlags) {
    std::uint8_t flags = 0;
    ASSERT_EQ(tolm_bud_packet_default_flags(1, 0x88, &flags), 0);
    EXPECT_EQ(flags, 0x88 | 0x06);
    EXPECT_EQ(tolm_bud_packet_default_flags(1, 0x01, &flags), -1);
    EXPECT_EQ(tolm_bud_packet_priority_flag_bits(7), 0x06);
    TolmBudHeader h = make(6, 0x09);
    const Bytes payload = {1, 2, 3};
    std::uint8_t out[20];
    std::uint64_t total = 0;
    ASSERT_EQ(tolm_bud_packet_encode(&h, 0, payload.data(), 3, out, sizeof(out), &total), 0);
    EXPECT_EQ(total, 17u);
    EXPECT_EQ(tolm_bud_packet_encode(&h, 0, payload.data(), 3, out, 16, &total), -3);
    TolmBudHeader back;
    const std::uint8_t* p = nullptr;
    std::uint64_t plen = 0;
    ASSERT_EQ(tolm_bud_packet_decode(out, 17, &back, &p, &plen), 0);
    EXPECT_EQ(Bytes(p, p + plen), payload);
}

TEST(BudFragments, PlanSlicesAndReassembly) {
    TolmBudFragmentPlan plan;
    EXPECT_EQ(tolm_bud_fragment_plan(3000, 30, 1, &plan), -1);
    EXPECT_EQ(tolm_bud_fragment_plan(0, 1203, 1, &plan), -1);
    EXPECT_EQ(tolm_bud_fragment_plan(65536ull * 10, 40, 1, &plan), -1) << "65,536 fragments";
    ASSERT_EQ(tolm_bud_fragment_plan(3000, 1203, 77, &plan), 0);
    EXPECT_EQ(plan.bytes_per_fragment, 1173u);
    EXPECT_EQ(plan.fragment_count, 3u);

    Bytes message(3000);
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i * 7);
    TolmBudFragmentReassembly r;
    tolm_bud_fragment_reassembly_init(&r);
    std::vector<Bytes> datagrams;
    for (std::uint32_t i : {2u, 0u, 1u}) {
        TolmBudHeader h;
        std::uint64_t off = 0, len = 0;
        ASSERT_EQ(tolm_bud_fragment_header_for_slice(&plan, i, 5, 0x09, 100 + i, &h, &off, &len),
                  0);
        if (i == 2) {
            EXPECT_EQ(len, 654u);
        }
        Bytes d(30 + len);
        std::uint64_t total = 0;
        ASSERT_EQ(
            tolm_bud_packet_encode(&h, 0, message.data() + off, len, d.data(), d.size(), &total),
            0);
        TolmBudHeader back;
        const std::uint8_t* p;
        std::uint64_t plen;
        ASSERT_EQ(tolm_bud_packet_decode(d.data(), d.size(), &back, &p, &plen), 0);
        ASSERT_EQ(tolm_bud_fragment_reassembly_add(&r, &back, p, plen), 0);
        ASSERT_EQ(tolm_bud_fragment_reassembly_add(&r, &back, p, plen), 0) << "duplicate";
        if (i == 0) {
            Bytes other(p, p + plen);
            other[5] ^= 1;
            EXPECT_EQ(tolm_bud_fragment_reassembly_add(&r, &back, other.data(), plen), -1);
            // Overlapping slice under another index.
            TolmBudHeader overlap = back;
            overlap.fragment_index = 1;
            overlap.fragment_offset = 100;
            EXPECT_EQ(tolm_bud_fragment_reassembly_add(&r, &overlap, p, 200), -1);
        }
    }
    EXPECT_EQ(r.fragments_received, 3u);
    const std::uint8_t* got = nullptr;
    std::uint64_t got_len = 0;
    ASSERT_EQ(tolm_bud_fragment_reassembly_payload(&r, &got, &got_len), 0);
    EXPECT_EQ(Bytes(got, got + got_len), message);
    tolm_bud_fragment_reassembly_destroy(&r);
    EXPECT_EQ(tolm_bud_fragment_reassembly_payload(&r, &got, &got_len), -6);
}

TEST(BudFragments, PeerCannotDeclareAHugeMessage) {
    TolmBudFragmentReassembly r;
    tolm_bud_fragment_reassembly_init(&r);
    TolmBudHeader h = make(5, 0x29);
    h.fragment_count = 1;
    h.total_length = 0xFFFFFFF0u;
    const std::uint8_t byte = 1;
    EXPECT_EQ(tolm_bud_fragment_reassembly_add(&r, &h, &byte, 1), -1);
    EXPECT_EQ(r.active, 0);
    EXPECT_EQ(r.buffer, nullptr);
    tolm_bud_fragment_reassembly_destroy(&r);
}

Bytes input_datagram(const Bytes& packet) {
    Bytes out(packet.size() + 4);
    out[0] = 3;
    out[1] = 0;
    out[2] = static_cast<std::uint8_t>(packet.size() >> 8);
    out[3] = static_cast<std::uint8_t>(packet.size());
    std::copy(packet.begin(), packet.end(), out.begin() + 4);
    return out;
}

TEST(BudCompact, AudioAndInputRoundTrip) {
    // Audio: 10 bytes is too short, 11 bytes compacts to 7.
    Bytes audio = {2, 1, 0, 7, 1, 2, 3, 4, 5, 6, 7};
    Bytes out(100);
    std::uint64_t clen = 0;
    EXPECT_EQ(tolm_bud_compact_encode(2, 0, audio.data(), 10, out.data(), out.size(), &clen), -6);
    ASSERT_EQ(tolm_bud_compact_encode(2, 0, audio.data(), 11, out.data(), out.size(), &clen), 0);
    EXPECT_EQ(clen, 7u);
    Bytes full(100);
    std::uint64_t flen = 0;
    std::uint32_t seq = 9;
    ASSERT_EQ(tolm_bud_compact_decode(2, out.data(), clen, full.data(), full.size(), &flen, &seq),
              0);
    EXPECT_EQ(Bytes(full.begin(), full.begin() + flen), audio);

    // A realtime input packet: relative mouse move (magic 7).
    Bytes packet(64);
    std::uint64_t size = 0;
    ASSERT_EQ(tolm_input_encode_rel_mouse(3, -4, packet.data(), packet.size(), &size), 0);
    packet.resize(size);
    const Bytes datagram = input_datagram(packet);
    ASSERT_EQ(tolm_bud_compact_encode(3, 0xABCD, datagram.data(), datagram.size(), out.data(),
                                      out.size(), &clen),
              0);
    EXPECT_EQ(out[4], 7) << "kind byte carries the magic";
    EXPECT_EQ(clen, 5 + size - 8);
    ASSERT_EQ(tolm_bud_compact_decode(3, out.data(), clen, full.data(), full.size(), &flen, &seq),
              0);
    EXPECT_EQ(seq, 0xABCDu);
    EXPECT_EQ(Bytes(full.begin(), full.begin() + flen), datagram);
    // A reliable-route packet may not travel as realtime input.
    Bytes key(64);
    ASSERT_EQ(tolm_input_encode_keyboard(1, 65, 0, 0, key.data(), key.size(), &size), 0);
    key.resize(size);
    const Bytes key_datagram = input_datagram(key);
    EXPECT_EQ(tolm_bud_compact_encode(3, 1, key_datagram.data(), key_datagram.size(), out.data(),
                                      out.size(), &clen),
              -6);
}

TEST(BudCompact, EscapedMagicAndMalformedCompactForms) {
    // Horizontal scroll has a magic above 126: kind 127 and the 4-byte magic.
    Bytes packet(64);
    std::uint64_t size = 0;
    ASSERT_EQ(tolm_input_encode_scroll(5, 1, packet.data(), packet.size(), &size), 0);
    packet.resize(size);
    Bytes control(8 + size);
    control[1] = 5;
    control[7] = static_cast<std::uint8_t>(size);
    std::copy(packet.begin(), packet.end(), control.begin() + 8);
    Bytes out(100), full(100);
    std::uint64_t clen = 0, flen = 0;
    std::uint32_t seq = 0;
    ASSERT_EQ(tolm_bud_compact_encode(4, 0, control.data(), control.size(), out.data(), out.size(),
                                      &clen),
              0);
    EXPECT_EQ(out[0], 127);
    ASSERT_EQ(tolm_bud_compact_decode(4, out.data(), clen, full.data(), full.size(), &flen, &seq),
              0);
    EXPECT_EQ(Bytes(full.begin(), full.begin() + flen), control);
    EXPECT_EQ(tolm_bud_compact_decode(4, out.data(), clen, full.data(), 8 + clen, &flen, &seq), -3);
    // Kind 0, an escaped small magic, and a trace bit without a trace are refused.
    const Bytes bad[] = {{0x00, 1, 2}, {127, 5, 0, 0, 0, 1}, {0x85, 1, 2, 3}};
    for (const auto& b : bad) {
        EXPECT_EQ(
            tolm_bud_compact_decode(4, b.data(), b.size(), full.data(), full.size(), &flen, &seq),
            -1);
    }
    EXPECT_EQ(tolm_bud_compact_decode(1, bad[0].data(), 3, full.data(), full.size(), &flen, &seq),
              -1);
}

TEST(BudCompact, CapabilityRecord) {
    std::uint8_t rec[8];
    ASSERT_EQ(tolm_bud_compact_cap_encode(rec, 8), 0);
    EXPECT_EQ(tolm_bud_compact_cap_decode(rec, 8), 7);
    EXPECT_EQ(tolm_bud_compact_cap_decode(rec, 9), 0);
    rec[6] = 1;
    EXPECT_EQ(tolm_bud_compact_cap_decode(rec, 8), 0);
    EXPECT_EQ(tolm_bud_compact_feature(2), 1);
    EXPECT_EQ(tolm_bud_compact_feature(4), 2);
    EXPECT_EQ(tolm_bud_compact_feature(1), 0);
}

}  // namespace
