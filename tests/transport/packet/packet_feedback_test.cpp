#include "transport/packet/packet_feedback.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TolmBudFeedbackEntry entry(std::uint8_t channel, std::uint32_t seq, std::uint16_t flags,
                           std::uint32_t jitter = 0) {
    TolmBudFeedbackEntry e{};
    e.channel = channel;
    e.sequence_space = channel <= 5 ? channel : 8;
    e.flags = flags;
    e.sequence = seq;
    e.arrival_us = (flags & TOLM_BUD_FEEDBACK_RECEIVED) ? 1000 + seq : 0;
    e.jitter_us = jitter;
    return e;
}

TEST(PacketFeedback, EntryRules) {
    struct Case {
        std::uint8_t channel;
        std::uint16_t flags;
        int rc;
    } cases[] = {{0, 0x02, -1}, {0, 0x03, 0},  {4, 0x10, -1}, {0, 0x10, 0},
                 {7, 0x01, -1}, {0, 0x20, -1}, {2, 0x15, 0},  {0, 0x08, -1}};
    for (const auto& c : cases) {
        auto e = entry(c.channel, 1, c.flags);
        if (c.flags & TOLM_BUD_FEEDBACK_AUX) e.aux = 5;
        EXPECT_EQ(tolm_bud_packet_feedback_entry_validate(&e), c.rc)
            << int(c.channel) << " " << c.flags;
    }
}

TEST(PacketFeedback, PacketCodec) {
    std::vector<TolmBudFeedbackEntry> in = {entry(0, 1, 1), entry(1, 7, 3, 55)};
    std::uint8_t buf[4 + 32 * 2];
    std::uint64_t len = 0;
    ASSERT_EQ(tolm_bud_packet_feedback_encode(in.data(), 2, buf, sizeof(buf), &len), 0);
    EXPECT_EQ(len, 68u);
    EXPECT_EQ(tolm_bud_packet_feedback_encode(in.data(), 2, buf, 67, &len), -3);
    TolmBudFeedbackBatch batch;
    ASSERT_EQ(tolm_bud_packet_feedback_batch_decode(buf, len, &batch), 0);
    EXPECT_EQ(batch.count, 2);
    EXPECT_EQ(batch.entries[1].jitter_us, 55u);
    EXPECT_EQ(tolm_bud_packet_feedback_batch_decode(buf, 50, &batch), -3);
    buf[1] = 33;
    EXPECT_EQ(tolm_bud_packet_feedback_batch_decode(buf, len, &batch), -1);
    EXPECT_EQ(batch.count, 2) << "a failed decode leaves the batch";
    EXPECT_EQ(tolm_bud_packet_feedback_encoded_size(33), 0u);
    TolmBudFeedbackBatch full;
    tolm_bud_packet_feedback_batch_clear(&full);
    for (int i = 0; i < 32; ++i) ASSERT_EQ(tolm_bud_packet_feedback_batch_append(&full, &in[0]), 0);
    EXPECT_EQ(tolm_bud_packet_feedback_batch_append(&full, &in[0]), -3);
}

TEST(PacketFeedback, SummariesAndScores) {
    struct Case {
        const char* name;
        std::vector<TolmBudFeedbackEntry> entries;
        std::uint32_t missing, gap, score;
        bool congested, severe;
    } cases[] = {
        {"video 1, 2, 5", {entry(0, 1, 1), entry(0, 2, 1), entry(0, 5, 1)}, 2, 2, 90, true, true},
        {"one duplicate", {entry(0, 1, 1), entry(0, 1, 3)}, 0, 0, 12, false, false},
        {"jitter 41,000", {entry(0, 1, 1, 41000)}, 0, 0, 20, false, false},
        {"jitter 40,000", {entry(0, 1, 1, 40000)}, 0, 0, 20, false, false},
        {"jitter 39,999", {entry(0, 1, 1, 39999)}, 0, 0, 19, false, false},
        {"channel change restarts gaps", {entry(0, 1, 1), entry(1, 9, 1)}, 0, 0, 0, false, false},
        {"stale drop", {entry(0, 1, 0x10), entry(0, 2, 1)}, 0, 0, 20, false, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        TolmBudFeedbackSummary s;
        ASSERT_EQ(tolm_bud_packet_feedback_summarize(tc.entries.data(), tc.entries.size(), &s), 0);
        EXPECT_EQ(s.total_missing, tc.missing);
        EXPECT_EQ(s.largest_gap, tc.gap);
        TolmBudCongestionState st;
        ASSERT_EQ(tolm_bud_packet_feedback_pressure(&s, &st), 0);
        EXPECT_EQ(st.score, tc.score);
        EXPECT_EQ(st.congested != 0, tc.congested);
        EXPECT_EQ(st.severe != 0, tc.severe);
    }
}

TEST(PacketFeedback, BitrateRecommendations) {
    struct Case {
        std::uint32_t current, score, losses, calm, fallback;
        std::uint32_t want;
        bool decrease, increase, hold;
    } cases[] = {
        {10000, 70, 0, 0, 0, 6500, true, false, false},
        {4000, 30, 0, 0, 0, 3200, true, false, false},
        {3500, 30, 0, 0, 0, 3000, true, false, false},
        {10000, 0, 0, 3, 0, 10500, false, true, false},
        {10000, 0, 0, 2, 7777, 7777, false, false, true},
        {10000, 0, 1, 9, 0, 8000, true, false, false},
        {10000, 0, 2, 9, 0, 6500, true, false, false},
        {0, 0, 0, 0, 0, 0, false, false, true},
        {5000, 0, 0, 5, 0, 5500, false, true, false},
    };
    for (const auto& c : cases) {
        TolmBudCongestionState st;
        tolm_bud_packet_feedback_pressure_from_score(c.score, &st);
        TolmBudBitrateRecommendation r;
        ASSERT_EQ(tolm_bud_packet_feedback_bitrate_recommendation(&st, c.current, c.losses, 0,
                                                                  c.calm, c.fallback, &r),
                  0);
        EXPECT_EQ(r.recommended_kbps, c.want) << c.current << " " << c.score;
        EXPECT_EQ(r.decrease != 0, c.decrease);
        EXPECT_EQ(r.increase != 0, c.increase);
        EXPECT_EQ(r.hold != 0, c.hold);
    }
}

TEST(PacketFeedback, FlushCadence) {
    TolmBudFeedbackFlushDecision d;
    std::vector<TolmBudFeedbackEntry> video;
    for (std::uint32_t i = 1; i <= 7; ++i) video.push_back(entry(0, i, 1));
    ASSERT_EQ(tolm_bud_packet_feedback_flush_decision(video.data(), 7, &d), 0);
    EXPECT_EQ(d.flush, 0) << "calm video waits for 8";
    video.push_back(entry(0, 8, 1));
    ASSERT_EQ(tolm_bud_packet_feedback_flush_decision(video.data(), 8, &d), 0);
    EXPECT_EQ(d.count_reached, 1);
    std::vector<TolmBudFeedbackEntry> audio = {entry(1, 1, 1), entry(1, 2, 1)};
    ASSERT_EQ(tolm_bud_packet_feedback_flush_decision(audio.data(), 2, &d), 0);
    EXPECT_EQ(d.threshold, 2u);
    EXPECT_EQ(d.flush, 1);
    std::vector<TolmBudFeedbackEntry> gap = {entry(0, 1, 1), entry(0, 5, 1)};
    ASSERT_EQ(tolm_bud_packet_feedback_flush_decision(gap.data(), 2, &d), 0);
    EXPECT_EQ(d.not_calm, 1);
    std::vector<TolmBudFeedbackEntry> spread = {entry(0, 1, 1), entry(0, 2, 1)};
    spread[1].arrival_us = spread[0].arrival_us + 10000;
    ASSERT_EQ(tolm_bud_packet_feedback_flush_decision(spread.data(), 2, &d), 0);
    EXPECT_EQ(d.span_reached, 1);
    auto bad = tolm_bud_packet_feedback_default_cadence_config();
    bad.calm_batch = 33;
    EXPECT_EQ(tolm_bud_packet_feedback_flush_decision_ex(video.data(), 1, &bad, &d), -1);
}

TEST(PacketFeedback, OrderObservationAndStaleDrops) {
    TolmBudOrderState st{};
    TolmBudRoutingHint h{};
    h.channel = 4;
    h.sequence_space = 4;
    TolmBudOrderObservation o;
    struct Step {
        std::uint32_t seq;
        bool newest, dup, reordered;
        std::uint32_t gap;
    } steps[] = {{10, true, false, false, 0},
                 {10, false, true, false, 0},
                 {13, true, false, false, 2},
                 {11, false, false, true, 0}};
    for (const auto& s : steps) {
        h.sequence = s.seq;
        ASSERT_EQ(tolm_bud_packet_order_observe(&st, &h, &o), 0);
        EXPECT_EQ(o.new_highest != 0, s.newest) << s.seq;
        EXPECT_EQ(o.duplicate != 0, s.dup) << s.seq;
        EXPECT_EQ(o.reordered != 0, s.reordered) << s.seq;
        EXPECT_EQ(o.gap, s.gap) << s.seq;
    }
    TolmBudFeedbackEntry e;
    ASSERT_EQ(tolm_bud_packet_feedback_from_order_observation(&o, 5, 1, &e), 0);
    EXPECT_EQ(e.flags, TOLM_BUD_FEEDBACK_RECEIVED | TOLM_BUD_FEEDBACK_REORDERED);
    EXPECT_EQ(tolm_bud_packet_feedback_from_stale_drop(&h, &e), -1) << "control is not media";
    h.channel = 0;
    h.sequence_space = 0;
    ASSERT_EQ(tolm_bud_packet_feedback_from_stale_drop(&h, &e), 0);
    EXPECT_EQ(e.flags, TOLM_BUD_FEEDBACK_STALE);
    EXPECT_EQ(tolm_bud_sequence_is_newer(0, 0xFFFFFFFF), 1);
    EXPECT_EQ(tolm_bud_sequence_is_older(0xFFFFFFFF, 0), 1);
}

TEST(PacketFeedback, AckMetadata) {
    TolmBudAckMetadata m{};
    m.valid = 1;
    m.reordered = 1;
    m.lane = 2;
    m.last_sequence = 7;
    m.highest_sequence = 9;
    m.recent_missing = 1;
    m.received = 1ull << 40;
    m.lost = 3;
    std::uint8_t buf[53];
    std::uint64_t len = 0;
    EXPECT_EQ(tolm_bud_ack_metadata_encode(&m, buf, 51, &len), -3);
    EXPECT_EQ(len, 52u);
    ASSERT_EQ(tolm_bud_ack_metadata_encode(&m, buf, sizeof(buf), &len), 0);
    EXPECT_EQ(buf[5], 0x05);
    TolmBudAckMetadata back;
    ASSERT_EQ(tolm_bud_ack_metadata_decode(buf, 52, &back), 0);
    EXPECT_EQ(back.received, m.received);
    EXPECT_EQ(back.reordered, 1);
    EXPECT_EQ(tolm_bud_ack_metadata_decode(buf, 51, &back), -1);
    EXPECT_EQ(tolm_bud_ack_metadata_decode(buf, 53, &back), -1);
    m.lane = 6;
    EXPECT_EQ(tolm_bud_ack_metadata_encode(&m, buf, sizeof(buf), &len), -1);
}

}  // namespace

namespace {

TEST(PacketFeedback, CompactVideoForm) {
    TolmBudFeedbackBatch b;
    tolm_bud_packet_feedback_batch_clear(&b);
    for (std::uint32_t s : {100u, 101u, 104u, 102u}) {
        auto e = entry(0, s, s == 102 ? 0x05 : 0x01, s);
        ASSERT_EQ(tolm_bud_packet_feedback_batch_append(&b, &e), 0);
    }
    std::uint8_t buf[128];
    std::uint64_t len = 0;
    ASSERT_EQ(tolm_bud_packet_feedback_compact_encode(&b, buf, 60, &len), -3);
    ASSERT_EQ(tolm_bud_packet_feedback_compact_encode(&b, buf, sizeof(buf), &len), 0);
    EXPECT_EQ(len, 61u);
    TolmBudCompactFeedback r;
    ASSERT_EQ(tolm_bud_packet_feedback_compact_decode(buf, len, &r), 0);
    EXPECT_EQ(r.base, 100u);
    EXPECT_EQ(r.summary.received, 4);
    EXPECT_EQ(r.summary.reordered, 1);
    EXPECT_EQ(r.last.sequence, 102u);
    std::uint32_t seqs[8];
    std::uint32_t n = 0;
    ASSERT_EQ(tolm_bud_packet_feedback_compact_receipts(&r, seqs, 8, &n), 0);
    EXPECT_EQ(std::vector<std::uint32_t>(seqs, seqs + n),
              (std::vector<std::uint32_t>{100, 101, 102, 104}));
    EXPECT_EQ(tolm_bud_packet_feedback_compact_receipts(&r, seqs, 3, &n), -3);
    EXPECT_EQ(tolm_bud_packet_feedback_compact_decode(buf, len + 1, &r), -1);
    EXPECT_EQ(tolm_bud_packet_feedback_compact_decode(buf, len - 1, &r), -3);
    buf[60] = 0x1E;  // the base itself not marked
    EXPECT_EQ(tolm_bud_packet_feedback_compact_decode(buf, len, &r), -1);
    // Received sequences 256 apart cannot share one bitmap; other channels never compact.
    tolm_bud_packet_feedback_batch_clear(&b);
    auto first = entry(0, 1, 1), far = entry(0, 257, 1);
    tolm_bud_packet_feedback_batch_append(&b, &first);
    tolm_bud_packet_feedback_batch_append(&b, &far);
    EXPECT_EQ(tolm_bud_packet_feedback_compact_encode(&b, buf, sizeof(buf), &len), -1);
    tolm_bud_packet_feedback_batch_clear(&b);
    auto audio = entry(1, 1, 1);
    tolm_bud_packet_feedback_batch_append(&b, &audio);
    EXPECT_EQ(tolm_bud_packet_feedback_compact_encode(&b, buf, sizeof(buf), &len), -1);
}

}  // namespace

namespace {

TEST(PacketFeedback, EntriesFromReceivePaths) {
    TolmBudHeader h{};
    h.type = 1;
    h.flags = 0x88;
    h.sequence = 42;
    h.timestamp = 100;
    h.deadline = 200;
    h.media_signal = 1;
    h.media_flags = 1;
    std::uint8_t d[64];
    std::uint64_t n = 0;
    ASSERT_EQ(tolm_bud_packet_encode(&h, 0, nullptr, 0, d, sizeof(d), &n), 0);
    TolmBudReceivePathDecision fresh, stale;
    ASSERT_EQ(tolm_bud_packet_receive_path_decision(d, n, 150, &fresh), 0);
    ASSERT_EQ(tolm_bud_packet_receive_path_decision(d, n, 300, &stale), 0);
    TolmBudOrderState st{};
    TolmBudFeedbackEntry e;
    ASSERT_EQ(tolm_bud_packet_feedback_from_receive_path_order_observation(&fresh, &st, 150, 3, &e),
              0);
    EXPECT_EQ(e.sequence, 42u);
    EXPECT_EQ(e.flags, TOLM_BUD_FEEDBACK_RECEIVED);
    ASSERT_EQ(tolm_bud_packet_feedback_from_receive_path_order_observation(&fresh, &st, 151, 3, &e),
              0);
    EXPECT_EQ(e.flags, TOLM_BUD_FEEDBACK_RECEIVED | TOLM_BUD_FEEDBACK_DUPLICATE);
    EXPECT_EQ(tolm_bud_packet_feedback_from_receive_path_stale_drop(&fresh, &e), -1);
    ASSERT_EQ(tolm_bud_packet_feedback_from_receive_path_stale_drop(&stale, &e), 0);
    EXPECT_EQ(e.flags, TOLM_BUD_FEEDBACK_STALE);
}

}  // namespace
