// The hub's long timers (idle close, routing id quarantine), reached by moving the
// transport clock forward instead of waiting, and the debug snapshot.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "hub_test_support.h"
#include "transport/packet/packet_header.h"
#include "transport/session/session_clock.h"
#include "udp_relay.h"

namespace {

using namespace tolm::test;

constexpr uint64_t kSecond = 1000000;

TolmBudTransportDebugSnapshot snapshot(TolmBudTransport* t) {
    TolmBudTransportDebugSnapshot s{};
    EXPECT_EQ(tolm_bud_transport_debug_snapshot(t, &s), 0);
    return s;
}

// Waits (bounded) for a condition on the transports themselves; unlike Recorder::wait it
// holds no lock of the recorder, which the poll thread's callbacks take.
bool eventually(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Lets the poll thread run a few full rounds, so that it has seen the current clock.
bool rounds_pass(TolmBudTransport* t, uint64_t rounds = 3) {
    const uint64_t start = snapshot(t).poll_rounds;
    return eventually([&] { return snapshot(t).poll_rounds >= start + rounds; });
}

struct Connected {
    Identity identity;
    Recorder host_events, client_events;
    Transport host = make_host(&host_events, identity, false);
    UdpRelay relay{tolm_bud_transport_local_port(host.get())};
    Transport client = make_client(&client_events, identity);

    bool connect() {
        if (tolm_bud_transport_callbacks(client.get())
                .connect(client.get(), "127.0.0.1", relay.port(), 0, nullptr) != 0) {
            return false;
        }
        return host_events.wait([&] { return !host_events.connected.empty(); }) &&
               client_events.wait([&] { return !client_events.connected.empty(); });
    }
    size_t host_closed() {
        std::lock_guard<std::mutex> lock(host_events.mu);
        return host_events.closed.size();
    }
};

TEST(BudTransportTimers, DebugSnapshotDescribesTheTransportAndItsFirstPeer) {
    TolmBudTransportDebugSnapshot none{};
    EXPECT_EQ(tolm_bud_transport_debug_snapshot(nullptr, &none), -1);
    Connected c;
    ASSERT_TRUE(c.connect());
    const uint32_t index = c.host_events.connected[0].first;
    ASSERT_TRUE(eventually([&] { return snapshot(c.host.get()).peers_announced == 1; }));
    const TolmBudTransportDebugSnapshot host = snapshot(c.host.get());
    EXPECT_EQ(host.valid, 1);
    EXPECT_EQ(host.own_socket, 1);
    EXPECT_EQ(host.socket, 1);
    EXPECT_EQ(host.local_port, tolm_bud_transport_local_port(c.host.get()));
    EXPECT_EQ(host.peers_in_use, 1u);
    EXPECT_EQ(host.peers_ready, 1u);
    EXPECT_EQ(host.first_connection_index, index);
    EXPECT_GT(host.poll_rounds, 0u);
    EXPECT_EQ(host.transport.slot_limit, 8u);
    EXPECT_EQ(host.transport.peers_opened, 1u);
    EXPECT_EQ(host.session_present, 1);
    EXPECT_GT(host.session.counters.bytes_received, 0u);
    ASSERT_EQ(host.has_selected_path, 1);
    EXPECT_EQ(ntohs(host.selected_path.port), c.relay.host_facing_port());

    // A client transport sends through its hub's socket, not an own one.
    const TolmBudTransportDebugSnapshot client = snapshot(c.client.get());
    EXPECT_EQ(client.own_socket, 0);
    EXPECT_EQ(client.socket, 1);
    EXPECT_EQ(client.peers_in_use, 1u);
    EXPECT_EQ(ntohs(client.selected_path.port), c.relay.port());
}

// A peer that never becomes ready is closed 30 s after it was opened, silently: it was
// never announced.
TEST(BudTransportTimers, PeerThatNeverBecomesReadyIsClosedAfterThirtySeconds) {
    Identity identity;
    Recorder events;
    TolmBudSocket* silent = nullptr;
    ASSERT_EQ(tolm_bud_socket_open_udp("127.0.0.1", 0, &silent), 0);
    Transport client = make_client(&events, identity);
    ASSERT_EQ(tolm_bud_transport_callbacks(client.get())
                  .connect(client.get(), "127.0.0.1", port_of(silent), 0, nullptr),
              0);
    ASSERT_TRUE(rounds_pass(client.get()));
    ASSERT_EQ(snapshot(client.get()).peers_in_use, 1u);

    tolm::bud::advance_clock_for_testing(29 * kSecond);
    ASSERT_TRUE(rounds_pass(client.get()));
    EXPECT_EQ(snapshot(client.get()).peers_in_use, 1u) << "29 s are not enough";

    tolm::bud::advance_clock_for_testing(2 * kSecond);
    EXPECT_TRUE(eventually([&] { return snapshot(client.get()).peers_in_use == 0; }));
    EXPECT_EQ(snapshot(client.get()).transport.idle_timeouts, 1u);
    std::lock_guard<std::mutex> lock(events.mu);
    EXPECT_TRUE(events.closed.empty());
    tolm_bud_socket_close(silent);
}

// A ready peer that goes silent keeps its slot for 60 s, then is closed with -5; the
// routing id it had is quarantined for 30 s and unknown after that.
TEST(BudTransportTimers, SilentReadyPeerClosesAfterSixtySecondsAndItsIdIsQuarantined) {
    Connected c;
    ASSERT_TRUE(c.connect());
    const auto [index, incarnation] = c.host_events.connected[0];
    ASSERT_TRUE(eventually([&] { return c.relay.host_routing_id() != 0; }));
    const uint64_t host_id = c.relay.host_routing_id();
    c.relay.cut();
    ASSERT_TRUE(rounds_pass(c.host.get()));

    tolm::bud::advance_clock_for_testing(31 * kSecond);
    ASSERT_TRUE(rounds_pass(c.host.get()));
    EXPECT_EQ(c.host_closed(), 0u) << "a ready peer gets 60 s, not 30";
    EXPECT_EQ(snapshot(c.host.get()).peers_in_use, 1u);

    tolm::bud::advance_clock_for_testing(30 * kSecond);
    ASSERT_TRUE(eventually([&] { return c.host_closed() == 1; }));
    {
        std::lock_guard<std::mutex> lock(c.host_events.mu);
        EXPECT_EQ(c.host_events.closed[0].index, index);
        EXPECT_EQ(c.host_events.closed[0].incarnation, incarnation);
        EXPECT_EQ(c.host_events.closed[0].reason, TOLM_BUD_CLOSE_LOCAL);
    }

    // A sealed packet naming the retired routing id, straight to the host.
    TolmBudHeader h{};
    h.type = TOLM_BUD_PACKET_CONTROL;
    ASSERT_EQ(tolm_bud_packet_default_flags(h.type, TOLM_BUD_FLAG_SEALED, &h.flags), 0);
    h.sequence = 1000;
    h.connection_id = host_id;
    uint8_t body[40] = {};
    uint8_t packet[128];
    uint64_t length = 0;
    ASSERT_EQ(tolm_bud_packet_encode(&h, 0, body, sizeof(body), packet, sizeof(packet), &length),
              0);
    TolmBudSocket* stranger = nullptr;
    ASSERT_EQ(tolm_bud_socket_open_udp("127.0.0.1", 0, &stranger), 0);
    const TolmBudEndpoint host = loopback(tolm_bud_transport_local_port(c.host.get()));
    auto counts = [&] {
        const TolmBudTransportDebugSnapshot s = snapshot(c.host.get());
        return std::make_pair(s.transport.routing_quarantined, s.transport.routing_unknown);
    };
    const auto before = counts();
    ASSERT_EQ(tolm_bud_socket_send(stranger, &host, packet, length), 0);
    ASSERT_TRUE(eventually([&] { return counts().first == before.first + 1; }));

    tolm::bud::advance_clock_for_testing(31 * kSecond);
    const auto later = counts();
    ASSERT_EQ(tolm_bud_socket_send(stranger, &host, packet, length), 0);
    ASSERT_TRUE(eventually([&] { return counts().second == later.second + 1; }));
    EXPECT_EQ(counts().first, later.first);
    tolm_bud_socket_close(stranger);
}

}  // namespace
