// Packet feedback about the packets of the non-video channels: order observations
// (received, duplicate, reordered) and stale drops, as the receiver queues them and as
// the sender counts them. Datagrams are taken off the link and handed to the receiver
// in a chosen order and at chosen arrival times.

#include "transport/session/session_receive_feedback.h"

#include <gtest/gtest.h>

#include <vector>

#include "session_test_support.h"
#include "transport/packet/packet_header.h"
#include "transport/session/session_feedback.h"

namespace {

using tolm::test::LinkedPair;
using Bytes = std::vector<uint8_t>;

using tolm::test::counters;

// A connected pair over a clean link whose handshake traffic has settled.
struct Connected {
    LinkedPair pair;
    TolmBudSession* host = nullptr;    // sends
    TolmBudSession* client = nullptr;  // receives and reports

    Connected() {
        pair.link.lossless();
        EXPECT_TRUE(pair.connect());
        pair.run([] { return false; }, 30);
        host = pair.host.get();
        client = pair.client.get();
    }

    // Takes every datagram waiting for the client; keeps those of the given type.
    std::vector<Bytes> take(uint8_t type) {
        std::lock_guard<std::mutex> lock(pair.link.mutex);
        std::vector<Bytes> kept;
        for (auto& d : pair.link.inbox[1]) {
            TolmBudHeader h{};
            const uint8_t* payload = nullptr;
            uint64_t n = 0;
            if (tolm_bud_packet_decode(d.data(), d.size(), &h, &payload, &n) == 0 &&
                h.type == type) {
                kept.push_back(d);
            }
        }
        pair.link.inbox[1].clear();
        return kept;
    }

    void deliver(const Bytes& d, uint64_t arrival) {
        EXPECT_EQ(tolm_bud_session_ingest_datagram_at(client, &pair.link.address[0], d.data(),
                                                      d.size(), arrival),
                  0);
    }

    std::vector<TolmBudFeedbackEntry> batched() {
        std::lock_guard<std::mutex> lock(client->recv_mu);
        const auto& b = client->feedback_batch;
        return {b.entries, b.entries + b.count};
    }

    // Keeps the entries at the receiver until the test has looked at them.
    void hold_batch() {
        std::lock_guard<std::mutex> lock(client->recv_mu);
        auto& k = client->feedback_cadence;
        k.calm_batch = k.troubled_batch = k.pressure_batch = 32;
        k.input_limit = k.audio_limit = k.reliable_limit = k.transport_limit = 32;
        k.pressure_threshold = 100;
        k.max_arrival_span_us = 0xFFFFFFFFu;
    }

    void clear_batch() {
        std::lock_guard<std::mutex> lock(client->recv_mu);
        tolm_bud_packet_feedback_batch_clear(&client->feedback_batch);
    }

    // Lets the client send what it batched and waits until the host has taken it.
    void report() {
        const uint64_t before = counters(host).feedback_received;
        {
            std::lock_guard<std::mutex> lock(client->recv_mu);
            ASSERT_EQ(tolm::bud::send_feedback_now(client), 0);
        }
        ASSERT_TRUE(pair.run([&] { return counters(host).feedback_received > before; }));
    }
};

uint32_t sequence_of(const Bytes& d) {
    TolmBudHeader h{};
    const uint8_t* payload = nullptr;
    uint64_t n = 0;
    EXPECT_EQ(tolm_bud_packet_decode(d.data(), d.size(), &h, &payload, &n), 0);
    return h.sequence;
}

using SendFn = int (*)(TolmBudSession*, const uint8_t*, uint64_t);

struct Lane {
    const char* name;
    SendFn send;
    uint8_t type, channel;
};

const Lane kLanes[] = {
    {"audio", tolm_bud_session_send_audio, TOLM_BUD_PACKET_AUDIO, 1},
    {"realtime input", tolm_bud_session_send_input_realtime, TOLM_BUD_PACKET_INPUT_REALTIME, 2},
    {"reliable input", tolm_bud_session_send_input_reliable, TOLM_BUD_PACKET_INPUT_RELIABLE, 3},
    // Above the coalescing size, so that each goes alone.
    {"control", tolm_bud_session_send_control, TOLM_BUD_PACKET_CONTROL, 4},
};

std::vector<Bytes> send_four(Connected& c, const Lane& lane) {
    for (uint8_t i = 0; i < 4; ++i) {
        const Bytes message(600, static_cast<uint8_t>(0x40 + i));
        EXPECT_EQ(lane.send(c.host, message.data(), message.size()), 0);
    }
    tolm_bud_session_poll(c.host);
    auto sent = c.take(lane.type);
    EXPECT_EQ(sent.size(), 4u);
    return sent;
}

// Packets 1, 2, 2 again, 4, 3 of each data channel are reported in order as received,
// received, duplicate, received (one missing before it), reordered. The sender counts
// them but takes no video receipt from them.
TEST(BudSessionReceiveFeedback, OrderOfEachDataChannelIsReported) {
    struct Step {
        int packet;  // index into the four sent
        uint16_t flags;
    };
    const Step steps[] = {{0, 0x01}, {1, 0x01}, {1, 0x03}, {3, 0x01}, {2, 0x05}};
    for (const Lane& lane : kLanes) {
        SCOPED_TRACE(lane.name);
        Connected c;
        const auto sent = send_four(c, lane);
        ASSERT_EQ(sent.size(), 4u);
        c.clear_batch();
        c.hold_batch();
        const uint64_t base = tolm::bud::now_us();
        for (size_t i = 0; i < std::size(steps); ++i) c.deliver(sent[steps[i].packet], base + i);
        const auto entries = c.batched();
        ASSERT_EQ(entries.size(), std::size(steps));
        for (size_t i = 0; i < entries.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(entries[i].channel, lane.channel);
            EXPECT_EQ(entries[i].sequence_space, lane.channel);
            EXPECT_EQ(entries[i].sequence, sequence_of(sent[steps[i].packet]));
            EXPECT_EQ(entries[i].flags, steps[i].flags);
            EXPECT_EQ(entries[i].arrival_us, base + i);
        }
        EXPECT_EQ(counters(c.client).stale_drops, 0u);

        const auto host_before = counters(c.host);
        c.report();
        const auto host = counters(c.host);
        EXPECT_EQ(host.feedback_received_ok - host_before.feedback_received_ok, 5u);
        EXPECT_EQ(host.feedback_lost - host_before.feedback_lost, 1u);
        EXPECT_EQ(host.feedback_receipts, host_before.feedback_receipts);
        EXPECT_EQ(host.feedback_failures, host_before.feedback_failures);
    }
}

// A packet past its deadline on arrival: video is still delivered and reported as
// received (never dropped as stale); audio is no stale drop either.
TEST(BudSessionReceiveFeedback, LateVideoAndAudioAreStillDelivered) {
    const Bytes datagram(200, 0x5A);  // not a video datagram: sent with media metadata
    struct Case {
        const char* name;
        uint8_t type;
        uint8_t channel;
        uint64_t TolmBudSessionCounters::*queued;
    };
    const Case cases[] = {
        {"video", TOLM_BUD_PACKET_VIDEO, 0, &TolmBudSessionCounters::video_queued},
        {"audio", TOLM_BUD_PACKET_AUDIO, 1, &TolmBudSessionCounters::audio_queued},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Connected c;
        ASSERT_EQ(k.type == TOLM_BUD_PACKET_VIDEO
                      ? tolm_bud_session_send_video(c.host, datagram.data(), datagram.size())
                      : tolm_bud_session_send_audio(c.host, datagram.data(), datagram.size()),
                  0);
        const auto sent = c.take(k.type);
        ASSERT_EQ(sent.size(), 1u);
        c.clear_batch();
        c.hold_batch();
        const auto before = counters(c.client);
        // A second after it was sent: well past the 50 ms and 25 ms deadlines.
        c.deliver(sent[0], tolm::bud::now_us() + 1000000);
        const auto after = counters(c.client);
        EXPECT_EQ(after.*k.queued - before.*k.queued, 1u);
        EXPECT_EQ(after.stale_drops, 0u);
        const auto entries = c.batched();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].channel, k.channel);
        EXPECT_EQ(entries[0].flags, TOLM_BUD_FEEDBACK_RECEIVED);
    }
}

// A packet the path decision marks as a stale drop on a channel other than video is
// not delivered; it is counted, and reported with the stale flag when it is droppable.
// (The packet policy gives that mark to video only today; the dispatch does not rely
// on it.)
TEST(BudSessionReceiveFeedback, StaleDropIsCountedAndReportedWhenDroppable) {
    struct Case {
        const char* name;
        uint8_t channel;
        uint8_t droppable;
        bool delivered;
        size_t reported;
    };
    const Case cases[] = {
        {"video: the mark is ignored", 0, 1, true, 0},
        {"droppable audio", 1, 1, false, 1},
        {"audio that may not be dropped", 1, 0, false, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Connected c;
        const Bytes message(100, 0x33);
        ASSERT_EQ(tolm_bud_session_send_audio(c.host, message.data(), message.size()), 0);
        const auto sent = c.take(TOLM_BUD_PACKET_AUDIO);
        ASSERT_EQ(sent.size(), 1u);
        TolmBudReceivePathDecision path{};
        ASSERT_EQ(tolm_bud_packet_receive_path_decision(sent[0].data(), sent[0].size(),
                                                        tolm::bud::now_us(), &path),
                  0);
        path.hint.channel = k.channel;
        path.hint.sequence_space = k.channel;
        path.hint.droppable = k.droppable;
        path.receive.stale_drop = 1;
        c.clear_batch();
        c.hold_batch();
        {
            std::lock_guard<std::mutex> lock(c.client->recv_mu);
            EXPECT_EQ(tolm::bud::receive_feedback(c.client, path), k.delivered);
        }
        EXPECT_EQ(counters(c.client).stale_drops, k.delivered ? 0u : 1u);
        const auto entries = c.batched();
        ASSERT_EQ(entries.size(), k.reported);
        if (k.reported == 0) continue;
        EXPECT_EQ(entries[0].channel, k.channel);
        EXPECT_EQ(entries[0].sequence, sequence_of(sent[0]));
        EXPECT_EQ(entries[0].flags, TOLM_BUD_FEEDBACK_STALE);
        const auto host_before = counters(c.host);
        c.report();
        const auto host = counters(c.host);
        EXPECT_EQ(host.feedback_late - host_before.feedback_late, 1u);
        EXPECT_EQ(host.feedback_receipts, host_before.feedback_receipts);
    }
}

}  // namespace
