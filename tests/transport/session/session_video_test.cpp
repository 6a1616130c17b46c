#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "session_test_support.h"
#include "transport/session/bud_session.h"
#include "transport/video/video_packetizer.h"
#include "transport/video/video_reassembly.h"

namespace {

using tolm::test::LinkedPair;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kChunkMtu = TOLM_VIDEO_DATAGRAM_OVERHEAD + 1160;
constexpr uint64_t kChunkPayload = 1160;

struct Chunk {
    TolmVideoHeader header;
    Bytes payload;
};

int collect(void* user, const TolmVideoHeader* h, const uint8_t* p, uint64_t n) {
    static_cast<std::vector<Chunk>*>(user)->push_back({*h, Bytes(p, p + n)});
    return 0;
}

Bytes frame_bytes(size_t size, uint32_t seed) {
    Bytes f(size);
    for (size_t i = 0; i < size; ++i) f[i] = static_cast<uint8_t>((i * 131 + seed * 7) >> 3);
    return f;
}

// Chunks of one frame; a keyframe (frame info bit 0, first chunk flagged) when asked.
std::vector<Chunk> packetize(uint32_t frame_id, const Bytes& frame, bool keyframe, uint8_t stream,
                             uint8_t fec_percentage) {
    TolmVideoPacketizerConfig c{};
    c.chunk_mtu = kChunkMtu;
    c.stream_index = stream;
    c.timestamp = 1000 + frame_id;
    std::vector<Chunk> out;
    const int rc = fec_percentage != 0
                       ? tolm_video_packetize_with_multi_fec(
                             &c, frame_id, keyframe ? 1 : 0, keyframe ? 1 : 0, frame.data(),
                             frame.size(), fec_percentage, collect, &out)
                       : tolm_video_packetize(&c, frame_id, keyframe ? 1 : 0, keyframe ? 1 : 0,
                                              frame.data(), frame.size(), collect, &out);
    EXPECT_EQ(rc, 0);
    return out;
}

std::vector<TolmQuicVideoDatagramPart> parts_of(const std::vector<Chunk>& chunks, size_t from,
                                                size_t count, uint32_t delivery_us = 0,
                                                uint8_t flush = 0) {
    std::vector<TolmQuicVideoDatagramPart> parts;
    for (size_t i = from; i < from + count && i < chunks.size(); ++i) {
        parts.push_back({&chunks[i].header, chunks[i].payload.data(), chunks[i].payload.size(), 0,
                         delivery_us, flush});
    }
    return parts;
}

int send_all(TolmBudSession* s, const std::vector<Chunk>& chunks, uint32_t delivery_us = 0,
             uint8_t flush = 0) {
    for (size_t i = 0; i < chunks.size(); i += 64) {
        auto parts = parts_of(chunks, i, 64, delivery_us, i == 0 ? flush : 0);
        const int rc = tolm_bud_session_send_video_datagram_parts_batch(
            s, parts.data(), static_cast<uint32_t>(parts.size()));
        if (rc != 0) return rc;
    }
    return 0;
}

// Rebuilds one frame from received video datagrams through its FEC groups.
struct FrameReceiver {
    TolmVideoFecFrame groups[4];
    uint32_t frame_size = 0;
    int group_count = 1;
    std::vector<Bytes> held;
    uint64_t chunks = 0;

    FrameReceiver() {
        for (auto& g : groups) tolm_video_fec_frame_init(&g);
    }
    ~FrameReceiver() {
        for (auto& g : groups) tolm_video_fec_frame_cleanup(&g);
    }

    void take(const Bytes& datagram) {
        TolmVideoHeader h;
        const uint8_t* p = nullptr;
        uint64_t len = 0;
        ASSERT_EQ(tolm_video_decode_datagram(datagram.data(), datagram.size(), &h, &p, &len), 0);
        ++chunks;
        frame_size = tolm_video_header_frame_size(&h);
        const bool multi = tolm_video_header_layout_flags(&h) & TOLM_VIDEO_LAYOUT_MULTI_FEC;
        const int g = multi ? (tolm_video_header_group_layout(&h) >> 4) & 3 : 0;
        if (multi) group_count = (tolm_video_header_group_layout(&h) >> 6) + 1;
        // The last data chunk cannot set a group up; it is offered again later.
        if (len > 0 && tolm_video_fec_frame_add(&groups[g], &h, p, len, 1) != 0) {
            held.push_back(datagram);
        }
    }

    std::optional<Bytes> frame() {
        const auto again = std::move(held);
        held.clear();
        for (const auto& d : again) take(d);
        Bytes out;
        for (int g = 0; g < group_count; ++g) {
            const uint64_t begin = uint64_t{frame_size} * g / group_count;
            const uint64_t end =
                g == group_count - 1 ? frame_size : uint64_t{frame_size} * (g + 1) / group_count;
            TolmVideoFecFrame& f = groups[g];
            if (!tolm_video_fec_frame_complete(&f)) {
                if (!tolm_video_fec_frame_recoverable(&f) ||
                    tolm_video_fec_frame_reconstruct(&f) != 0) {
                    return std::nullopt;
                }
            }
            for (uint16_t i = 0; i < f.data_count; ++i) {
                uint64_t len = 0;
                const uint8_t* c = tolm_video_fec_frame_get_chunk(&f, i, &len);
                if (c == nullptr) return std::nullopt;
                const uint64_t want =
                    std::min<uint64_t>(kChunkPayload, end - begin - i * kChunkPayload);
                out.insert(out.end(), c, c + want);
            }
        }
        return out;
    }
};

bool drain_video(TolmBudSession* s, FrameReceiver* rx) {
    TolmBudReceivedPacket packet{};
    bool any = false;
    while (tolm_bud_session_take_video(s, &packet) == 0) {
        rx->take(Bytes(packet.data, packet.data + packet.length));
        tolm_bud_received_packet_release(&packet);
        any = true;
    }
    return any;
}

using tolm::test::counters;

}  // namespace

TEST(BudSessionVideo, KeyframeOf200KbArrivesThroughFecOverALossyLink) {
    LinkedPair p;
    p.link.drop_every = 23;  // about 4 % lost, plus duplicates and swaps
    p.link.dup_every = 11;
    p.link.swap_every = 5;
    ASSERT_TRUE(p.connect());
    const Bytes frame = frame_bytes(200 * 1024, 3);
    const auto chunks = packetize(1, frame, true, 0, 20);
    ASSERT_GT(chunks.size(), 180u);
    ASSERT_EQ(send_all(p.host.get(), chunks), 0);
    FrameReceiver rx;
    std::optional<Bytes> got;
    ASSERT_TRUE(p.run([&] {
        if (drain_video(p.client.get(), &rx) || !got) got = rx.frame();
        return got.has_value();
    }));
    EXPECT_EQ(*got, frame);
    EXPECT_GE(counters(p.host.get()).video_chunks_sent, chunks.size());
}

TEST(BudSessionVideo, LostReferenceHeaderIsRequestedAndSentAgain) {
    LinkedPair p;
    p.link.lossless();
    ASSERT_TRUE(p.connect());
    // Plain chunks without parity: every chunk must come through.
    const Bytes frame = frame_bytes(8 * 1160, 5);
    const auto chunks = packetize(1, frame, true, 0, 0);
    // The first chunk carries the full header the later ones point back to; lose it.
    // Chosen by size, so a keep-alive sent meanwhile by the driver is not lost instead.
    p.link.drop_next_longer_than_on(0, 1000);
    ASSERT_EQ(send_all(p.host.get(), chunks), 0);
    FrameReceiver rx;
    ASSERT_TRUE(p.run([&] {
        drain_video(p.client.get(), &rx);
        return rx.chunks >= chunks.size();
    }));
    EXPECT_GE(counters(p.client.get()).repair_requests_sent, 1u);
    EXPECT_GE(counters(p.host.get()).video_retransmissions, 1u);
    EXPECT_EQ(rx.frame(), frame);
}

TEST(BudSessionVideo, BatchArgumentsAreCheckedBeforeAnythingIsQueued) {
    LinkedPair p;
    ASSERT_TRUE(p.connect());
    TolmBudSession* h = p.host.get();
    const auto chunks = packetize(5, frame_bytes(80 * 1160, 1), true, 0, 0);
    ASSERT_GE(chunks.size(), 65u);
    auto parts = parts_of(chunks, 0, 65);
    EXPECT_EQ(tolm_bud_session_send_video_datagram_parts_batch(h, parts.data(), 65), -1);
    EXPECT_EQ(tolm_bud_session_send_video_datagram_parts_batch(h, parts.data(), 0), -1);
    Bytes big(1161, 1);
    auto one = parts_of(chunks, 1, 1);
    one[0].payload = big.data();
    one[0].payload_length = big.size();
    EXPECT_EQ(tolm_bud_session_send_video_datagram_parts_batch(h, one.data(), 1), -3);
    one[0].header = nullptr;
    EXPECT_EQ(tolm_bud_session_send_video_datagram_parts_batch(h, one.data(), 1), -1);
    EXPECT_EQ(counters(h).video_packets_sent, 0u);

    // Frames of one stream never run backwards within a batch.
    const auto later = packetize(6, frame_bytes(1000, 2), false, 0, 0);
    std::vector<TolmQuicVideoDatagramPart> backwards = {
        {&later[0].header, later[0].payload.data(), later[0].payload.size(), 0, 50000, 0},
        {&chunks[0].header, chunks[0].payload.data(), chunks[0].payload.size(), 0, 50000, 0},
    };
    EXPECT_EQ(tolm_bud_session_send_video_datagram_parts_batch(h, backwards.data(), 2), -7);
    EXPECT_EQ(counters(h).video_packets_sent, 0u);
}

TEST(BudSessionVideo, PendingLimitFlushAndLateFramesWhileTheLinkIsDown) {
    LinkedPair p;
    ASSERT_TRUE(p.connect());
    TolmBudSession* h = p.host.get();
    p.link.refuse_sends[0] = true;  // everything stays pending

    // A keyframe start with the flush flag removes older queued frames of its stream.
    const auto old_frame = packetize(10, frame_bytes(3 * 1160, 1), false, 0, 0);
    const auto keyframe = packetize(11, frame_bytes(2 * 1160, 2), true, 0, 0);
    ASSERT_EQ(send_all(h, old_frame, 5000000), 0);
    ASSERT_EQ(send_all(h, keyframe, 5000000, 1), 0);
    EXPECT_EQ(counters(h).video_superseded, old_frame.size());

    // Once the deadline of a queued frame has passed, the frame and everything after it
    // on its stream go, and the stream takes only a new keyframe.
    const auto late = packetize(12, frame_bytes(2 * 1160, 3), false, 1, 0);
    ASSERT_EQ(send_all(h, late, 1000), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    tolm_bud_session_tick(h);
    EXPECT_GE(counters(h).video_pending_dropped, late.size());
    const auto delta = packetize(13, frame_bytes(1160, 4), false, 1, 0);
    EXPECT_EQ(send_all(h, delta, 50000), -7);
    const auto fresh = packetize(14, frame_bytes(1160, 5), true, 1, 0);
    EXPECT_EQ(send_all(h, fresh, 50000), 0);

    // At most 4,000 chunks wait.
    int rc = 0;
    for (uint32_t id = 20; id < 26 && rc == 0; ++id) {
        const auto many = packetize(id, frame_bytes(1000 * 1160, id), false, 2, 0);
        for (size_t i = 0; i < many.size() && rc == 0; i += 64) {
            auto parts = parts_of(many, i, 64);
            rc = tolm_bud_session_send_video_datagram_parts_batch(
                h, parts.data(), static_cast<uint32_t>(parts.size()));
        }
    }
    EXPECT_EQ(rc, -4);
}
