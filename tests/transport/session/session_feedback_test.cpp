// Receiver feedback and the sender's use of it. Some cases look inside the session
// record (the private session headers) where the effect is not visible from outside.

#include "transport/session/session_feedback.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "session_test_support.h"
#include "transport/packet/packet_header.h"
#include "transport/video/video_packetizer.h"

namespace {

using tolm::test::LinkedPair;
using Bytes = std::vector<uint8_t>;

using tolm::test::counters;

struct Chunk {
    TolmVideoHeader header;
    Bytes payload;
};

std::vector<Chunk> frame_chunks(uint32_t frame_id, size_t size, bool keyframe) {
    Bytes frame(size);
    for (size_t i = 0; i < size; ++i) frame[i] = static_cast<uint8_t>(i * 7 + frame_id);
    TolmVideoPacketizerConfig c{};
    c.chunk_mtu = TOLM_VIDEO_DATAGRAM_OVERHEAD + 1160;
    c.timestamp = 5000 + frame_id;
    std::vector<Chunk> out;
    EXPECT_EQ(tolm_video_packetize(
                  &c, frame_id, keyframe ? 1 : 0, keyframe ? 1 : 0, frame.data(), frame.size(),
                  [](void* user, const TolmVideoHeader* h, const uint8_t* p, uint64_t n) {
                      static_cast<std::vector<Chunk>*>(user)->push_back({*h, {p, p + n}});
                      return 0;
                  },
                  &out),
              0);
    return out;
}

int send_chunks(TolmBudSession* s, const std::vector<Chunk>& chunks, uint32_t delivery_us = 0) {
    std::vector<TolmQuicVideoDatagramPart> parts;
    for (const auto& c : chunks) {
        parts.push_back({&c.header, c.payload.data(), c.payload.size(), 0, delivery_us, 0});
    }
    return tolm_bud_session_send_video_datagram_parts_batch(s, parts.data(),
                                                            static_cast<uint32_t>(parts.size()));
}

TolmBudFeedbackEntry entry(uint8_t channel, uint32_t sequence) {
    TolmBudFeedbackEntry e{};
    e.channel = channel;
    e.sequence_space = channel;
    e.flags = TOLM_BUD_FEEDBACK_RECEIVED;
    e.sequence = sequence;
    e.timestamp_us = 1000 + sequence;
    e.arrival_us = 2000 + sequence;
    return e;
}

TolmBudHeader video_header(uint32_t sequence) {
    TolmBudHeader h{};
    h.type = TOLM_BUD_PACKET_VIDEO;
    EXPECT_EQ(tolm_bud_packet_default_flags(TOLM_BUD_PACKET_VIDEO, TOLM_BUD_FLAG_SEALED, &h.flags),
              0);
    h.sequence = sequence;
    return h;
}

// The feedback goes in its compact form only when that is the smaller one; the peer
// takes both forms and finds the video receipts in them.
TEST(BudSessionFeedback, CompactFormOnlyWhenSmaller) {
    struct Case {
        const char* name;
        std::vector<TolmBudFeedbackEntry> entries;
        uint64_t payload;  // bytes sent
        uint64_t receipts;
    };
    const std::vector<Case> cases = {
        {"one entry: plain 36 beats compact 61", {entry(0, 10)}, 36, 1},
        {"two entries: compact 61 beats plain 68", {entry(0, 10), entry(0, 11)}, 61, 2},
        {"eight entries: compact",
         {entry(0, 1), entry(0, 2), entry(0, 3), entry(0, 4), entry(0, 5), entry(0, 6), entry(0, 7),
          entry(0, 8)},
         61,
         8},
        {"receipts 300 apart: no compact form", {entry(0, 10), entry(0, 310)}, 68, 2},
        {"audio entries: no compact form", {entry(1, 10), entry(1, 11)}, 68, 0},
    };
    LinkedPair pair;
    pair.link.lossless();
    ASSERT_TRUE(pair.connect());
    TolmBudSession* receiver = pair.client.get();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = counters(receiver);
        const auto host_before = counters(pair.host.get());
        {
            std::lock_guard<std::mutex> lock(receiver->recv_mu);
            for (const auto& e : c.entries) {
                ASSERT_EQ(tolm_bud_packet_feedback_batch_append(&receiver->feedback_batch, &e), 0);
            }
            ASSERT_EQ(tolm::bud::send_feedback_now(receiver), 0);
            EXPECT_EQ(receiver->feedback_batch.count, 0u);
        }
        const auto after = counters(receiver);
        EXPECT_EQ(after.feedback_sent - before.feedback_sent, 1u);
        EXPECT_EQ(after.feedback_bytes_sent - before.feedback_bytes_sent, c.payload);
        ASSERT_TRUE(pair.run([&] {
            return counters(pair.host.get()).feedback_received > host_before.feedback_received;
        }));
        const auto host = counters(pair.host.get());
        EXPECT_EQ(host.feedback_receipts - host_before.feedback_receipts, c.receipts);
        EXPECT_EQ(host.feedback_failures, host_before.feedback_failures);
    }
}

// Video datagrams with media metadata are reported back in batches; what the receiver
// saw of the link becomes the sender's congestion pressure.
TEST(BudSessionFeedback, ReceiverFeedbackSetsTheSendersCongestionPressure) {
    for (const bool lossy : {false, true}) {
        SCOPED_TRACE(lossy ? "lossy link" : "clean link");
        LinkedPair pair;
        pair.link.lossless();
        ASSERT_TRUE(pair.connect());
        if (lossy) pair.link.drop_every = 3;
        TolmBudSession* sender = pair.host.get();
        const Bytes datagram(200, 0x5A);  // not a video datagram: sent without header
        for (int i = 0; i < 24; ++i) {
            ASSERT_EQ(tolm_bud_session_send_video(sender, datagram.data(), datagram.size()), 0);
        }
        ASSERT_TRUE(pair.run([&] { return counters(sender).feedback_received >= 1; }));
        pair.link.drop_every = 0;
        ASSERT_TRUE(pair.run([&] {
            std::lock_guard<std::mutex> lock(sender->state_mu);
            return sender->has_congestion_pressure;
        }));
        std::lock_guard<std::mutex> lock(sender->state_mu);
        if (lossy) {
            EXPECT_GT(sender->congestion_pressure.score, 24u);
            EXPECT_EQ(sender->congestion_pressure.congested, 1);
            EXPECT_GT(sender->counters.feedback_lost, 0u);
        } else {
            EXPECT_EQ(sender->congestion_pressure.congested, 0);
            EXPECT_EQ(sender->counters.feedback_lost, 0u);
            EXPECT_GT(sender->counters.feedback_received_ok, 0u);
        }
    }
}

// Receipts in the feedback acknowledge the sent chunks in the send video channel: the
// floor of what is still kept moves past them.
TEST(BudSessionFeedback, ReceiptsAcknowledgeChunksInTheSendChannel) {
    LinkedPair pair;
    pair.link.lossless();
    ASSERT_TRUE(pair.connect());
    TolmBudSession* sender = pair.host.get();
    const auto chunks = frame_chunks(1, 3 * 1160, true);
    ASSERT_EQ(chunks.size(), 3u);
    ASSERT_EQ(send_chunks(sender, chunks), 0);
    uint32_t first = 0, next = 0;
    {
        std::lock_guard<std::mutex> lock(sender->state_mu);
        ASSERT_TRUE(sender->video_pending.empty());
        next = sender->sequence[0] + 1;
        first = next - 3;
        ASSERT_EQ(tolm_bud_video_channel_floor(sender->send_channel, tolm::bud::now_us(), next),
                  first);
    }
    TolmBudSession* receiver = pair.client.get();
    {
        std::lock_guard<std::mutex> lock(receiver->recv_mu);
        tolm_bud_packet_feedback_batch_clear(&receiver->feedback_batch);
        for (uint32_t q = first; q < next; ++q) {
            const TolmBudFeedbackEntry e = entry(0, q);
            ASSERT_EQ(tolm_bud_packet_feedback_batch_append(&receiver->feedback_batch, &e), 0);
        }
        ASSERT_EQ(tolm::bud::send_feedback_now(receiver), 0);
    }
    ASSERT_TRUE(pair.run([&] {
        std::lock_guard<std::mutex> lock(sender->state_mu);
        return tolm_bud_video_channel_floor(sender->send_channel, tolm::bud::now_us(), next) ==
               next;
    }));
}

// Arrival bookkeeping of video packets: inter-arrival, timestamp delta and jitter, and
// the duplicate and reordered flags of the feedback entry.
TEST(BudSessionFeedback, ArrivalJitterDuplicateAndReorderFlags) {
    struct Step {
        uint32_t sequence;
        uint64_t timestamp;  // 0 = none
        uint64_t arrival;
        uint16_t flags;
        uint32_t jitter;
    };
    const std::vector<Step> steps = {
        {1, 1000, 5000, 0x01, 0},                            // first: nothing to compare with
        {2, 2000, 6000, 0x01, 0},                            // on time
        {3, 3000, 7500, 0x01, 500},                          // 1,500 after, 1,000 apart
        {3, 3000, 7600, 0x03, 500},                          // same sequence: duplicate
        {2, 2000, 7700, 0x05, 500},                          // older: reordered
        {4, 3200, 7700, 0x01, 0},                            // 200 after, 200 apart
        {5, 0, 9000, 0x01, 0},                               // no timestamp: jitter kept
        {7, 3100, 9100, 0x01, 0},                            // timestamp not newer: jitter kept
        {8, 3200 + 5000000000ull, 9200, 0x01, 0xFFFFFFFFu},  // capped at 32 bits
    };
    LinkedPair pair;
    pair.open();
    TolmBudSession* s = pair.client.get();
    std::lock_guard<std::mutex> lock(s->recv_mu);
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        SCOPED_TRACE(i);
        s->arrival_us = step.arrival;
        tolm::bud::record_video_arrival(s, video_header(step.sequence), step.timestamp);
        ASSERT_TRUE(s->has_arrival_entry);
        EXPECT_EQ(s->arrival_entry.flags, step.flags);
        EXPECT_EQ(s->arrival_entry.sequence, step.sequence);
        EXPECT_EQ(s->arrival_entry.arrival_us, step.arrival);
        EXPECT_EQ(s->arrival_entry.jitter_us, step.jitter);
        EXPECT_EQ(s->arrival_jitter_us, step.jitter);
    }
    s->arrival_us = 0;
    EXPECT_EQ(s->newest_video_sequence, 8u);
    EXPECT_EQ(s->counters.video_arrival_duplicates, 1u);
    EXPECT_EQ(s->counters.video_arrival_reordered, 1u);
    // Packets without media metadata (compact chunks) are only remembered for the echo.
    EXPECT_EQ(s->feedback_batch.count, 0u);
}

// When an acknowledgement becomes due, receipt by receipt.
TEST(BudSessionFeedback, VideoAcknowledgementDueRules) {
    struct Receipt {
        uint32_t sequence;
        bool keyframe;
    };
    struct Case {
        const char* name;
        bool gap_shown;  // the last acknowledgement showed a gap at cumulative 2
        std::vector<Receipt> receipts;
        bool due;
    };
    const std::vector<Case> cases = {
        {"in order", false, {{1, false}, {2, false}, {3, false}}, false},
        {"keyframe chunk", false, {{1, true}}, true},
        {"hole two behind", false, {{1, false}, {4, false}}, false},
        {"hole three behind", false, {{1, false}, {5, false}}, true},
        {"hole already shown", true, {{1, false}, {6, false}}, false},
        {"shown hole filled", true, {{1, false}, {6, false}, {2, false}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LinkedPair pair;
        pair.open();
        TolmBudSession* s = pair.client.get();
        std::lock_guard<std::mutex> lock(s->recv_mu);
        s->ack_sent = c.gap_shown;
        s->ack_gap = c.gap_shown;
        s->ack_sent_floor = 2;
        for (const auto& r : c.receipts) {
            s->ack_due = false;
            tolm::bud::record_video_receipt(s, r.sequence, r.keyframe);
        }
        EXPECT_EQ(s->ack_due, c.due);
        EXPECT_EQ(s->ack_receipts, c.receipts.size());
    }
}

// An ack floor from the sender moves the receiver's acknowledgement window and the
// receive video channel, and asks for an acknowledgement.
TEST(BudSessionFeedback, AckFloorMovesTheReceiver) {
    LinkedPair pair;
    pair.open();
    TolmBudSession* s = pair.client.get();
    std::lock_guard<std::mutex> lock(s->recv_mu);
    EXPECT_EQ(tolm::bud::video_receive_floor(s), 1u);
    for (uint32_t q : {1u, 2u, 5u}) tolm::bud::record_video_receipt(s, q, false);
    ASSERT_EQ(s->ack_receiver.cumulative, 3u);
    s->ack_due = false;
    s->recv_channel = tolm_bud_video_channel_create();
    ASSERT_NE(s->recv_channel, nullptr);
    uint8_t floor[7];
    uint64_t n = 0;
    ASSERT_EQ(tolm_bud_video_ack_floor_encode(6, floor, sizeof(floor), &n), 0);
    tolm::bud::handle_feedback_packet(s, floor, n);
    EXPECT_EQ(s->ack_receiver.floor, 6u);
    EXPECT_EQ(s->ack_receiver.cumulative, 6u);
    EXPECT_TRUE(s->ack_due);
    EXPECT_EQ(tolm::bud::video_receive_floor(s), 6u);
    EXPECT_EQ(s->counters.ack_floors_received, 1u);
    // A broken floor message only counts as a failure.
    floor[2] = 0x07;
    tolm::bud::handle_feedback_packet(s, floor, n);
    EXPECT_EQ(s->ack_receiver.floor, 6u);
    EXPECT_EQ(s->counters.feedback_failures, 1u);
    tolm_bud_video_channel_destroy(s->recv_channel);
    s->recv_channel = nullptr;
}

// The receiver acknowledges compact video; the sender keeps video acknowledgements off,
// so it only counts them as failures, acknowledges nothing from them and never sends an
// ack floor.
TEST(BudSessionFeedback, VideoAcknowledgementsStayOffAtTheSender) {
    LinkedPair pair;
    pair.link.lossless();
    ASSERT_TRUE(pair.connect());
    TolmBudSession* sender = pair.host.get();
    const auto chunks = frame_chunks(1, 5 * 1160, true);
    ASSERT_EQ(send_chunks(sender, chunks), 0);
    ASSERT_TRUE(pair.run([&] { return counters(sender).feedback_failures >= 1; }));
    EXPECT_GE(counters(pair.client.get()).video_acks_sent, 1u);
    // More video keeps the receiver acknowledging; still nothing comes back.
    const auto more = frame_chunks(2, 5 * 1160, true);
    ASSERT_EQ(send_chunks(sender, more), 0);
    ASSERT_TRUE(pair.run([&] { return counters(sender).feedback_failures >= 2; }));
    EXPECT_EQ(counters(pair.client.get()).ack_floors_received, 0u);
    std::lock_guard<std::mutex> lock(sender->state_mu);
    EXPECT_FALSE(sender->video_acks_on);
    EXPECT_EQ(sender->ack_floor_sent_us, 0u);
}

// With acknowledgements switched on (no operation of the system does this yet) the sender
// takes them, and the acknowledged floor it sends back moves the receiver's window.
TEST(BudSessionFeedback, VideoAcknowledgementsWhenSwitchedOn) {
    LinkedPair pair;
    pair.link.lossless();
    ASSERT_TRUE(pair.connect());
    TolmBudSession* sender = pair.host.get();
    TolmBudSession* receiver = pair.client.get();
    {
        std::lock_guard<std::mutex> lock(sender->state_mu);
        sender->video_acks_on = true;
    }
    // Kept for retries for ten seconds: only acknowledgements move the floor.
    const auto chunks = frame_chunks(1, 5 * 1160, true);
    ASSERT_EQ(send_chunks(sender, chunks, 10000000), 0);
    uint32_t next = 0;
    {
        std::lock_guard<std::mutex> lock(sender->state_mu);
        next = sender->sequence[0] + 1;
    }
    ASSERT_TRUE(pair.run([&] {
        std::lock_guard<std::mutex> lock(receiver->recv_mu);
        return receiver->ack_receiver.floor == next;
    }));
    EXPECT_EQ(counters(sender).feedback_failures, 0u);
    EXPECT_GE(counters(receiver).ack_floors_received, 1u);
}

TEST(BudSessionFeedback, BurstPacerRate) {
    struct Case {
        const char* name;
        uint64_t measured_us;
        uint32_t delivery[2];
        uint32_t wire;
        uint64_t pending;
        uint64_t to_deadline;
        uint64_t now;
        uint32_t kbps;
    };
    const uint64_t t = 100000000;
    const std::vector<Case> cases = {
        {"never measured", 0, {5000, 0}, 1000, 100000, 100000, t, 0},
        {"measurement too old", t - 30000001, {5000, 0}, 1000, 100000, 100000, t, 0},
        {"measurement just fresh", t - 30000000, {5000, 0}, 0, 0, 100000, t, 6250},
        {"no delivery rate", t - 10, {0, 0}, 1000, 100000, 100000, t, 0},
        {"deadline too close", t - 10, {5000, 0}, 1000, 100000, 1332, t, 0},
        {"budget of 1,000 us", t - 10, {5000, 0}, 1000, 1000, 1334, t, 8000},
        {"needed rate wins", t - 10, {1000, 2000}, 1000, 150000, 100000, t, 16000},
        {"floor from the wire rate", t - 10, {1000, 2000}, 4000, 1000, 100000, t, 5000},
        {"at least 2,000", t - 10, {100, 0}, 100, 10, 100000, t, 2000},
        {"budget capped at 200 ms", t - 10, {100, 0}, 0, 100000, 10000000, t, 4000},
        {"capped at 32 bits", t - 10, {100, 0}, 0, 1ull << 40, 100000, t, 0xFFFFFFFFu},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TolmBudVideoBurstState state{c.measured_us, {c.delivery[0], c.delivery[1]}};
        EXPECT_EQ(
            tolm_bud_video_burst_pacer_rate_kbps(&state, c.wire, c.pending, c.to_deadline, c.now),
            c.kbps);
    }
    EXPECT_EQ(tolm_bud_video_burst_pacer_rate_kbps(nullptr, 1000, 1000, 100000, t), 0u);
}

// The socket's batch send as a test double: hands the first `confirm` datagrams to the
// real socket and reports the next `unknown` ones as unconfirmed.
struct UnconfirmedSocket {
    static inline uint64_t confirm = 0, unknown = 0;
    static int send(TolmBudSocket* socket, const TolmBudEndpoint* to, const void* const* d,
                    const uint64_t* l, uint64_t count, uint64_t* sent, uint64_t deadline,
                    uint64_t* unconfirmed, TolmBudBatchTrace* trace) {
        const uint64_t n = std::min(count, confirm);
        const int rc = tolm_bud_socket_send_batch_until_traced_ex(socket, to, d, l, n, sent,
                                                                  deadline, unconfirmed, trace);
        *unconfirmed = std::min(count - *sent, unknown);
        return rc != 0 ? rc : -5;
    }
};

// Chunks the socket could not confirm are lost: the rest of their frame goes with them
// and the stream waits for a keyframe; a datagram without header goes alone.
TEST(BudSessionFeedback, UnconfirmedDatagramsAreDroppedAsLost) {
    LinkedPair pair;
    pair.link.lossless();
    ASSERT_TRUE(pair.connect());
    TolmBudSession* s = pair.host.get();
    {
        std::lock_guard<std::mutex> lock(s->state_mu);
        s->batch_send = UnconfirmedSocket::send;
    }
    UnconfirmedSocket::confirm = 1;
    UnconfirmedSocket::unknown = 1;
    const auto key = frame_chunks(1, 4 * 1160, true);
    ASSERT_EQ(key.size(), 4u);
    ASSERT_EQ(send_chunks(s, key), 0);
    auto c = counters(s);
    EXPECT_EQ(c.video_packets_sent, 1u);
    EXPECT_EQ(c.video_unconfirmed_dropped, 1u);
    EXPECT_EQ(c.video_pending_dropped, 3u);
    {
        std::lock_guard<std::mutex> lock(s->state_mu);
        EXPECT_TRUE(s->video_pending.empty());
        EXPECT_TRUE(s->streams[0].needs_keyframe);
    }
    // The stream takes only a keyframe now.
    UnconfirmedSocket::confirm = 64;
    UnconfirmedSocket::unknown = 0;
    const auto delta = frame_chunks(2, 1160, false);
    EXPECT_EQ(send_chunks(s, delta), -7);
    const auto next_key = frame_chunks(3, 1160, true);
    EXPECT_EQ(send_chunks(s, next_key), 0);
    // A datagram without header that the socket cannot confirm is dropped alone.
    UnconfirmedSocket::confirm = 0;
    UnconfirmedSocket::unknown = 1;
    const Bytes plain(100, 0x11);
    ASSERT_EQ(tolm_bud_session_send_video(s, plain.data(), plain.size()), 0);
    c = counters(s);
    EXPECT_EQ(c.video_unconfirmed_dropped, 2u);
    std::lock_guard<std::mutex> lock(s->state_mu);
    EXPECT_TRUE(s->video_pending.empty());
    EXPECT_FALSE(s->streams[0].needs_keyframe);
    s->batch_send = tolm_bud_socket_send_batch_until_traced_ex;
}

// The video burst trace: which frames are traced, what the batch calls and the drain
// record for them, and what a snapshot hands out.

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
    pair.link.lossless();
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

    const auto chunks = frame_chunks(7, 5 * 1160, true);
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
