#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "hub_test_support.h"

namespace {

using namespace tolm::test;

// Activity of the client's one peer; -1 while the transport stays busy.
int client_activity(TolmBudTransport* client) {
    for (int i = 0; i < 1000; ++i) {
        uint32_t active = 7;
        if (tolm_bud_transport_video_activity(client, 1, &active) == 0) {
            return static_cast<int>(active);
        }
        std::this_thread::yield();
    }
    return -1;
}

// The host's viewer gives up video for a peer: that peer's client may then upload at full
// speed, until the viewer wants video again.
TEST(BudTransportHub, VideoSubscriptionForPeerSteersUploads) {
    Identity identity;
    Recorder host_events, client_events;
    Transport host = make_host(&host_events, identity, false);
    Transport client = make_client(&client_events, identity);
    ASSERT_EQ(connect_to(client.get(), host.get()), 0);
    ASSERT_TRUE(host_events.wait([&] { return !host_events.connected.empty(); }));
    ASSERT_TRUE(client_events.wait([&] { return !client_events.connected.empty(); }));
    const uint32_t index = host_events.connected[0].first;
    const uint64_t incarnation = host_events.connected[0].second;
    const uint64_t client_incarnation = client_events.connected[0].second;

    struct Case {
        const char* name;
        TolmBudTransport* transport;
        uint32_t index;
        uint64_t incarnation;
        int subscribed;
        int expected;
    };
    const Case cases[] = {
        {"null transport", nullptr, index, incarnation, 0, -1},
        {"index 0", host.get(), 0, incarnation, 0, -1},
        {"incarnation 0", host.get(), index, 0, 0, -1},
        {"unknown peer", host.get(), 77, incarnation, 0, -6},
        {"stale incarnation", host.get(), index, incarnation + 1, 0, -6},
        {"value above 1", host.get(), index, incarnation, 2, -1},
        {"client side", client.get(), 1, client_incarnation, 0, -6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tolm_bud_transport_set_video_subscription_for_peer(c.transport, c.index,
                                                                     c.incarnation, c.subscribed),
                  c.expected);
    }
    EXPECT_EQ(client_activity(client.get()), 1);

    ASSERT_EQ(tolm_bud_transport_set_video_subscription_for_peer(host.get(), index, incarnation, 0),
              0);
    const auto chunk = payload(9, "upload");
    int sends = 0;
    ASSERT_TRUE(client_events.wait([&] {
        if (sends++ % 20 == 0) {
            tolm_bud_transport_send_stream_to_peer(client.get(), 0, 0, TOLM_STREAM_KIND_BULK,
                                                   chunk.data(), chunk.size());
        }
        return client_activity(client.get()) == 0;
    }));

    ASSERT_EQ(tolm_bud_transport_set_video_subscription_for_peer(host.get(), index, incarnation, 1),
              0);
    EXPECT_TRUE(client_events.wait([&] { return client_activity(client.get()) == 1; }));
}

}  // namespace
