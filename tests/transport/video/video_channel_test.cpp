#include "transport/video/video_channel.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using tolm::video::get_be;
using tolm::video::put_be;

struct ChannelDeleter {
    void operator()(TolmBudVideoChannel* c) const { tolm_bud_video_channel_destroy(c); }
};
using Channel = std::unique_ptr<TolmBudVideoChannel, ChannelDeleter>;

Channel make_channel() {
    Channel c(tolm_bud_video_channel_create());
    EXPECT_NE(c, nullptr);
    return c;
}

TolmVideoHeader header(std::uint32_t counter, std::uint32_t frame, std::uint16_t index,
                       std::uint16_t count = 10, std::uint8_t kind = 0, std::uint8_t stream = 1,
                       std::uint8_t flags = 0) {
    TolmVideoHeader h{};
    put_be(h.bytes, 4, counter);
    put_be(h.bytes + 4, 4, frame);
    put_be(h.bytes + 8, 4, 0xABCD);
    put_be(h.bytes + 12, 2, index);
    put_be(h.bytes + 14, 2, count);
    h.bytes[16] = stream;
    h.bytes[17] = kind;
    h.bytes[18] = flags;
    for (int i = 19; i < 30; ++i) h.bytes[i] = static_cast<std::uint8_t>(i);
    return h;
}

Bytes encode(TolmBudVideoChannel* c, std::uint32_t seq, const TolmVideoHeader& h,
             std::size_t payload = 20) {
    Bytes body(payload, static_cast<std::uint8_t>(seq));
    Bytes out(TOLM_BUD_VIDEO_CHANNEL_MAX_PACKET);
    std::uint64_t written = 0;
    EXPECT_EQ(tolm_bud_video_channel_encode(c, seq, &h, body.data(), body.size(), out.data(),
                                            out.size(), &written),
              0);
    out.resize(written);
    return out;
}

// Sends frame `frame` as `n` chunks starting at sequence `seq`, remembering each.
std::vector<Bytes> send_frame(TolmBudVideoChannel* c, std::uint32_t seq, std::uint32_t frame,
                              std::uint16_t n, std::uint64_t now = 1000, std::uint8_t kind = 0,
                              std::uint8_t flags = 0) {
    std::vector<Bytes> out;
    for (std::uint16_t i = 0; i < n; ++i) {
        const auto h = header(frame * 100 + i, frame, i, n, kind, 1, flags);
        out.push_back(encode(c, seq + i, h));
        EXPECT_EQ(tolm_bud_video_channel_remember_sent(c, seq + i, out.back().data(),
                                                       out.back().size(), now, now + 10'000'000),
                  0);
    }
    return out;
}

struct Delivered {
    TolmVideoHeader header;
    Bytes payload;
};

int collect(void* ctx, const TolmVideoHeader* h, const std::uint8_t* p, std::uint64_t len) {
    static_cast<std::vector<Delivered>*>(ctx)->push_back({*h, Bytes(p, p + len)});
    return 0;
}

int refuse(void*, const TolmVideoHeader*, const std::uint8_t*, std::uint64_t) {
    return -1;
}

TEST(VideoChannel, HeaderValidityRule) {
    struct Case {
        std::uint16_t index, count;
        std::uint8_t kind;
        int rc;
    } cases[] = {{0, 1, 0, 0},     {9, 10, 7, 0},   {10, 10, 0, -1}, {0, 0, 0, -1},
                 {0, 4097, 0, -1}, {0, 4096, 0, 0}, {10, 10, 8, 0},  {264, 10, 15, 0},
                 {265, 10, 8, -1}, {9, 10, 8, -1},  {0, 10, 16, -1}};
    for (const auto& k : cases) {
        const auto h = header(0, 0, k.index, k.count, k.kind);
        EXPECT_EQ(tolm_bud_video_channel_validate_header(&h), k.rc)
            << k.index << "/" << k.count << "/" << +k.kind;
    }
}

TEST(VideoChannel, CompactPrefixOnlyWhenReferenceMatches) {
    auto c = make_channel();
    auto p = send_frame(c.get(), 50, 7, 3);
    ASSERT_EQ(p[0].size(), 31u + 20);
    EXPECT_EQ(p[0][0], 0x80);
    ASSERT_EQ(p[1].size(), 5u + 20);
    EXPECT_EQ(get_be(p[1].data() + 1, 2), 1u);  // delta to sequence 50
    EXPECT_EQ(get_be(p[1].data() + 3, 2), 1u);
    std::uint32_t need = 0;
    ASSERT_EQ(tolm_bud_video_channel_metadata_sequence(52, p[2].data(), p[2].size(), &need), 0);
    EXPECT_EQ(need, 50u);

    // Packet counter that does not step with the index: full form.
    EXPECT_EQ(encode(c.get(), 53, header(999, 7, 3))[0] & 0x80, 0x80);
    // Different frame fields: full form.
    EXPECT_EQ(encode(c.get(), 54, header(803, 8, 3))[0] & 0x80, 0x80);
}

TEST(VideoChannel, PreparedMetadataServesBeforeAnythingIsSent) {
    auto c = make_channel();
    const auto h0 = header(100, 1, 0);
    ASSERT_EQ(tolm_bud_video_channel_prepare_metadata(c.get(), 10, &h0), 0);
    EXPECT_EQ(encode(c.get(), 11, header(101, 1, 1)).size(), 25u);
    tolm_bud_video_channel_clear_tx_metadata(c.get());
    EXPECT_EQ(encode(c.get(), 11, header(101, 1, 1)).size(), 51u);
}

TEST(VideoChannel, PayloadLimitsAndCapacity) {
    auto c = make_channel();
    const auto h = header(0, 1, 0);
    Bytes body(1187), out(2000);
    std::uint64_t w = 0;
    EXPECT_EQ(tolm_bud_video_channel_encode(c.get(), 1, &h, body.data(), 1161, out.data(),
                                            out.size(), &w),
              -3);
    EXPECT_EQ(
        tolm_bud_video_channel_encode(c.get(), 1, &h, body.data(), 1160, out.data(), 1190, &w), -3);
    ASSERT_EQ(tolm_bud_video_channel_encode(c.get(), 1, &h, body.data(), 1160, out.data(),
                                            out.size(), &w),
              0);
    EXPECT_EQ(w, 1191u);
    ASSERT_EQ(tolm_bud_video_channel_prepare_metadata(c.get(), 1, &h), 0);
    const auto h1 = header(1, 1, 1);
    EXPECT_EQ(tolm_bud_video_channel_encode(c.get(), 2, &h1, body.data(), 1187, out.data(),
                                            out.size(), &w),
              -3);
    ASSERT_EQ(tolm_bud_video_channel_encode(c.get(), 2, &h1, body.data(), 1186, out.data(),
                                            out.size(), &w),
              0);
    EXPECT_EQ(w, 1191u);
}

TEST(VideoChannel, MalformedPacketsRefused) {
    auto c = make_channel();
    auto good = encode(c.get(), 1, header(0, 1, 0));
    Bytes mismatch = good;
    mismatch[0] = 0x81;  // kind in byte 0 differs from the header
    Bytes bits = good;
    bits[0] |= 0x10;
    const Bytes zero_delta = {0, 0, 0, 0, 1, 9};
    const Bytes short_compact = {0, 0, 1, 0};
    const Bytes big(1192, 0);
    for (const Bytes* p :
         std::vector<const Bytes*>{&mismatch, &bits, &zero_delta, &short_compact, &big}) {
        EXPECT_EQ(tolm_bud_video_channel_remember_sent(c.get(), 5, p->data(), p->size(), 1, 2), -1);
        EXPECT_EQ(tolm_bud_video_channel_receive(c.get(), 5, p->data(), p->size(), nullptr, collect,
                                                 nullptr),
                  -1);
    }
    EXPECT_EQ(tolm_bud_video_channel_remember_sent(c.get(), 5, good.data(), good.size(), 2, 2), -1);
}

TEST(VideoChannel, ReceiveRebuildsHeadersAndParksUntilReferenceArrives) {
    auto tx = make_channel();
    auto rx = make_channel();
    auto p = send_frame(tx.get(), 200, 3, 4);
    std::vector<Delivered> got;
    // Compact packets first: parked.
    for (int i : {3, 1}) {
        EXPECT_EQ(tolm_bud_video_channel_receive(rx.get(), 200 + i, p[i].data(), p[i].size(),
                                                 nullptr, collect, &got),
                  0);
    }
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(tolm_bud_video_channel_pending_count(rx.get()), 2u);
    std::uint32_t missing[4];
    ASSERT_EQ(tolm_bud_video_channel_missing_metadata(rx.get(), nullptr, missing, 4), 1u);
    EXPECT_EQ(missing[0], 200u);
    // Duplicate parked packet with the same bytes is fine; different bytes are not.
    EXPECT_EQ(tolm_bud_video_channel_receive(rx.get(), 201, p[1].data(), p[1].size(), nullptr,
                                             collect, &got),
              0);
    Bytes altered = p[1];
    altered.back() ^= 1;
    EXPECT_EQ(tolm_bud_video_channel_receive(rx.get(), 201, altered.data(), altered.size(), nullptr,
                                             collect, &got),
              -1);

    ASSERT_EQ(tolm_bud_video_channel_receive(rx.get(), 200, p[0].data(), p[0].size(), nullptr,
                                             collect, &got),
              0);
    EXPECT_EQ(tolm_bud_video_channel_pending_count(rx.get()), 0u);
    ASSERT_EQ(tolm_bud_video_channel_receive(rx.get(), 202, p[2].data(), p[2].size(), nullptr,
                                             collect, &got),
              0);
    ASSERT_EQ(got.size(), 4u);
    for (const auto& d : got) {
        const auto idx = get_be(d.header.bytes + 12, 2);
        const auto want =
            header(300 + static_cast<std::uint32_t>(idx), 3, static_cast<std::uint16_t>(idx), 4);
        EXPECT_EQ(Bytes(d.header.bytes, d.header.bytes + 30), Bytes(want.bytes, want.bytes + 30));
        EXPECT_EQ(d.payload, Bytes(20, static_cast<std::uint8_t>(200 + idx)));
    }
    // Duplicates are dropped quietly.
    EXPECT_EQ(tolm_bud_video_channel_receive(rx.get(), 202, p[2].data(), p[2].size(), nullptr,
                                             collect, &got),
              0);
    EXPECT_EQ(got.size(), 4u);
}

TEST(VideoChannel, ConflictingFullHeaderRejected) {
    auto rx = make_channel();
    Channel tx = make_channel();
    auto a = encode(tx.get(), 9, header(0, 1, 0));
    auto b = encode(tx.get(), 9, header(0, 2, 0));
    std::vector<Delivered> got;
    EXPECT_EQ(
        tolm_bud_video_channel_receive(rx.get(), 9, a.data(), a.size(), nullptr, collect, &got), 0);
    EXPECT_EQ(
        tolm_bud_video_channel_receive(rx.get(), 9, b.data(), b.size(), nullptr, collect, &got),
        -1);
    EXPECT_EQ(got.size(), 1u);
}

TEST(VideoChannel, ReceiveDropsOldAndBelowFloor) {
    auto tx = make_channel();
    auto rx = make_channel();
    std::vector<Delivered> got;
    auto late = encode(tx.get(), 10, header(0, 1, 0));
    auto high = encode(tx.get(), 10 + 4096, header(0, 2, 0));
    ASSERT_EQ(tolm_bud_video_channel_receive(rx.get(), 10 + 4096, high.data(), high.size(), nullptr,
                                             collect, &got),
              0);
    EXPECT_EQ(tolm_bud_video_channel_receive(rx.get(), 10, late.data(), late.size(), nullptr,
                                             collect, &got),
              0);
    EXPECT_EQ(got.size(), 1u);

    auto rx2 = make_channel();
    ASSERT_EQ(tolm_bud_video_channel_receive_floor(rx2.get(), 100), 0);
    EXPECT_EQ(tolm_bud_video_channel_receive_floor(rx2.get(), 100 + 0x80000000u), -1);
    auto below = encode(tx.get(), 99, header(0, 3, 0));
    EXPECT_EQ(tolm_bud_video_channel_receive(rx2.get(), 99, below.data(), below.size(), nullptr,
                                             collect, &got),
              0);
    EXPECT_EQ(got.size(), 1u);
}

TEST(VideoChannel, PendingStoreIsBoundedAndFloorDiscards) {
    auto rx = make_channel();
    std::vector<Delivered> got;
    Bytes compact = {0, 0, 1, 0, 1, 42};  // needs sequence s-1, never sent
    for (std::uint32_t s = 1000; s < 1000 + TOLM_BUD_VIDEO_CHANNEL_SLOTS; ++s)
        ASSERT_EQ(tolm_bud_video_channel_receive(rx.get(), s * 2, compact.data(), compact.size(),
                                                 nullptr, collect, &got),
                  0);
    EXPECT_EQ(tolm_bud_video_channel_receive(rx.get(), 1, compact.data(), compact.size(), nullptr,
                                             collect, &got),
              -4);
    EXPECT_EQ(tolm_bud_video_channel_pending_count(rx.get()), TOLM_BUD_VIDEO_CHANNEL_SLOTS);
    std::vector<std::uint32_t> missing(8);
    EXPECT_EQ(tolm_bud_video_channel_missing_metadata(rx.get(), nullptr, missing.data(), 8), 8u);
    ASSERT_EQ(tolm_bud_video_channel_receive_floor(rx.get(), 2 * (1000 + 1000)), 0);
    EXPECT_EQ(tolm_bud_video_channel_pending_count(rx.get()), TOLM_BUD_VIDEO_CHANNEL_SLOTS - 1000);
}

TEST(VideoChannel, RefusedDeliveryIsParkedAndRetried) {
    auto tx = make_channel();
    auto rx = make_channel();
    auto p = send_frame(tx.get(), 1, 1, 2);
    std::vector<Delivered> got;
    EXPECT_EQ(tolm_bud_video_channel_receive(rx.get(), 1, p[0].data(), p[0].size(), nullptr, refuse,
                                             nullptr),
              0);
    EXPECT_EQ(tolm_bud_video_channel_pending_count(rx.get()), 1u);
    EXPECT_EQ(tolm_bud_video_channel_receive(rx.get(), 2, p[1].data(), p[1].size(), nullptr,
                                             collect, &got),
              0);
    EXPECT_EQ(got.size(), 2u);
    EXPECT_EQ(tolm_bud_video_channel_pending_count(rx.get()), 0u);
}

std::uint64_t first_eligible(TolmBudVideoChannel* c, std::uint32_t seq, std::uint64_t from,
                             std::uint64_t rtt) {
    Bytes out(TOLM_BUD_VIDEO_CHANNEL_MAX_PACKET);
    std::uint64_t w = 0;
    for (std::uint64_t t = from; t < from + 2'000'000; t += 1000)
        if (tolm_bud_video_channel_prepare_retry(c, seq, t, rtt, 0, out.data(), out.size(), &w) ==
            0)
            return t - from;
    return ~0ull;
}

TEST(VideoChannel, RetryWaits) {
    auto c = make_channel();
    send_frame(c.get(), 1, 1, 4, 0);
    // Never retried, outside any gap, fewer than three acks, r = 0: 230 ms.
    EXPECT_EQ(first_eligible(c.get(), 1, 0, 0), 230'000u);
    // r = 20 ms: long wait 50 ms + 30 ms.
    EXPECT_EQ(first_eligible(c.get(), 1, 0, 20'000), 80'000u);
    // Retried twice with r = 20 ms: 150 ms after the last send.
    ASSERT_EQ(tolm_bud_video_channel_retry_sent(c.get(), 1, 100'000), 0);
    ASSERT_EQ(tolm_bud_video_channel_retry_sent(c.get(), 1, 200'000), 0);
    EXPECT_EQ(first_eligible(c.get(), 1, 200'000, 20'000), 150'000u);
    // Forced: short wait, min(r/4, 10 ms), 2 ms at small r.
    Bytes out(2000);
    std::uint64_t w = 0;
    EXPECT_EQ(
        tolm_bud_video_channel_prepare_retry(c.get(), 2, 1'999, 0, 1, out.data(), out.size(), &w),
        -6);
    EXPECT_EQ(tolm_bud_video_channel_prepare_retry(c.get(), 2, 2'000, 0, 1, out.data(), 10, &w),
              -3);
    EXPECT_EQ(
        tolm_bud_video_channel_prepare_retry(c.get(), 2, 2'000, 0, 1, out.data(), out.size(), &w),
        0);
    EXPECT_EQ(w, 25u);
    // Acked slots: only a forced retry of a full-header packet.
    ASSERT_EQ(tolm_bud_video_channel_ack(c.get(), 1), 0);
    ASSERT_EQ(tolm_bud_video_channel_ack(c.get(), 2), 0);
    EXPECT_EQ(
        tolm_bud_video_channel_prepare_retry(c.get(), 2, 900'000, 0, 1, out.data(), out.size(), &w),
        -6);
    EXPECT_EQ(
        tolm_bud_video_channel_prepare_retry(c.get(), 1, 900'000, 0, 1, out.data(), out.size(), &w),
        0);
    EXPECT_EQ(
        tolm_bud_video_channel_prepare_retry(c.get(), 1, 900'000, 0, 0, out.data(), out.size(), &w),
        -6);
}

TEST(VideoChannel, ShortWaitAfterThreeNewerAcks) {
    auto c = make_channel();
    send_frame(c.get(), 1, 1, 6, 0);
    for (std::uint32_t s : {4u, 5u, 6u}) ASSERT_EQ(tolm_bud_video_channel_ack(c.get(), s), 0);
    EXPECT_EQ(first_eligible(c.get(), 2, 0, 40'000), 10'000u);  // r/4
    EXPECT_EQ(first_eligible(c.get(), 2, 0, 0), 2'000u);
}

TEST(VideoChannel, AckGapMakesRetriesImmediateAndCountsAsPressure) {
    auto c = make_channel();
    send_frame(c.get(), 100, 1, 10, 0);
    TolmBudVideoAck ack{};
    ack.floor = 100;
    ack.cumulative = 102;
    ack.highest = 109;
    ack.bitmap_len = 1;
    ack.bitmap[0] = 0x80 | 0x40;  // 108 and 109
    ASSERT_EQ(tolm_bud_video_ack_validate(&ack), 0);
    ASSERT_EQ(tolm_bud_video_channel_on_ack(c.get(), &ack), 0);
    EXPECT_EQ(tolm_bud_video_channel_recovery_pressure(c.get(), 1), 6u);  // 102..107
    EXPECT_EQ(tolm_bud_video_channel_floor(c.get(), 1, 500), 102u);
    std::uint32_t seq = 0;
    ASSERT_EQ(tolm_bud_video_channel_next_retry(c.get(), 1, 20'000, &seq), 1);
    EXPECT_GE(seq, 102u);
    EXPECT_LT(seq, 108u);
    // An ack whose highest is unknown is not acted on.
    ack.highest = 5000;
    ack.cumulative = 5001;
    ack.bitmap_len = 0;
    EXPECT_EQ(tolm_bud_video_channel_on_ack(c.get(), &ack), -6);
}

TEST(VideoChannel, ExpiredPacketsAreNeverRetried) {
    auto c = make_channel();
    send_frame(c.get(), 1, 1, 3, 0);  // expire at 10 s
    ASSERT_EQ(tolm_bud_video_channel_retry_sent(c.get(), 2, 1000), 0);
    EXPECT_EQ(tolm_bud_video_channel_recovery_pressure(c.get(), 5'000'000), 1u);
    std::uint32_t seq = 0;
    EXPECT_EQ(tolm_bud_video_channel_next_retry(c.get(), 10'000'000, 0, &seq), 0);
    EXPECT_EQ(tolm_bud_video_channel_recovery_pressure(c.get(), 10'000'000), 0u);
    EXPECT_EQ(tolm_bud_video_channel_floor(c.get(), 10'000'000, 77), 77u);
}

TEST(VideoChannel, SlidingWindowForgetsOldSlots) {
    auto c = make_channel();
    send_frame(c.get(), 0xFFFFFFF0u, 1, 4, 0);  // across the 32-bit wrap
    EXPECT_EQ(tolm_bud_video_channel_ack(c.get(), 0xFFFFFFF2u), 0);
    auto p = encode(c.get(), 0xFFFFFFF0u + 4000, header(0, 9, 0));
    ASSERT_EQ(
        tolm_bud_video_channel_remember_sent(c.get(), 0xFFFFFFF0u + 4000, p.data(), p.size(), 0, 5),
        0);
    EXPECT_EQ(tolm_bud_video_channel_ack(c.get(), 0xFFFFFFF0u), -6);  // 4,000 behind
    EXPECT_EQ(tolm_bud_video_channel_ack(c.get(), 0xFFFFFFF1u), 0);
    EXPECT_EQ(tolm_bud_video_channel_remember_sent(c.get(), 0xFFFFFFF0u, p.data(), p.size(), 0, 5),
              -1);
}

TEST(VideoChannel, KeyframeRetiresOlderFramesOfItsStream) {
    auto c = make_channel();
    send_frame(c.get(), 1, 1, 3, 0);
    send_frame(c.get(), 4, 2, 3, 0);
    std::vector<std::uint32_t> retired;
    const auto not_key = header(300, 3, 0, 3, 4, 1, 0);
    EXPECT_EQ(tolm_bud_video_channel_retire_before_keyframe(c.get(), &not_key), -1);
    const auto key = header(300, 2, 0, 3, 4, 1, 1);
    ASSERT_EQ(tolm_bud_video_channel_retire_before_keyframe_notify(
                  c.get(), &key,
                  [](void* u, std::uint32_t s) {
                      static_cast<std::vector<std::uint32_t>*>(u)->push_back(s);
                  },
                  &retired),
              0);
    EXPECT_EQ(retired, (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(tolm_bud_video_channel_ack(c.get(), 2), -6);
    EXPECT_EQ(tolm_bud_video_channel_ack(c.get(), 5), 0);
    // Frame 1 is gone: a late chunk of it goes out in full.
    EXPECT_EQ(encode(c.get(), 20, header(102, 1, 2, 3))[0] & 0x80, 0x80);
}

}  // namespace
