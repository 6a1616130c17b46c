#include "transport/video/video_packetizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "transport/video/video_reassembly.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Sent {
    TolmVideoHeader header;
    Bytes payload;
};

int collect(void* user, const TolmVideoHeader* h, const std::uint8_t* p, std::uint64_t len) {
    auto* out = static_cast<std::vector<Sent>*>(user);
    EXPECT_EQ(p == nullptr, len == 0);
    out->push_back({*h, p ? Bytes(p, p + len) : Bytes{}});
    return 0;
}

Bytes frame_of(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

TolmVideoPacketizerConfig config(std::uint64_t mtu = 1194) {
    TolmVideoPacketizerConfig c{};
    c.chunk_mtu = mtu;
    c.stream_index = 2;
    c.timestamp = 777;
    return c;
}

std::uint16_t index_of(const Sent& s) {
    return tolm_video_header_chunk_index(&s.header);
}
std::uint8_t flags_of(const Sent& s) {
    return tolm_video_header_chunk_flags(&s.header);
}

TEST(VideoPacketizer, EmptyFrameIsOneChunk) {
    auto c = config();
    std::vector<Sent> out;
    ASSERT_EQ(tolm_video_packetize(&c, 9, 0x01, 0x01, nullptr, 0, collect, &out), 0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].payload.empty());
    EXPECT_EQ(flags_of(out[0]), 0x01 | TOLM_VIDEO_FLAG_FIRST | TOLM_VIDEO_FLAG_LAST);
    out.clear();
    ASSERT_EQ(tolm_video_packetize_with_fec(&c, 9, 0, 0, nullptr, 0, 1, collect, &out), 0);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].payload, Bytes(1160, 0)) << "parity of one all-zero shard";
}

TEST(VideoPacketizer, LimitsAndArguments) {
    auto c = config(35);
    std::vector<Sent> out;
    const Bytes big = frame_of(4096, 1);
    EXPECT_EQ(tolm_video_packetize(&c, 1, 0, 0, big.data(), 4096, collect, &out), 0);
    EXPECT_EQ(out.size(), 4096u) << "MTU 35 gives 1-byte payloads";
    out.clear();
    EXPECT_EQ(tolm_video_packetize(&c, 1, 0, 0, big.data(), 4097, collect, &out), -3);
    for (std::uint64_t mtu : {34u, 65536u}) {
        c.chunk_mtu = mtu;
        EXPECT_EQ(tolm_video_packetize(&c, 1, 0, 0, big.data(), 10, collect, &out), -1);
    }
    c.chunk_mtu = 35;
    EXPECT_EQ(tolm_video_packetize(&c, 1, 0, 0, nullptr, 10, collect, &out), -1);
    EXPECT_EQ(tolm_video_packetize_with_fec(&c, 1, 0, 0, big.data(), 239, 17, collect, &out), -1);
    EXPECT_EQ(tolm_video_packetize_with_fec(&c, 1, 0, 0, big.data(), 240, 2, collect, &out), -3);
    out.clear();
    EXPECT_EQ(tolm_video_packetize_with_fec(&c, 1, 0, 0, big.data(), 239, 1, collect, &out), 0);
    EXPECT_EQ(out.size(), 240u);
    auto fail = [](void*, const TolmVideoHeader*, const std::uint8_t*, std::uint64_t) { return 1; };
    EXPECT_EQ(tolm_video_packetize(&c, 1, 0, 0, big.data(), 10, fail, nullptr), -5);
}

TEST(VideoPacketizer, HeaderFieldsAndCounter) {
    auto c = config(100);  // 66-byte payloads
    std::uint32_t counter = 41;
    c.chunk_counter = &counter;
    c.fec_percentage = 20;
    const Bytes f = frame_of(200, 2);
    std::vector<Sent> out;
    ASSERT_EQ(tolm_video_packetize_with_fec(&c, 0xABCDEF01, 0x07, 0x05, f.data(), f.size(), 1,
                                            collect, &out),
              0);
    ASSERT_EQ(out.size(), 5u);  // 4 data + 1 parity
    EXPECT_EQ(counter, 46u);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto* h = &out[i].header;
        EXPECT_EQ(tolm_video_header_sequence(h), 41 + i);
        EXPECT_EQ(tolm_video_header_frame_id(h), 0xABCDEF01u);
        EXPECT_EQ(tolm_video_header_frame_size(h), 200u);
        EXPECT_EQ(tolm_video_header_chunk_index(h), i);
        EXPECT_EQ(tolm_video_header_chunk_count(h), 4);
        EXPECT_EQ(tolm_video_header_stream_index(h), 2);
        EXPECT_EQ(tolm_video_header_frame_info(h), 0x05);
        EXPECT_EQ(tolm_video_header_fec_percentage(h), 20);
        EXPECT_EQ(tolm_video_header_timestamp(h), 777u);
    }
    EXPECT_EQ(flags_of(out[0]), 0x01 | TOLM_VIDEO_FLAG_FIRST);
    EXPECT_EQ(flags_of(out[1]), 0x01);
    EXPECT_EQ(flags_of(out[3]), 0x01 | TOLM_VIDEO_FLAG_LAST);
    EXPECT_EQ(flags_of(out[4]), 0x01 | TOLM_VIDEO_FLAG_PARITY | TOLM_VIDEO_FLAG_LAST);
    EXPECT_EQ(out[3].payload.size(), 2u);
    EXPECT_EQ(out[4].payload.size(), 66u);
}

TEST(VideoPacketizer, FramesBeyondFourGigabytesHitTheChunkLimit) {
    // A frame too large for the 32-bit size field needs far more than 4,096 chunks.
    auto c = config(65535);
    const Bytes f = frame_of(16, 3);
    std::vector<Sent> out;
    EXPECT_EQ(tolm_video_packetize(&c, 1, 0, 0, f.data(), 1ull << 32, collect, &out), -3);
    EXPECT_EQ(
        tolm_video_packetize_with_multi_fec(&c, 1, 0, 0, f.data(), 1ull << 32, 10, collect, &out),
        -3);
    EXPECT_TRUE(out.empty());
}

TEST(VideoPacketizer, MultiFecLayouts) {
    struct Case {
        std::uint64_t chunks;
        std::uint8_t pct;
        int groups;  // 0: plain
        int parity_total;
    } cases[] = {{239, 100, 1, 16}, {10, 1, 1, 1},   {240, 10, 2, 24},
                 {957, 10, 0, 0},   {956, 5, 4, 48}, {20, 0, 0, 0}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(testing::Message() << tc.chunks << " chunks at " << int(tc.pct) << "%");
        auto c = config(35 + 9);  // 10-byte payloads
        c.layout_flags = 0x01;
        c.group_layout = 0x03;
        c.fec_percentage = tc.pct;
        const Bytes f = frame_of(tc.chunks * 10, 4);
        std::vector<Sent> out;
        ASSERT_EQ(tolm_video_packetize_with_multi_fec(&c, 3, 0, 0, f.data(), f.size(), tc.pct,
                                                      collect, &out),
                  0);
        int parity = 0, firsts = 0, lasts = 0;
        std::set<int> groups;
        for (const auto& s : out) {
            const auto* h = &s.header;
            parity += (flags_of(s) & TOLM_VIDEO_FLAG_PARITY) ? 1 : 0;
            firsts += (flags_of(s) & TOLM_VIDEO_FLAG_FIRST) ? 1 : 0;
            lasts += (flags_of(s) & TOLM_VIDEO_FLAG_LAST) ? 1 : 0;
            if (tc.groups == 0) {
                EXPECT_EQ(tolm_video_header_layout_flags(h), 0);
                EXPECT_EQ(tolm_video_header_group_layout(h), 0);
                EXPECT_EQ(tolm_video_header_fec_percentage(h), 0);
            } else if (tc.groups > 1) {
                EXPECT_EQ(tolm_video_header_layout_flags(h), 0x11);
                EXPECT_EQ(tolm_video_header_group_layout(h) >> 6, tc.groups - 1);
                groups.insert((tolm_video_header_group_layout(h) >> 4) & 3);
            }
        }
        EXPECT_EQ(parity, tc.parity_total);
        EXPECT_EQ(firsts, 1);
        EXPECT_EQ(lasts, tc.groups == 0 ? 1 : 2);
        if (tc.groups > 1) {
            EXPECT_EQ(static_cast<int>(groups.size()), tc.groups);
        }
    }
}

// The receiver's view: chunks after the network, per FEC group.
struct Receiver {
    std::uint64_t payload;
    TolmVideoFrameDropState drop{};
    TolmVideoFecFrame groups[4];
    TolmVideoReassembly plain{};
    bool plain_begun = false;
    std::uint32_t frame_size = 0;
    int group_count = 1;
    bool fec = false;
    std::vector<Bytes> held;

    explicit Receiver(std::uint64_t p) : payload(p) {
        tolm_video_frame_drop_state_init(&drop);
        for (auto& g : groups) tolm_video_fec_frame_init(&g);
    }
    ~Receiver() {
        for (auto& g : groups) tolm_video_fec_frame_cleanup(&g);
    }

    void take(const Bytes& datagram) {
        TolmVideoHeader h;
        const std::uint8_t* p = nullptr;
        std::uint64_t len = 0;
        ASSERT_EQ(tolm_video_decode_datagram(datagram.data(), datagram.size(), &h, &p, &len), 0);
        if (!tolm_video_header_frame_accepts(&drop, &h)) return;
        frame_size = tolm_video_header_frame_size(&h);
        const bool multi = tolm_video_header_layout_flags(&h) & TOLM_VIDEO_LAYOUT_MULTI_FEC;
        const int g = multi ? (tolm_video_header_group_layout(&h) >> 4) & 3 : 0;
        if (multi) group_count = (tolm_video_header_group_layout(&h) >> 6) + 1;
        if (tolm_video_header_fec_percentage(&h) != 0 || multi ||
            (tolm_video_header_chunk_flags(&h) & TOLM_VIDEO_FLAG_PARITY)) {
            fec = true;
        }
        if (len > 0) {
            const int rc = tolm_video_fec_frame_add(&groups[g], &h, p, len, 1);
            // Only the last data chunk may be refused (it cannot set a group up);
            // it is offered again once the group is set up.
            if (rc != 0) {
                EXPECT_EQ(tolm_video_header_chunk_index(&h) + 1, tolm_video_header_chunk_count(&h));
                held.push_back(datagram);
            }
        }
        if (!plain_begun) {
            ASSERT_EQ(tolm_video_reassembly_begin(&plain, &h) == 0 ||
                          (tolm_video_header_chunk_flags(&h) & TOLM_VIDEO_FLAG_PARITY),
                      true);
            plain_begun = !(tolm_video_header_chunk_flags(&h) & TOLM_VIDEO_FLAG_PARITY);
        } else if (!(tolm_video_header_chunk_flags(&h) & TOLM_VIDEO_FLAG_PARITY)) {
            tolm_video_reassembly_add(&plain, &h);
        }
    }

    // The rebuilt frame, or nothing when it cannot be rebuilt.
    std::optional<Bytes> frame() {
        const auto again = std::move(held);
        held.clear();
        for (const auto& d : again) take(d);
        Bytes out;
        for (int g = 0; g < group_count; ++g) {
            const std::uint64_t begin = std::uint64_t{frame_size} * g / group_count;
            const std::uint64_t end = g == group_count - 1
                                          ? frame_size
                                          : std::uint64_t{frame_size} * (g + 1) / group_count;
            TolmVideoFecFrame& f = groups[g];
            if (!tolm_video_fec_frame_complete(&f)) {
                if (!tolm_video_fec_frame_recoverable(&f)) return std::nullopt;
                if (tolm_video_fec_frame_reconstruct(&f) != 0) return std::nullopt;
            }
            for (std::uint16_t i = 0; i < f.data_count; ++i) {
                std::uint64_t len = 0;
                const std::uint8_t* c = tolm_video_fec_frame_get_chunk(&f, i, &len);
                if (c == nullptr) return std::nullopt;
                const std::uint64_t want = std::min(payload, end - begin - i * payload);
                out.insert(out.end(), c, c + want);
            }
        }
        return out;
    }
};

Bytes datagram(const Sent& s) {
    Bytes out(s.payload.size() + 34);
    std::uint64_t size = 0;
    EXPECT_EQ(tolm_video_encode_datagram(&s.header, s.payload.data(), s.payload.size(), out.data(),
                                         out.size(), &size),
              0);
    return out;
}

TEST(VideoPacketizer, LossReorderDuplicateRoundTrip) {
    struct Case {
        const char* name;
        std::size_t frame_bytes;
        std::uint64_t mtu;
        int parity;  // single group; 0: multi-FEC with pct
        std::uint8_t pct;
        std::vector<int> drop;  // sending positions lost
        bool reorder;
        bool duplicate;
        bool rebuilds;
    } cases[] = {
        {"no loss", 5000, 1194, 2, 0, {}, false, false, true},
        {"lose two data", 5000, 1194, 2, 0, {0, 3}, true, false, true},
        {"lose data and parity", 5000, 1194, 2, 0, {1, 5}, false, true, true},
        {"too much loss", 5000, 1194, 2, 0, {0, 1, 2}, true, false, false},
        {"lose the short last chunk", 5000, 1194, 1, 0, {4}, false, false, true},
        {"pct-derived parity", 20000, 1194, 0, 20, {2, 4, 6, 8}, true, true, true},
        // 50-byte payloads: 300 chunks in two groups.
        {"two groups", 300 * 50, 84, 0, 10, {0, 1, 2, 260, 261}, true, true, true},
        {"two groups, one lost too much",
         300 * 50,
         84,
         0,
         2,
         {0, 1, 2, 3, 4, 5},
         false,
         false,
         false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto c = config(tc.mtu);
        const std::uint64_t p = c.chunk_mtu - 34;
        const Bytes f = frame_of(tc.frame_bytes, 5);
        std::vector<Sent> sent;
        if (tc.parity > 0) {
            ASSERT_EQ(tolm_video_packetize_with_fec(&c, 70, 1, 0, f.data(), f.size(), tc.parity,
                                                    collect, &sent),
                      0);
        } else {
            ASSERT_EQ(tolm_video_packetize_with_multi_fec(&c, 70, 1, 0, f.data(), f.size(), tc.pct,
                                                          collect, &sent),
                      0);
        }
        std::vector<Bytes> wire;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            if (std::find(tc.drop.begin(), tc.drop.end(), static_cast<int>(i)) != tc.drop.end()) {
                continue;
            }
            wire.push_back(datagram(sent[i]));
            if (tc.duplicate && i % 3 == 0) wire.push_back(wire.back());
        }
        if (tc.reorder) std::shuffle(wire.begin(), wire.end(), std::mt19937(9));
        Receiver rx(p);
        for (const auto& d : wire) rx.take(d);
        const auto got = rx.frame();
        EXPECT_EQ(got.has_value(), tc.rebuilds);
        if (got) {
            EXPECT_EQ(*got, f);
        }
    }
}

TEST(VideoPacketizer, ParityCountAlwaysDerivableByReceivers) {
    // Whatever parity count the caller asks for, receivers must derive the count the
    // sender used from byte 21, or they would rebuild with another matrix.
    for (std::uint64_t n : {1u, 3u, 7u, 150u, 199u, 239u}) {
        for (int k = 1; k <= 16; ++k) {
            auto c = config(35 + 9);
            const Bytes f = frame_of(n * 10, 6);
            std::vector<Sent> out;
            ASSERT_EQ(tolm_video_packetize_with_fec(&c, 1, 0, 0, f.data(), f.size(),
                                                    static_cast<std::uint8_t>(k), collect, &out),
                      0);
            const int sent_parity = static_cast<int>(out.size() - n);
            for (const auto& s : out) {
                ASSERT_EQ(tolm_video_parity_count_rule(static_cast<std::uint32_t>(n),
                                                       tolm_video_header_fec_percentage(&s.header)),
                          sent_parity)
                    << "n=" << n << " k=" << k;
            }
        }
    }
}

TEST(VideoDatagram, Codec) {
    TolmVideoHeader h{};
    h.bytes[0] = 0xAA;
    const Bytes payload = {1, 2, 3};
    std::uint64_t size = 0;
    Bytes out(40);
    EXPECT_EQ(tolm_video_encode_datagram(&h, payload.data(), 3, out.data(), 36, &size), -3);
    EXPECT_EQ(size, 37u);
    EXPECT_EQ(tolm_video_encode_datagram(&h, nullptr, 3, out.data(), 40, &size), -1);
    EXPECT_EQ(tolm_video_encode_datagram(&h, payload.data(), 65506, out.data(), 40, &size), -3);
    ASSERT_EQ(tolm_video_encode_datagram(&h, payload.data(), 3, out.data(), 40, &size), 0);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), (Bytes{1, 3, 0, 33}));
    TolmVideoHeader back{};
    const std::uint8_t* p = nullptr;
    std::uint64_t len = 0;
    ASSERT_EQ(tolm_video_decode_datagram(out.data(), 40, &back, &p, &len), 0);  // trailing ignored
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(back.bytes[0], 0xAA);
    EXPECT_EQ(p, out.data() + 34);
    out[3] = 29;
    EXPECT_EQ(tolm_video_decode_datagram(out.data(), 40, &back, &p, &len), -3);
    out[3] = 33;
    EXPECT_EQ(tolm_video_decode_datagram(out.data(), 36, &back, &p, &len), -3);
    EXPECT_EQ(tolm_video_decode_datagram(out.data(), 33, &back, &p, &len), -1);
    out[0] = 2;
    EXPECT_EQ(tolm_video_decode_datagram(out.data(), 40, &back, &p, &len), -1);
}

TEST(VideoReceive, FrameFilter) {
    TolmVideoFrameDropState s;
    tolm_video_frame_drop_state_init(&s);
    EXPECT_EQ(tolm_video_frame_drop_state_accepts(nullptr, 1), 0);
    for (auto [id, want] : {std::pair{5u, 1}, {5u, 1}, {6u, 1}, {4u, 0}, {0xFFFFFFFFu, 0}}) {
        EXPECT_EQ(tolm_video_frame_drop_state_accepts(&s, id), want) << id;
    }
    tolm_video_frame_drop_state_init(&s);
    EXPECT_EQ(tolm_video_frame_drop_state_accepts(&s, 0xFFFFFFFF), 1);
    EXPECT_EQ(tolm_video_frame_drop_state_accepts(&s, 0), 1);
    tolm_video_frame_drop_state_init(&s);
    EXPECT_EQ(tolm_video_frame_drop_state_accepts_with_timestamp(&s, 1, 500), 1);
    EXPECT_EQ(tolm_video_frame_drop_state_accepts_with_timestamp(&s, 2, 400), 1);
    EXPECT_EQ(s.newest_frame_id, 2u);
    EXPECT_EQ(s.newest_timestamp, 500u);
}

TolmVideoHeader header(std::uint32_t frame, std::uint16_t index, std::uint16_t count,
                       std::uint8_t flags = 0, std::uint8_t pct = 0) {
    TolmVideoHeader h{};
    tolm::video::put_be(h.bytes + 4, 4, frame);
    tolm::video::put_be(h.bytes + 12, 2, index);
    tolm::video::put_be(h.bytes + 14, 2, count);
    h.bytes[17] = flags;
    h.bytes[21] = pct;
    return h;
}

TEST(VideoReceive, Reassembly) {
    TolmVideoReassembly r;
    auto h0 = header(1, 0, 3);
    ASSERT_EQ(tolm_video_reassembly_begin(&r, &h0), 0);
    EXPECT_EQ(tolm_video_reassembly_add(&r, &h0), 0);
    EXPECT_EQ(r.received, 1);
    auto h3 = header(1, 3, 3);
    EXPECT_EQ(tolm_video_reassembly_add(&r, &h3), -1);
    auto other = header(2, 1, 3);
    EXPECT_EQ(tolm_video_reassembly_add(&r, &other), -1);
    for (std::uint16_t i : {1, 2}) {
        auto h = header(1, i, 3);
        EXPECT_EQ(tolm_video_reassembly_add(&r, &h), 0);
    }
    EXPECT_EQ(tolm_video_reassembly_complete(&r), 1);
    auto bad = header(1, 0, 4097);
    EXPECT_EQ(tolm_video_reassembly_begin(&r, &bad), -1);
    auto zero = header(1, 0, 0);
    EXPECT_EQ(tolm_video_reassembly_begin(&r, &zero), -1);
}

TEST(VideoReceive, FecFrameSetUp) {
    TolmVideoFecFrame f;
    tolm_video_fec_frame_init(&f);
    const Bytes chunk(8, 1);
    auto last = header(1, 3, 4);
    EXPECT_EQ(tolm_video_fec_frame_add(&f, &last, chunk.data(), 8, 0), -1);
    EXPECT_EQ(f.active, 0);
    // Byte 21 = 25 for 4 chunks implies 1 parity; parity number 2 sets up 3.
    auto p2 = header(1, 6, 4, TOLM_VIDEO_FLAG_PARITY, 25);
    ASSERT_EQ(tolm_video_fec_frame_add(&f, &p2, chunk.data(), 8, 0), 0);
    EXPECT_EQ(f.parity_count, 3);
    auto p5 = header(1, 9, 4, TOLM_VIDEO_FLAG_PARITY, 25);
    EXPECT_EQ(tolm_video_fec_frame_add(&f, &p5, chunk.data(), 8, 0), -1);
    auto too_long = header(1, 0, 4, 0, 25);
    EXPECT_EQ(tolm_video_fec_frame_add(&f, &too_long, Bytes(9).data(), 9, 0), -1);
    auto other_frame = header(2, 0, 4, 0, 25);
    EXPECT_EQ(tolm_video_fec_frame_add(&f, &other_frame, chunk.data(), 8, 0), -1);
    auto many = header(1, 0, 240);
    EXPECT_EQ(tolm_video_fec_frame_add(&f, &many, chunk.data(), 8, 0), -1);
    std::uint64_t len = 7;
    EXPECT_EQ(tolm_video_fec_frame_get_chunk(&f, 0, &len), nullptr);
    EXPECT_EQ(len, 0u);
    tolm_video_fec_frame_cleanup(&f);
    EXPECT_EQ(tolm_video_fec_frame_reconstruct(&f), -1);
}

TEST(VideoReceive, BorrowedFecFrameRebuildsIntoBuffer) {
    auto c = config(35 + 16);                 // 17-byte payloads
    const Bytes f = frame_of(17 * 5 + 4, 8);  // 6 chunks, last short
    std::vector<Sent> sent;
    ASSERT_EQ(tolm_video_packetize_with_fec(&c, 4, 0, 0, f.data(), f.size(), 2, collect, &sent), 0);
    Bytes buffer(f.size(), 0);
    TolmVideoFecFrame rx;
    tolm_video_fec_frame_init(&rx);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        if (i == 1 || i == 5) continue;  // lose a middle chunk and the short last one
        const Sent& s = sent[i];
        const std::uint16_t index = index_of(s);
        const bool parity = flags_of(s) & TOLM_VIDEO_FLAG_PARITY;
        const std::uint8_t* chunk = s.payload.data();
        if (!parity && index < 5) {
            std::copy(s.payload.begin(), s.payload.end(), buffer.begin() + index * 17);
            chunk = buffer.data() + index * 17;
        }
        ASSERT_EQ(tolm_video_fec_frame_add_borrowed(&rx, &s.header, chunk, s.payload.size(), 0,
                                                    buffer.data(), buffer.size(), f.size()),
                  0)
            << i;
    }
    ASSERT_EQ(tolm_video_fec_frame_reconstruct(&rx), 0);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 85), Bytes(f.begin(), f.begin() + 85));
    std::uint64_t len = 0;
    const std::uint8_t* last = tolm_video_fec_frame_get_chunk(&rx, 5, &len);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(Bytes(last, last + 4), Bytes(f.begin() + 85, f.end()));
    Bytes other(f.size());
    EXPECT_EQ(tolm_video_fec_frame_add_borrowed(&rx, &sent[0].header, sent[0].payload.data(), 17, 0,
                                                other.data(), other.size(), f.size()),
              -1);
    tolm_video_fec_frame_cleanup(&rx);
}

}  // namespace
