// The video burst trace of a session: which frames are traced, what the batch calls and
// the drain record for them, and what a snapshot hands out.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "session_test_support.h"
#include "transport/session/session_state.h"
#include "transport/session/video_burst.h"
#include "transport/video/video_packetizer.h"

namespace {

using tolm::test::LinkedPair;
using Bytes = std::vector<uint8_t>;

struct TraceWords {
    uint64_t epoch = 1;
    uint64_t now = 1000;
};

uint64_t epoch_of(void* user) {
    return static_cast<TraceWords*>(user)->epoch;
}

uint64_t clock_of(void* user) {
    return ++static_cast<TraceWords*>(user)->now;
}

struct Chunk {
    TolmVideoHeader header;
    Bytes payload;
};

std::vector<Chunk> frame_chunks(uint32_t frame_id, size_t size) {
    Bytes frame(size);
    for (size_t i = 0; i < size; ++i) frame[i] = static_cast<uint8_t>(i * 3 + frame_id);
    TolmVideoPacketizerConfig c{};
    c.chunk_mtu = TOLM_VIDEO_DATAGRAM_OVERHEAD + 1160;
    c.timestamp = 9000 + frame_id;
    std::vector<Chunk> out;
    EXPECT_EQ(tolm_video_packetize(
                  &c, frame_id, 1, 1, frame.data(), frame.size(),
                  [](void* user, const TolmVideoHeader* h, const uint8_t* p, uint64_t n) {
                      static_cast<std::vector<Chunk>*>(user)->push_back({*h, {p, p + n}});
                      return 0;
                  },
                  &out),
              0);
    return out;
}

int send_chunks(TolmBudSession* s, const std::vector<Chunk>& chunks) {
    std::vector<TolmQuicVideoDatagramPart> parts;
    for (const auto& c : chunks) {
        parts.push_back({&c.header, c.payload.data(), c.payload.size(), 0, 0, 0});
    }
    return tolm_bud_session_send_video_datagram_parts_batch(s, parts.data(),
                                                            static_cast<uint32_t>(parts.size()));
}

TolmBudVideoBurstDescription description(uint32_t frame_id) {
    TolmBudVideoBurstDescription d{};
    d.debug_state = 1;
    d.frame_id = frame_id;
    d.fps = 60;
    d.display = 2;
    return d;
}

TEST(BudSessionBurstTrace, BeginFinishAndSnapshot) {
    LinkedPair pair;
    pair.link.drop_every = pair.link.dup_every = pair.link.swap_every = 0;
    ASSERT_TRUE(pair.connect());
    TolmBudSession* s = pair.host.get();
    TraceWords words;
    TolmBudVideoBurstDescription d = description(7);
    // Tracing is off while bit 0 of the epoch is clear.
    words.epoch = 2;
    EXPECT_EQ(tolm_bud_session_video_burst_trace_begin(s, &d, epoch_of, clock_of, &words), -6);
    words.epoch = 3;
    EXPECT_EQ(tolm_bud_session_video_burst_trace_begin(s, &d, epoch_of, clock_of, &words), 0);
    EXPECT_EQ(tolm_bud_session_video_burst_trace_begin(s, &d, epoch_of, clock_of, &words), 0);

    const auto chunks = frame_chunks(7, 5 * 1160);
    ASSERT_EQ(chunks.size(), 5u);
    ASSERT_EQ(send_chunks(s, chunks), 0);
    TolmBudVideoBurstTraceRecord records[8];
    uint64_t missed = 99;
    ASSERT_EQ(tolm_bud_session_video_burst_trace_snapshot(s, records, 8, 3, &missed), 1u);
    EXPECT_EQ(missed, 0u);
    TolmBudVideoBurstTraceRecord r = records[0];
    EXPECT_EQ(r.description.frame_id, 7u);
    EXPECT_EQ(r.description.fps, 60);
    EXPECT_EQ(r.description.display, 2);
    EXPECT_EQ(r.parts_queued, 5u);
    EXPECT_EQ(r.packets_sent, 5u);
    EXPECT_EQ(r.bursts, 1u);
    EXPECT_EQ(r.last_sequence - r.first_sequence, 4u);
    EXPECT_GT(r.wire_bytes, 5u * 1160);
    EXPECT_GT(r.first_send_us, 1000u);  // from the trace clock
    EXPECT_NE(r.first_sent_us, 0u);
    EXPECT_LE(r.first_sent_us, r.last_sent_us);
    EXPECT_EQ(r.carrier, 1);  // the test link is an adapter socket
    EXPECT_EQ(r.finished, 0);

    // Nothing changed since the last snapshot.
    EXPECT_EQ(tolm_bud_session_video_burst_trace_snapshot(s, records, 8, 3, &missed), 0u);
    // Finish completes the record only for its own first send.
    EXPECT_EQ(tolm_bud_session_video_burst_trace_finish(s, 7, 0, r.first_send_us + 1, 5000, -4),
              -6);
    EXPECT_EQ(tolm_bud_session_video_burst_trace_finish(s, 7, 1, r.first_send_us, 5000, -4), -6);
    EXPECT_EQ(tolm_bud_session_video_burst_trace_finish(s, 7, 0, r.first_send_us, 5000, -4), 0);
    d = description(8);
    ASSERT_EQ(tolm_bud_session_video_burst_trace_begin(s, &d, epoch_of, clock_of, &words), 0);
    ASSERT_EQ(tolm_bud_session_video_burst_trace_snapshot(s, records, 8, 3, &missed), 2u);
    EXPECT_EQ(records[0].description.frame_id, 8u);  // newest change first
    EXPECT_EQ(records[1].description.frame_id, 7u);
    EXPECT_EQ(records[1].finished, 1);
    EXPECT_EQ(records[1].finish_us, 5000u);
    EXPECT_EQ(records[1].finish_value, -4);
    EXPECT_GT(records[1].change, r.change);

    // The session busy: nothing waits, and the miss is counted.
    {
        std::lock_guard<std::mutex> lock(s->state_mu);
        std::thread other([&] {
            EXPECT_EQ(tolm_bud_session_video_burst_trace_begin(s, &d, epoch_of, clock_of, &words),
                      -4);
            EXPECT_EQ(tolm_bud_session_video_burst_trace_snapshot(s, records, 8, 3, &missed), 0u);
        });
        other.join();
    }
    d = description(9);
    ASSERT_EQ(tolm_bud_session_video_burst_trace_begin(s, &d, epoch_of, clock_of, &words), 0);
    ASSERT_EQ(tolm_bud_session_video_burst_trace_snapshot(s, records, 8, 3, &missed), 1u);
    EXPECT_EQ(missed, 2u);

    // A snapshot for another epoch copies nothing and empties the trace.
    d = description(10);
    ASSERT_EQ(tolm_bud_session_video_burst_trace_begin(s, &d, epoch_of, clock_of, &words), 0);
    EXPECT_EQ(tolm_bud_session_video_burst_trace_snapshot(s, records, 8, 5, &missed), 0u);
    EXPECT_EQ(tolm_bud_session_video_burst_trace_finish(s, 10, 0, 0, 1, 0), -6);
    // So does a new epoch from the epoch function.
    ASSERT_EQ(tolm_bud_session_video_burst_trace_begin(s, &d, epoch_of, clock_of, &words), 0);
    words.epoch = 5;
    EXPECT_EQ(tolm_bud_session_video_burst_trace_snapshot(s, records, 8, 5, &missed), 0u);
    EXPECT_EQ(tolm_bud_session_video_burst_trace_finish(s, 10, 0, 0, 1, 0), -6);
}

// The ring keeps the 256 newest frames; one overwritten before a snapshot collected it
// counts as missed.
TEST(BudSessionBurstTrace, OverwrittenRecordIsCountedAsMissed) {
    LinkedPair pair;
    pair.open();
    TolmBudSession* s = pair.host.get();
    TraceWords words;
    for (uint32_t id = 1; id <= 257; ++id) {
        const TolmBudVideoBurstDescription d = description(id);
        ASSERT_EQ(tolm_bud_session_video_burst_trace_begin(s, &d, epoch_of, clock_of, &words), 0);
    }
    std::vector<TolmBudVideoBurstTraceRecord> records(300);
    uint64_t missed = 0;
    ASSERT_EQ(tolm_bud_session_video_burst_trace_snapshot(s, records.data(), 300, 1, &missed),
              256u);
    EXPECT_EQ(missed, 1u);
    EXPECT_EQ(records[0].description.frame_id, 257u);
    EXPECT_EQ(records[255].description.frame_id, 2u);
    // Collected records are overwritten without a miss.
    const TolmBudVideoBurstDescription d = description(258);
    ASSERT_EQ(tolm_bud_session_video_burst_trace_begin(s, &d, epoch_of, clock_of, &words), 0);
    ASSERT_EQ(tolm_bud_session_video_burst_trace_snapshot(s, records.data(), 300, 1, &missed), 1u);
    EXPECT_EQ(missed, 1u);
}

}  // namespace
