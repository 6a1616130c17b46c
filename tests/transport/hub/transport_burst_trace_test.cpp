// Burst traces of a peer's video through the transport.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "hub_test_support.h"

namespace {

using namespace tolm::test;

struct TraceWords {
    uint64_t state = 1;
    uint64_t now = 100;
};

uint64_t state_of(void* user) {
    return static_cast<TraceWords*>(user)->state;
}

uint64_t clock_of(void* user) {
    return ++static_cast<TraceWords*>(user)->now;
}

// The calls only try the locks the poll thread takes: ask again while they are busy.
int retried(const std::function<int()>& call) {
    int rc = -4;
    for (int i = 0; i < 2000 && rc == -4; ++i) {
        rc = call();
        if (rc == -4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return rc;
}

TEST(BudTransportBurstTrace, TracesAFrameOfOnePeer) {
    Identity identity;
    Recorder host_events, client_events;
    Transport host = make_host(&host_events, identity, false);
    Transport client = make_client(&client_events, identity);
    ASSERT_EQ(connect_to(client.get(), host.get()), 0);
    ASSERT_TRUE(host_events.wait([&] { return !host_events.connected.empty(); }));
    const uint32_t index = host_events.connected[0].first;
    const uint64_t incarnation = host_events.connected[0].second;
    TraceWords words;
    TolmBudVideoBurstDescription d{};
    d.frame_id = 1;
    // The record must carry the state in force.
    d.debug_state = 3;
    EXPECT_EQ(retried([&] {
                  return tolm_bud_transport_video_burst_trace_begin(host.get(), index, incarnation,
                                                                    &d, state_of, clock_of, &words);
              }),
              -6);
    d.debug_state = 1;
    EXPECT_EQ(retried([&] {
                  return tolm_bud_transport_video_burst_trace_begin(host.get(), index + 5, 0, &d,
                                                                    state_of, clock_of, &words);
              }),
              -6);
    EXPECT_EQ(retried([&] {
                  return tolm_bud_transport_video_burst_trace_begin(
                      host.get(), index, incarnation + 1, &d, state_of, clock_of, &words);
              }),
              -6);
    ASSERT_EQ(retried([&] {
                  return tolm_bud_transport_video_burst_trace_begin(host.get(), index, incarnation,
                                                                    &d, state_of, clock_of, &words);
              }),
              0);

    const VideoFrame frame(1, 20000, true);
    ASSERT_EQ(frame.send(host.get(), index), 0);
    // Snapshots hand out only what changed; keep the newest copy of the record.
    TolmBudVideoBurstTraceRecord latest{};
    std::vector<TolmBudVideoBurstTraceRecord> records(16);
    ASSERT_TRUE(host_events.wait([&] {
        uint64_t missed = 7;
        const uint32_t n = tolm_bud_transport_video_burst_trace_snapshot(
            host.get(), index, incarnation, records.data(), 16, 1, &missed);
        if (n != 0) latest = records[0];
        return latest.packets_sent == frame.chunks.size();
    }));
    EXPECT_EQ(latest.description.frame_id, 1u);
    EXPECT_EQ(latest.parts_queued, frame.chunks.size());
    // An expected state without bit 0, or another peer life, copies nothing.
    uint64_t missed = 7;
    EXPECT_EQ(tolm_bud_transport_video_burst_trace_snapshot(host.get(), index, incarnation,
                                                            records.data(), 16, 2, &missed),
              0u);
    EXPECT_EQ(missed, 0u);
    EXPECT_EQ(tolm_bud_transport_video_burst_trace_snapshot(host.get(), index, incarnation + 1,
                                                            records.data(), 16, 1, &missed),
              0u);
    ASSERT_EQ(retried([&] {
                  return tolm_bud_transport_video_burst_trace_finish(
                      host.get(), index, incarnation, 1, 0, latest.first_send_us, 555, 0);
              }),
              0);
    ASSERT_TRUE(host_events.wait([&] {
        return tolm_bud_transport_video_burst_trace_snapshot(host.get(), index, incarnation,
                                                             records.data(), 16, 1, &missed) == 1;
    }));
    EXPECT_EQ(records[0].finished, 1);
    EXPECT_EQ(records[0].finish_us, 555u);
    EXPECT_EQ(
        tolm_bud_transport_video_burst_trace_finish(nullptr, index, incarnation, 1, 0, 0, 1, 0),
        -1);
}

}  // namespace
