#include "transport/packet/packet_engine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "transport/codec/control/control_frame.h"
#include "transport/codec/lanes/lane_policy.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// One direction of an in-memory link: what the sender's callback hands over, the receiver's
// callback takes, stamped with the sender's address.
struct Wire {
    std::deque<std::pair<std::string, Bytes>> queue;
    std::vector<Bytes> sent;  // every datagram handed to the send callback
    int send_result = 0;
};

struct End {
    std::string address;
    Wire* out = nullptr;
    Wire* in = nullptr;
};

int send_cb(void* user, const std::uint8_t*, std::uint32_t, const std::uint8_t* d,
            std::uint64_t len) {
    auto* end = static_cast<End*>(user);
    if (end->out->send_result != 0) return end->out->send_result;
    end->out->sent.emplace_back(d, d + len);
    end->out->queue.emplace_back(end->address, Bytes(d, d + len));
    return 0;
}

int receive_cb(void* user, std::uint8_t* address, std::uint32_t* address_len, std::uint8_t* d,
               std::uint64_t capacity, std::uint64_t* len) {
    auto* end = static_cast<End*>(user);
    if (end->in->queue.empty()) return -6;
    auto [from, bytes] = std::move(end->in->queue.front());
    end->in->queue.pop_front();
    std::memcpy(address, from.data(), from.size());
    *address_len = static_cast<std::uint32_t>(from.size());
    // Reports the real length even when it does not fit, as a truncating socket would.
    std::memcpy(d, bytes.data(), std::min<std::uint64_t>(bytes.size(), capacity));
    *len = bytes.size();
    return 0;
}

TolmBudPacketEngineConfig config_for(End* self, const std::string& remote) {
    TolmBudPacketEngineConfig c{};
    c.user = self;
    c.send = send_cb;
    c.receive = receive_cb;
    std::memcpy(c.remote_address, remote.data(), remote.size());
    c.remote_address_len = static_cast<std::uint32_t>(remote.size());
    c.lane_policy_variant = TOLM_BUD_MODE_LOW_LATENCY;
    return c;
}

struct BudPacketEngine : ::testing::Test {
    Wire ab, ba;
    End a{"A", &ab, &ba}, b{"B", &ba, &ab};
    TolmBudPacketEngine* ea = nullptr;
    TolmBudPacketEngine* eb = nullptr;

    void open(TolmBudPacketEngineConfig ca, TolmBudPacketEngineConfig cb) {
        ASSERT_EQ(tolm_bud_packet_engine_create(&ca, &ea), 0);
        ASSERT_EQ(tolm_bud_packet_engine_create(&cb, &eb), 0);
    }
    void open() { open(config_for(&a, "B"), config_for(&b, "A")); }
    void TearDown() override {
        tolm_bud_packet_engine_destroy(ea);
        tolm_bud_packet_engine_destroy(eb);
    }
    int send(std::uint32_t lane, const Bytes& payload) {
        return tolm_bud_packet_engine_send(ea, lane, payload.data(), payload.size());
    }
    // Receives at B; returns the status and fills the payload and lane.
    int receive(Bytes* payload, std::uint32_t* lane, bool ordered = false) {
        payload->assign(2048, 0);
        std::uint64_t len = 0;
        const int rc = ordered ? tolm_bud_packet_engine_receive_ordered(eb, payload->data(),
                                                                        payload->size(), &len, lane)
                               : tolm_bud_packet_engine_receive(eb, payload->data(),
                                                                payload->size(), &len, lane);
        payload->resize(rc == 0 ? len : 0);
        return rc;
    }
    std::uint32_t u32(const Bytes& frame, std::size_t at) {
        return frame[at] | frame[at + 1] << 8 | frame[at + 2] << 16 |
               std::uint32_t{frame[at + 3]} << 24;
    }
    TolmBudPacketEngineStats stats(TolmBudPacketEngine* e) {
        TolmBudPacketEngineStats s;
        tolm_bud_packet_engine_stats(e, &s);
        return s;
    }
};

TEST_F(BudPacketEngine, CreateRefusesBadConfigurations) {
    TolmBudPacketEngineConfig c = config_for(&a, "B");
    TolmBudPacketEngine* e = nullptr;
    auto bad = c;
    bad.send = nullptr;
    bad.receive = nullptr;
    EXPECT_EQ(tolm_bud_packet_engine_create(&bad, &e), -1);
    bad = c;
    bad.remote_address_len = 129;
    EXPECT_EQ(tolm_bud_packet_engine_create(&bad, &e), -1);
    bad = c;
    bad.reliable_slots = 65;
    EXPECT_EQ(tolm_bud_packet_engine_create(&bad, &e), -1);
    EXPECT_EQ(e, nullptr);
    bad = c;
    bad.remote_address_len = 0;  // a receiver may learn its peer first
    ASSERT_EQ(tolm_bud_packet_engine_create(&bad, &e), 0);
    const Bytes one{1};
    EXPECT_EQ(tolm_bud_packet_engine_send(e, TOLM_BUD_LANE_VIDEO, one.data(), 1), -1);
    EXPECT_EQ(tolm_bud_packet_engine_set_remote(e, nullptr, 0), -1);
    const std::uint8_t addr[] = {'B'};
    ASSERT_EQ(tolm_bud_packet_engine_set_remote(e, addr, 1), 0);
    EXPECT_EQ(tolm_bud_packet_engine_send(e, TOLM_BUD_LANE_VIDEO, one.data(), 1), 0);
    EXPECT_EQ(tolm_bud_packet_engine_send(e, 6, one.data(), 1), -1) << "no such lane";
    tolm_bud_packet_engine_destroy(e);
}

TEST_F(BudPacketEngine, FramesPayloadsAndRefusesOversize) {
    open();
    EXPECT_EQ(send(TOLM_BUD_LANE_VIDEO, Bytes(1480, 7)), 0);
    EXPECT_EQ(send(TOLM_BUD_LANE_VIDEO, Bytes(1481, 7)), -3);
    EXPECT_EQ(stats(ea).oversize, 1u);
    EXPECT_EQ(send(TOLM_BUD_LANE_BULK, Bytes{9, 8}), 0);
    ASSERT_EQ(ab.sent.size(), 2u);
    const Bytes& video = ab.sent[0];
    EXPECT_EQ(video.size(), 1500u);
    EXPECT_EQ(std::string(video.begin(), video.begin() + 4), "TPCQ");
    EXPECT_EQ(video[4], 1);
    EXPECT_EQ(video[5], 20);
    EXPECT_EQ(video[6], TOLM_BUD_LANE_VIDEO);
    EXPECT_EQ(u32(video, 8), 1u);
    EXPECT_EQ(u32(video, 12), 1480u);
    EXPECT_EQ(u32(video, 16), 0u) << "video is unordered";
    EXPECT_EQ(u32(ab.sent[1], 8), 2u);
    EXPECT_EQ(u32(ab.sent[1], 16), 1u) << "bulk takes the first reliable sequence";

    Bytes got;
    std::uint32_t lane = 0;
    ASSERT_EQ(receive(&got, &lane), 0);
    EXPECT_EQ(lane, TOLM_BUD_LANE_VIDEO);
    EXPECT_EQ(got, Bytes(1480, 7));
    ASSERT_EQ(receive(&got, &lane), 0);
    EXPECT_EQ(got, (Bytes{9, 8}));
    EXPECT_EQ(stats(eb).lane_packets_received[TOLM_BUD_LANE_BULK - 1], 1u);
}

TEST_F(BudPacketEngine, ReceiveChecksEveryDatagram) {
    open();
    auto frame = [](std::uint8_t lane, std::uint32_t declared, std::size_t payload) {
        Bytes f(20 + payload, 0);
        std::memcpy(f.data(), "TPCQ", 4);
        f[4] = 1;
        f[5] = 20;
        f[6] = lane;
        f[8] = 1;
        f[12] = static_cast<std::uint8_t>(declared);
        return f;
    };
    Bytes wrong_version = frame(4, 3, 3);
    wrong_version[4] = 2;
    struct Case {
        const char* what;
        std::string from;
        Bytes datagram;
        int rc;
        std::uint32_t lane;
    } cases[] = {
        {"well formed", "A", frame(4, 3, 3), 0, TOLM_BUD_LANE_VIDEO},
        {"length field disagrees", "A", frame(4, 4, 3), -5, 0},
        {"wrong version", "A", wrong_version, -5, 0},
        {"lane without policy", "A", frame(6, 3, 3), -5, 0},
        {"short frame", "A", Bytes{'T', 'P', 'C', 'Q', 1}, -5, 0},
        {"audio datagram delivered whole", "A", Bytes{2, 1, 0, 4, 5, 6}, 0, TOLM_BUD_LANE_AUDIO},
        {"unknown datagram", "A", Bytes{9, 0, 0, 0}, -5, 0},
        {"larger than a datagram", "A", Bytes(1501, 1), -3, 0},
        {"another sender", "C", frame(4, 3, 3), -5, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ab.queue.emplace_back(c.from, c.datagram);
        Bytes got;
        std::uint32_t lane = 0;
        EXPECT_EQ(receive(&got, &lane), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(lane, c.lane);
        }
    }
    const auto s = stats(eb);
    EXPECT_EQ(s.receive_oversize, 1u);
    EXPECT_EQ(s.address_mismatches, 1u);
    Bytes got;
    std::uint32_t lane = 0;
    EXPECT_EQ(receive(&got, &lane), -6) << "nothing waiting: the callback's result";

    // A buffer too small for the payload.
    ab.queue.emplace_back("A", frame(4, 3, 3));
    std::uint8_t tiny[2];
    std::uint64_t len = 0;
    EXPECT_EQ(tolm_bud_packet_engine_receive(eb, tiny, sizeof tiny, &len, &lane), -3);
}

TEST_F(BudPacketEngine, AcceptAnyAddressFollowsTheSender) {
    auto cb = config_for(&b, "A");
    cb.accept_any_address = 1;
    open(config_for(&a, "B"), cb);
    End c{"C", &ab, &ba};
    ASSERT_EQ(send_cb(&c, nullptr, 0, Bytes{2, 0, 0, 1}.data(), 4), 0);
    Bytes got;
    std::uint32_t lane = 0;
    ASSERT_EQ(receive(&got, &lane), 0);
    EXPECT_EQ(stats(eb).address_mismatches, 1u);
    ASSERT_EQ(tolm_bud_packet_engine_send(eb, TOLM_BUD_LANE_AUDIO, got.data(), got.size()), 0);
    ASSERT_EQ(send(TOLM_BUD_LANE_AUDIO, Bytes{1}), 0);  // A is now "another sender"
    ASSERT_EQ(receive(&got, &lane), 0);
    EXPECT_EQ(stats(eb).address_mismatches, 2u);
}

TEST_F(BudPacketEngine, OrderedReceiveBuffersAndDeliversInOrder) {
    open();
    for (std::uint8_t i = 1; i <= 3; ++i) ASSERT_EQ(send(TOLM_BUD_LANE_BULK, Bytes{i}), 0);
    ASSERT_EQ(send(TOLM_BUD_LANE_VIDEO, Bytes{42}), 0);
    // Arrival order: 3, 1, video, 1 again, 2.
    std::vector<std::pair<std::string, Bytes>> q(ab.queue.begin(), ab.queue.end());
    ab.queue = {q[2], q[0], q[3], q[0], q[1]};
    std::vector<int> rcs;
    std::vector<Bytes> delivered;
    for (int i = 0; i < 7; ++i) {
        Bytes got;
        std::uint32_t lane = 0;
        const int rc = receive(&got, &lane, true);
        rcs.push_back(rc);
        if (rc == 0) delivered.push_back(got);
    }
    EXPECT_EQ(rcs, (std::vector<int>{-5, 0, 0, -5, 0, 0, -6}));
    EXPECT_EQ(delivered, (std::vector<Bytes>{{1}, {42}, {2}, {3}}));
    const auto s = stats(eb);
    EXPECT_EQ(s.duplicates, 1u);
    EXPECT_EQ(s.ordered_buffered, 1u);
    EXPECT_EQ(s.ordered_deliveries, 3u);
}

TEST_F(BudPacketEngine, OrderedReceiveDeliversWhatHasNoReliableSequence) {
    open();
    // A plain control datagram whose type wants ordered delivery, and a control frame its
    // sender marked unordered while the receiver cannot tell from the payload.
    Bytes datagram(32);
    std::uint64_t n = 0;
    ASSERT_EQ(tolm_control_encode_datagram(TOLM_CONTROL_INPUT_RELIABLE, 0, nullptr, 0,
                                           datagram.data(), datagram.size(), &n),
              0);
    datagram.resize(n);
    ASSERT_EQ(send(TOLM_BUD_LANE_BULK, Bytes{1}), 0);  // reliable sequence 1, held back below
    const auto held = ab.queue.front();
    ab.queue.pop_front();
    ab.queue.emplace_back("A", datagram);
    TolmBudPacketEngineMetadata loose{1, 10, 0, 0, 0};
    const Bytes opaque{1, 2, 3};
    ASSERT_EQ(tolm_bud_packet_engine_send_with_metadata(ea, TOLM_BUD_LANE_CONTROL, opaque.data(),
                                                        opaque.size(), &loose),
              0);
    ab.queue.push_back(ab.queue.back());  // and its duplicate
    ab.queue.push_back(held);
    Bytes got;
    std::uint32_t lane = 0;
    ASSERT_EQ(receive(&got, &lane, true), 0);
    EXPECT_EQ(got, datagram);
    EXPECT_EQ(lane, TOLM_BUD_LANE_CONTROL);
    ASSERT_EQ(receive(&got, &lane, true), 0);
    EXPECT_EQ(got, opaque);
    EXPECT_EQ(receive(&got, &lane, true), -5) << "duplicate";
    ASSERT_EQ(receive(&got, &lane, true), 0);
    EXPECT_EQ(got, Bytes{1}) << "the reliable order is untouched";
}

TEST_F(BudPacketEngine, OrderedBufferIsBounded) {
    auto cb = config_for(&b, "A");
    cb.reliable_slots = 2;
    open(config_for(&a, "B"), cb);
    for (std::uint8_t i = 1; i <= 4; ++i) ASSERT_EQ(send(TOLM_BUD_LANE_BULK, Bytes{i}), 0);
    ab.queue.pop_front();  // sequence 1 lost
    Bytes got;
    std::uint32_t lane = 0;
    EXPECT_EQ(receive(&got, &lane, true), -5);
    EXPECT_EQ(receive(&got, &lane, true), -5);
    EXPECT_EQ(receive(&got, &lane, true), -4) << "no free slot";
    EXPECT_EQ(stats(eb).ordered_buffer_full, 1u);
}

TEST_F(BudPacketEngine, ControlPayloadsChooseTheirDelivery) {
    open();
    Bytes cursor(16), reliable_input(16);
    std::uint64_t n = 0;
    ASSERT_EQ(tolm_control_encode(TOLM_CONTROL_CURSOR_POSITION, 0, nullptr, 0, cursor.data(),
                                  cursor.size(), &n),
              0);
    cursor.resize(n);
    ASSERT_EQ(tolm_control_encode(TOLM_CONTROL_INPUT_RELIABLE, 0, nullptr, 0, reliable_input.data(),
                                  reliable_input.size(), &n),
              0);
    reliable_input.resize(n);
    TolmBudAckMetadata ack{};
    ack.valid = 1;
    ack.lane = TOLM_BUD_LANE_VIDEO;
    Bytes record(52);
    ASSERT_EQ(tolm_bud_ack_metadata_encode(&ack, record.data(), record.size(), &n), 0);

    ASSERT_EQ(send(TOLM_BUD_LANE_CONTROL, cursor), 0);
    ASSERT_EQ(send(TOLM_BUD_LANE_CONTROL, reliable_input), 0);
    ASSERT_EQ(send(TOLM_BUD_LANE_CONTROL, record), 0);
    ASSERT_EQ(send(TOLM_BUD_LANE_CONTROL, Bytes{1, 2, 3}), 0) << "undecodable: the lane's policy";
    TolmBudPacketEngineMetadata realtime{1, 9, 0, 0, 0};
    ASSERT_EQ(
        tolm_bud_packet_engine_send_with_metadata(ea, TOLM_BUD_LANE_CONTROL, reliable_input.data(),
                                                  reliable_input.size(), &realtime),
        0);
    std::vector<std::uint32_t> rseq;
    for (const auto& f : ab.sent) rseq.push_back(u32(f, 16));
    EXPECT_EQ(rseq, (std::vector<std::uint32_t>{0, 1, 0, 2, 0}));
    std::uint32_t resent = 0;
    ASSERT_EQ(tolm_bud_packet_engine_retransmit_pending(ea, 0, &resent), 0);
    EXPECT_EQ(resent, 2u) << "only ordered packets are remembered";
}

TEST_F(BudPacketEngine, EvictsTheOldestWhenSlotsRunOut) {
    open();
    for (int i = 0; i < 33; ++i) ASSERT_EQ(send(TOLM_BUD_LANE_BULK, Bytes{1}), 0);
    EXPECT_EQ(stats(ea).evictions, 1u);
    ab.sent.clear();
    std::uint32_t resent = 0;
    ASSERT_EQ(tolm_bud_packet_engine_retransmit_pending(ea, 0, &resent), 0);
    EXPECT_EQ(resent, 32u);
    for (const auto& f : ab.sent) EXPECT_NE(u32(f, 8), 1u) << "packet 1 was evicted";
    ab.sent.clear();
    ASSERT_EQ(tolm_bud_packet_engine_retransmit_pending(ea, 5, &resent), 0);
    EXPECT_EQ(resent, 5u);
}

TEST_F(BudPacketEngine, AcknowledgementKeepsTheRecentGap) {
    open();
    for (int i = 0; i < 10; ++i) ASSERT_EQ(send(TOLM_BUD_LANE_BULK, Bytes{1}), 0);
    TolmBudAckMetadata ack{};
    EXPECT_EQ(tolm_bud_packet_engine_apply_ack(ea, &ack), -1) << "not valid";
    ack.valid = 1;
    ack.highest_sequence = 10;
    ack.recent_missing = 2;
    ASSERT_EQ(tolm_bud_packet_engine_apply_ack(ea, &ack), 0);
    ab.sent.clear();
    std::uint32_t resent = 0;
    ASSERT_EQ(tolm_bud_packet_engine_retransmit_pending(ea, 0, &resent), 0);
    ASSERT_EQ(resent, 2u);
    EXPECT_EQ(u32(ab.sent[0], 8), 8u);
    EXPECT_EQ(u32(ab.sent[1], 8), 9u);
    ack.recent_missing = 100;  // more than lies below: nothing but the highest is released
    ack.highest_sequence = 9;
    ASSERT_EQ(tolm_bud_packet_engine_apply_ack(ea, &ack), 0);
    ab.sent.clear();
    ASSERT_EQ(tolm_bud_packet_engine_retransmit_pending(ea, 0, &resent), 0);
    ASSERT_EQ(resent, 1u);
    EXPECT_EQ(u32(ab.sent[0], 8), 8u);
}

TEST_F(BudPacketEngine, ReceiverTracksGapsDuplicatesAndReordering) {
    open();
    for (int i = 0; i < 6; ++i) ASSERT_EQ(send(TOLM_BUD_LANE_VIDEO, Bytes{1}), 0);
    // Packets 1, 2, 5, 4 and 5 again; 3 and 6 never arrive.
    std::vector<std::pair<std::string, Bytes>> q(ab.queue.begin(), ab.queue.end());
    ab.queue = {q[0], q[1], q[4], q[3], q[4]};
    struct Step {
        std::uint32_t highest, missing, lost;
        std::uint8_t duplicate, reordered;
    } steps[] = {
        {1, 0, 0, 0, 0}, {2, 0, 0, 0, 0}, {5, 2, 2, 0, 0}, {5, 0, 2, 0, 1}, {5, 0, 2, 1, 1}};
    for (const auto& s : steps) {
        Bytes got;
        std::uint32_t lane = 0;
        ASSERT_EQ(receive(&got, &lane), 0);
        TolmBudAckMetadata m;
        ASSERT_EQ(tolm_bud_packet_engine_ack_metadata(eb, &m), 0);
        EXPECT_EQ(m.valid, 1);
        EXPECT_EQ(m.highest_sequence, s.highest);
        EXPECT_EQ(m.recent_missing, s.missing);
        EXPECT_EQ(m.lost, s.lost);
        EXPECT_EQ(m.duplicate, s.duplicate);
        EXPECT_EQ(m.reordered, s.reordered);
        EXPECT_EQ(m.lane, TOLM_BUD_LANE_VIDEO);
    }
    // The receiver's record releases what it names at the sender.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(send(TOLM_BUD_LANE_BULK, Bytes{1}), 0);
    while (!ab.queue.empty()) {
        Bytes got;
        std::uint32_t lane = 0;
        ASSERT_EQ(receive(&got, &lane), 0);
    }
    TolmBudAckMetadata m;
    ASSERT_EQ(tolm_bud_packet_engine_ack_metadata(eb, &m), 0);
    ASSERT_EQ(tolm_bud_packet_engine_apply_ack(ea, &m), 0);
    std::uint32_t resent = 0;
    ASSERT_EQ(tolm_bud_packet_engine_retransmit_pending(ea, 0, &resent), 0);
    EXPECT_EQ(resent, 0u);
}

TEST_F(BudPacketEngine, TickResendsThenGivesUp) {
    open();
    ASSERT_EQ(tolm_bud_packet_engine_tick_reliable(ea, 1000, 0, nullptr), 0);
    ASSERT_EQ(send(TOLM_BUD_LANE_CONTROL, Bytes{1, 2, 3}), 0);
    std::vector<std::uint32_t> resent;
    for (std::uint64_t now : {5000, 11000, 15000, 21000, 31000, 41000, 51000}) {
        std::uint32_t n = 99;
        ASSERT_EQ(tolm_bud_packet_engine_tick_reliable(ea, now, 0, &n), 0);
        resent.push_back(n);
    }
    EXPECT_EQ(resent, (std::vector<std::uint32_t>{0, 1, 0, 1, 1, 0, 0}));
    const auto s = stats(ea);
    EXPECT_EQ(s.retransmissions, 3u);
    EXPECT_EQ(s.given_up, 1u);
    EXPECT_EQ(ab.sent.size(), 4u);

    ASSERT_EQ(send(TOLM_BUD_LANE_CONTROL, Bytes{1, 2, 3}), 0);
    ab.send_result = 7;
    std::uint32_t n = 0;
    EXPECT_EQ(tolm_bud_packet_engine_tick_reliable(ea, 70000, 0, &n), -5);
    ab.send_result = -2;
    EXPECT_EQ(tolm_bud_packet_engine_retransmit_pending(ea, 0, &n), -2);
    EXPECT_EQ(send(TOLM_BUD_LANE_VIDEO, Bytes{1}), -2);
    EXPECT_EQ(stats(ea).send_failures, 3u);
}

TEST_F(BudPacketEngine, TokenBucketPacesDroppableMedia) {
    auto ca = config_for(&a, "B");
    ca.pacing_rate_bytes_per_s = 1000000;  // 1,000 bytes per 1,000 us step
    ca.bucket_capacity_bytes = 2000;
    ca.pacing_step_us = 1000;
    open(ca, config_for(&b, "A"));
    std::vector<int> video;
    for (int i = 0; i < 4; ++i) video.push_back(send(TOLM_BUD_LANE_VIDEO, Bytes(1480, 0)));
    EXPECT_EQ(video, (std::vector<int>{0, 0, -4, 0}));
    // Exempt from the bucket: input, pacer-exempt audio and ordered bulk.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(send(TOLM_BUD_LANE_INPUT, Bytes(1480, 0)), 0);
        EXPECT_EQ(send(TOLM_BUD_LANE_AUDIO, Bytes(1480, 0)), 0);
        EXPECT_EQ(send(TOLM_BUD_LANE_BULK, Bytes(1480, 0)), 0);
    }
    const auto s = stats(ea);
    EXPECT_EQ(s.pacing_drops, 1u);
    EXPECT_EQ(s.pacing_charged, 3u);
}

TEST_F(BudPacketEngine, LateVideoIsDroppedByItsBudget) {
    struct Case {
        std::uint32_t step, rtt;
        int video;
    } cases[] = {
        {1000, 0, -4},     // budget 50,000 us below the 100,000 us threshold
        {1000, 40000, 0},  // 3 x rtt = 120,000 us
        {0, 0, 0},         // media accounting off
    };
    for (const auto& c : cases) {
        auto ca = config_for(&a, "B");
        ca.pacing_step_us = c.step;
        ca.video_drop_threshold_us = 100000;
        ca.average_rtt_us = c.rtt;
        TolmBudPacketEngine* e = nullptr;
        ASSERT_EQ(tolm_bud_packet_engine_create(&ca, &e), 0);
        EXPECT_EQ(tolm_bud_packet_engine_send(e, TOLM_BUD_LANE_VIDEO, Bytes{1}.data(), 1), c.video);
        EXPECT_EQ(tolm_bud_packet_engine_send(e, TOLM_BUD_LANE_AUDIO, Bytes{1}.data(), 1), 0);
        ASSERT_EQ(tolm_bud_packet_engine_set_average_rtt_us(e, 40000), 0);
        EXPECT_EQ(tolm_bud_packet_engine_send(e, TOLM_BUD_LANE_VIDEO, Bytes{1}.data(), 1), 0);
        tolm_bud_packet_engine_destroy(e);
    }
}

TEST_F(BudPacketEngine, WindowPressureShedsLateVideo) {
    for (std::uint32_t rtt : {0u, 40000u}) {
        auto ca = config_for(&a, "B");
        ca.send_window = 4;
        ca.datagram_size = 100;
        ca.video_drop_threshold_us = 100000;
        ca.average_rtt_us = rtt;
        TolmBudPacketEngine* e = nullptr;
        ASSERT_EQ(tolm_bud_packet_engine_create(&ca, &e), 0);
        std::vector<int> rcs;
        for (int i = 0; i < 8; ++i) {
            rcs.push_back(
                tolm_bud_packet_engine_send(e, TOLM_BUD_LANE_VIDEO, Bytes(80, 0).data(), 80));
        }
        // 6 packets against a window of 4 is 50 % growth: late video goes.
        const int late = rtt == 0 ? -4 : 0;
        EXPECT_EQ(rcs, (std::vector<int>{0, 0, 0, 0, 0, 0, late, late})) << rtt;
        TolmBudPacketEngineStats s;
        tolm_bud_packet_engine_stats(e, &s);
        EXPECT_EQ(s.window_evaluations, 4u);
        EXPECT_EQ(s.window_pressure, 3u);
        tolm_bud_packet_engine_destroy(e);
    }
}

TEST_F(BudPacketEngine, BulkBackpressureAndSequenceJump) {
    auto ca = config_for(&a, "B");
    ca.reliable_backpressure_limit = 2;
    ca.sequence_jump_after = 2;
    ca.sequence_jump_size = 10;
    open(ca, config_for(&b, "A"));
    EXPECT_EQ(send(TOLM_BUD_LANE_BULK, Bytes{1}), 0);
    EXPECT_EQ(send(TOLM_BUD_LANE_BULK, Bytes{2}), 0);
    EXPECT_EQ(send(TOLM_BUD_LANE_BULK, Bytes{3}), -4);
    EXPECT_EQ(stats(ea).backpressure_refusals, 1u);
    TolmBudAckMetadata ack{};
    ack.valid = 1;
    ack.highest_sequence = 2;
    ASSERT_EQ(tolm_bud_packet_engine_apply_ack(ea, &ack), 0);
    EXPECT_EQ(send(TOLM_BUD_LANE_BULK, Bytes{3}), 0);
    ASSERT_EQ(ab.sent.size(), 3u);
    EXPECT_EQ(u32(ab.sent[2], 8), 13u);
    EXPECT_EQ(u32(ab.sent[2], 16), 13u);
}

}  // namespace
