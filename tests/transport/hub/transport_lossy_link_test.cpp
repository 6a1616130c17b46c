// A host and a client talking through a relay that loses, duplicates, reorders and
// delays datagrams: reliable lanes still deliver every message once and in order, and
// video chunks arrive intact or not at all.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "hub_test_support.h"
#include "udp_relay.h"

namespace {

using namespace tolm::test;

struct LossCase {
    const char* name;
    double loss;
    bool every_frame_whole;  // on a link that loses nothing, every frame arrives whole
};

constexpr int kMessages = 40;
constexpr int kFrames = 30;
constexpr size_t kFrameBytes = 14000;
constexpr uint8_t kFecPercent = 20;

struct Lane {
    uint32_t kind;
    uint32_t lane;
    const char* name;
};
constexpr Lane kLanes[] = {{TOLM_STREAM_KIND_CONTROL, TOLM_BUD_STREAM_LANE_CONTROL, "control"},
                           {TOLM_STREAM_KIND_INPUT, TOLM_BUD_STREAM_LANE_INPUT_RELIABLE, "input"},
                           {TOLM_STREAM_KIND_BULK, TOLM_BUD_STREAM_LANE_BULK, "bulk"}};

std::vector<uint8_t> message(const char* lane, const char* direction, int i) {
    return payload(9, std::string(lane) + "-" + direction + "-" + std::to_string(i));
}

// Sends a reliable message, waiting (bounded) while the lane's queue is full.
int send_reliable(TolmBudTransport* t, uint32_t index, uint64_t incarnation, uint32_t kind,
                  const std::vector<uint8_t>& m) {
    int rc = -4;
    for (int tries = 0; tries < 2000 && rc == -4; ++tries) {
        rc =
            tolm_bud_transport_send_stream_to_peer(t, index, incarnation, kind, m.data(), m.size());
        if (rc == -4) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return rc;
}

// The messages one side received on a lane, in the order the callbacks saw them.
std::vector<std::vector<uint8_t>> lane_messages(Recorder& r, uint32_t lane) {
    std::lock_guard<std::mutex> lock(r.mu);
    std::vector<std::vector<uint8_t>> out;
    for (const auto& m : r.received) {
        if (m.stream == 1 && m.lane == lane) out.push_back(m.data);
    }
    return out;
}

size_t lane_count(Recorder& r, uint32_t lane) {
    size_t n = 0;
    for (const auto& m : r.received) n += m.stream == 1 && m.lane == lane ? 1 : 0;
    return n;
}

class LossyLink : public ::testing::TestWithParam<LossCase> {};

TEST_P(LossyLink, ReliableLanesExactlyOnceInOrderAndVideoNeverCorrupted) {
    const LossCase c = GetParam();
    LinkImpairment impairment;
    impairment.loss = c.loss;
    impairment.duplicate = 0.05;
    impairment.reorder = 0.05;
    impairment.delay_us = 1000;
    impairment.seed = 16 + static_cast<uint64_t>(c.loss * 100);

    Identity identity;
    Recorder host_events, client_events;
    Transport host = make_host(&host_events, identity, false);
    UdpRelay relay(tolm_bud_transport_local_port(host.get()), impairment);
    ASSERT_TRUE(relay.ok());
    Transport client = make_client(&client_events, identity);
    ASSERT_EQ(tolm_bud_transport_callbacks(client.get())
                  .connect(client.get(), "127.0.0.1", relay.port(), 0, nullptr),
              0);
    ASSERT_TRUE(host_events.wait([&] { return !host_events.connected.empty(); }, 60));
    ASSERT_TRUE(client_events.wait([&] { return !client_events.connected.empty(); }, 60));
    const uint32_t index = host_events.connected[0].first;
    const uint64_t incarnation = host_events.connected[0].second;

    // Video from the host at about 60 frames a second, with parity, while every
    // reliable lane carries numbered messages both ways.
    std::vector<VideoFrame> frames;
    for (int f = 1; f <= kFrames; ++f) frames.emplace_back(f, kFrameBytes, f == 1, kFecPercent);
    std::thread video([&] {
        for (const auto& frame : frames) {
            EXPECT_EQ(frame.send(host.get(), index), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
        }
    });
    for (int i = 0; i < kMessages; ++i) {
        for (const auto& l : kLanes) {
            ASSERT_EQ(send_reliable(client.get(), 0, 0, l.kind, message(l.name, "up", i)), 0);
            ASSERT_EQ(
                send_reliable(host.get(), index, incarnation, l.kind, message(l.name, "down", i)),
                0);
        }
    }
    video.join();
    for (const auto& l : kLanes) {
        SCOPED_TRACE(l.name);
        EXPECT_TRUE(
            host_events.wait([&] { return lane_count(host_events, l.lane) >= kMessages; }, 120));
        EXPECT_TRUE(client_events.wait(
            [&] { return lane_count(client_events, l.lane) >= kMessages; }, 120));
    }
    // Late duplicates would show up now.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const auto& l : kLanes) {
        SCOPED_TRACE(l.name);
        std::vector<std::vector<uint8_t>> up, down;
        for (int i = 0; i < kMessages; ++i) {
            up.push_back(message(l.name, "up", i));
            down.push_back(message(l.name, "down", i));
        }
        EXPECT_EQ(lane_messages(host_events, l.lane), up);
        EXPECT_EQ(lane_messages(client_events, l.lane), down);
    }

    // Every chunk that arrived is the chunk that was sent, and arrived once; a frame is
    // whole when all its data chunks came, the rest are lost to the receiver.
    const VideoTally video_tally = tally_video(client_events, frames);
    EXPECT_EQ(video_tally.corrupted, 0u);
    EXPECT_EQ(video_tally.repeated, 0u);
    EXPECT_EQ(video_tally.unknown, 0u);
    const int whole = video_tally.whole_frames;
    const RelayFigures relayed = relay.figures();
    EXPECT_EQ(relayed.dropped > 0, c.loss > 0);
    EXPECT_GT(relayed.duplicated, 0u);
    EXPECT_GT(relayed.reordered, 0u);
    EXPECT_GT(whole, 0);
    if (c.every_frame_whole) {
        EXPECT_EQ(whole, kFrames);
    }
    RecordProperty("whole_frames", whole);
}

INSTANTIATE_TEST_SUITE_P(Loss, LossyLink,
                         ::testing::Values(LossCase{"none", 0.0, true},
                                           LossCase{"five_percent", 0.05, false},
                                           LossCase{"twenty_percent", 0.20, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
