// Video on a clean loopback link: every chunk arrives, and arrives once on the wire.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "hub_test_support.h"

namespace {

using namespace tolm::test;

class CleanLink : public ::testing::Test {
  protected:
    void SetUp() override {
        host = make_host(&host_events, identity, false);
        client = make_client(&client_events, identity);
        ASSERT_EQ(connect_to(client.get(), host.get()), 0);
        ASSERT_TRUE(host_events.wait([&] { return !host_events.connected.empty(); }));
        ASSERT_TRUE(client_events.wait([&] { return !client_events.connected.empty(); }));
        index = host_events.connected[0].first;
    }

    size_t video_arrivals() {
        std::lock_guard<std::mutex> lock(client_events.mu);
        return client_events.received.size();
    }

    // The host's session figures.
    TolmBudSessionCounters host_counters() {
        TolmBudTransportDebugSnapshot snapshot{};
        EXPECT_EQ(tolm_bud_transport_debug_snapshot(host.get(), &snapshot), 0);
        EXPECT_TRUE(snapshot.session_present);
        return snapshot.session.counters;
    }

    Identity identity;
    Recorder host_events, client_events;
    Transport host, client;
    uint32_t index = 0;
};

size_t chunk_count(const std::vector<VideoFrame>& frames) {
    size_t n = 0;
    for (const auto& f : frames) n += f.chunks.size();
    return n;
}

// Full-size frames handed over back to back, faster than any pacer lets them out.
TEST_F(CleanLink, BurstOfFullSizeFramesArrivesWhole) {
    std::vector<VideoFrame> frames;
    for (uint32_t f = 1; f <= 24; ++f) frames.emplace_back(f, 100000, f == 1);
    for (const auto& frame : frames) ASSERT_EQ(frame.send(host.get(), index), 0);
    const size_t total = chunk_count(frames);
    ASSERT_GT(total, 2000u);
    EXPECT_TRUE(client_events.wait([&] { return client_events.received.size() >= total; }, 60));
    const VideoTally tally = tally_video(client_events, frames);
    EXPECT_EQ(tally.chunks, total);
    EXPECT_EQ(tally.corrupted, 0u);
    EXPECT_EQ(tally.repeated, 0u);
    EXPECT_EQ(tally.whole_frames, 24);
    EXPECT_EQ(host_counters().video_unconfirmed_dropped, 0u);
}

// At 60 frames a second with parity and a delivery budget, while the host's media side
// reads the congestion figures (which set the retransmission interval from the round
// trip), the receiver's acknowledgements reach the sender, which therefore sends
// (almost) nothing twice.
TEST_F(CleanLink, AcknowledgedVideoIsNotSentAgain) {
    std::vector<VideoFrame> frames;
    for (uint32_t f = 1; f <= 60; ++f) frames.emplace_back(f, 40000, f == 1, 20);
    for (const auto& frame : frames) {
        ASSERT_EQ(frame.send(host.get(), index, 500000), 0);
        TolmBudVideoCongestionSnapshot figures{};
        tolm_bud_transport_video_congestion_snapshot(host.get(), index, &figures);
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
    const size_t total = chunk_count(frames);
    EXPECT_TRUE(client_events.wait([&] { return client_events.received.size() >= total; }, 30));
    // Time for any retry timer to run out.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const VideoTally tally = tally_video(client_events, frames);
    EXPECT_EQ(tally.chunks, total);
    EXPECT_EQ(tally.whole_frames, 60);
    const TolmBudSessionCounters c = host_counters();
    EXPECT_EQ(c.video_chunks_sent, total);
    EXPECT_LE(c.video_retransmissions, total / 100);
    EXPECT_GT(c.feedback_received, 0u);
    EXPECT_EQ(c.feedback_failures, 0u);
}

}  // namespace
