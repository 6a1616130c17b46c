// Path changes and reachability jobs through a transport.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "hub_test_support.h"
#include "udp_relay.h"

namespace {

using namespace tolm::test;

TEST(BudTransportPaths, HostFollowsTheClientToANewPort) {
    Identity identity;
    Recorder host_events, client_events;
    Transport host = make_host(&host_events, identity, false);
    UdpRelay relay(tolm_bud_transport_local_port(host.get()));
    Transport client = make_client(&client_events, identity);
    ASSERT_EQ(tolm_bud_transport_callbacks(client.get())
                  .connect(client.get(), "127.0.0.1", relay.port(), 0, nullptr),
              0);
    ASSERT_TRUE(host_events.wait([&] { return !host_events.connected.empty(); }));
    ASSERT_TRUE(client_events.wait([&] { return !client_events.connected.empty(); }));
    const uint32_t index = host_events.connected[0].first;
    const uint64_t incarnation = host_events.connected[0].second;
    TolmBudEndpoint before{};
    ASSERT_EQ(
        tolm_bud_transport_selected_endpoint_for_peer(host.get(), index, incarnation, &before), 0);

    relay.move();
    // A fresh control message carries the move (a replayable reliable input packet
    // would be delivered but would not move the path).
    const auto up = payload(9, "after the move");
    ASSERT_EQ(tolm_bud_transport_send_stream_to_peer(client.get(), 0, 0, TOLM_STREAM_KIND_CONTROL,
                                                     up.data(), up.size()),
              0);
    ASSERT_TRUE(host_events.wait(
        [&] { return host_events.count_received(1, TOLM_BUD_STREAM_LANE_CONTROL, up) == 1; }));
    TolmBudEndpoint after{};
    ASSERT_EQ(tolm_bud_transport_selected_endpoint_for_peer(host.get(), index, incarnation, &after),
              0);
    EXPECT_NE(after.port, before.port);
    TolmBudTransportStats stats{};
    tolm_bud_transport_get_stats(host.get(), &stats);
    EXPECT_GE(stats.rebinds_accepted, 1u);
    // The host's answers take the new path.
    const auto down = payload(9, "to the new port");
    ASSERT_EQ(tolm_bud_transport_send_stream_to_peer(host.get(), index, incarnation, 0, down.data(),
                                                     down.size()),
              0);
    EXPECT_TRUE(client_events.wait(
        [&] { return client_events.count_received(1, TOLM_BUD_STREAM_LANE_CONTROL, down) == 1; }));
    EXPECT_TRUE(host_events.closed.empty());
}

// A STUN server on loopback that answers with the address it saw.
class StunResponder {
  public:
    explicit StunResponder(bool silent = false) : silent_(silent) {
        EXPECT_EQ(tolm_bud_socket_open_udp("127.0.0.1", 0, &socket_), 0);
        thread_ = std::thread([this] { run(); });
    }
    ~StunResponder() {
        stop_ = true;
        thread_.join();
        tolm_bud_socket_close(socket_);
    }
    uint16_t port() const { return port_of(socket_); }
    int requests() const { return requests_.load(); }

  private:
    void run() {
        uint8_t buffer[2048];
        while (!stop_) {
            tolm_bud_socket_wait_readable(socket_, 5);
            TolmBudEndpoint from{};
            uint64_t n = 0;
            while (tolm_bud_socket_recv(socket_, &from, buffer, sizeof(buffer), &n) == 0) {
                TolmStunBindingRequestInfo request{};
                if (tolm_stun_decode_binding_request(buffer, n, &request) != 0) continue;
                ++requests_;
                if (silent_) continue;
                uint8_t reply[44];
                uint64_t length = 0;
                if (tolm_stun_encode_binding_success_for_bud_endpoint(&request, &from, reply,
                                                                      &length) == 0) {
                    tolm_bud_socket_send(socket_, &from, reply, length);
                }
            }
        }
    }

    bool silent_;
    TolmBudSocket* socket_ = nullptr;
    std::atomic<int> requests_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(BudTransportPaths, StunProbeUsesTheTransportsOwnSocket) {
    StunResponder stun;
    Identity identity;
    Recorder host_events, client_events;
    Transport host = make_host(&host_events, identity, false);
    Transport client = make_client(&client_events, identity);
    ASSERT_EQ(connect_to(client.get(), host.get()), 0);  // opens the client's hub socket
    for (TolmBudTransport* t : {host.get(), client.get()}) {
        TolmStunProbeRequest request{};
        request.server_host = "127.0.0.1";
        request.server_port = stun.port();
        request.timeout_ms = 5000;
        TolmStunProbeResult result{};
        ASSERT_EQ(tolm_bud_transport_stun_probe(t, &request, &result), 0);
        EXPECT_EQ(result.answered, 1);
        // The mapped port is the transport's own: the probe went through its socket.
        EXPECT_EQ(result.mapped.port, tolm_bud_transport_local_port(t));
    }
    TolmStunProbeRequest bad{};
    TolmStunProbeResult result{};
    EXPECT_EQ(tolm_bud_transport_stun_probe(host.get(), &bad, &result), -1);
}

TEST(BudTransportPaths, SilentStunServerEndsTheProbeWithoutAnswer) {
    StunResponder stun(true);
    Identity identity;
    Recorder host_events;
    Transport host = make_host(&host_events, identity, false);
    TolmStunProbeRequest request{};
    request.server_host = "127.0.0.1";
    request.server_port = stun.port();
    request.timeout_ms = 600;
    TolmStunProbeResult result{};
    EXPECT_EQ(tolm_bud_transport_stun_probe(host.get(), &request, &result), -6);
    EXPECT_EQ(result.answered, 0);
    EXPECT_GE(stun.requests(), 1);  // sent again every 250 ms while it waited
}

TEST(BudTransportPaths, PunchPreflightCapsTheDefaultScheduleAtFourSends) {
    StunResponder peer(true);
    Identity identity;
    Recorder host_events;
    Transport host = make_host(&host_events, identity, false);
    TolmUdpPunchRequest request{};
    request.peer_host = "127.0.0.1";
    request.peer_port = peer.port();
    request.sends = 6;
    TolmUdpPunchResult result{};
    EXPECT_EQ(tolm_bud_transport_udp_punch_preflight(host.get(), &request, &result), 0);
    EXPECT_EQ(result.successful_sends, 4);
    EXPECT_EQ(result.sent, 1);
    request.peer_port = 0;
    EXPECT_EQ(tolm_bud_transport_udp_punch_preflight(host.get(), &request, &result), -1);
}

TEST(BudTransportPaths, PortSprayReachesTheCentrePort) {
    StunResponder peer(true);
    Identity identity;
    Recorder host_events;
    Transport host = make_host(&host_events, identity, false);
    TolmUdpPortSprayRequest request{};
    request.peer_host = "127.0.0.1";
    request.centre_port = peer.port();
    request.probes = 1;
    uint32_t sent = 0;
    EXPECT_EQ(tolm_bud_transport_udp_port_spray(host.get(), &request, &sent), 0);
    EXPECT_EQ(sent, 1u);
    ASSERT_TRUE(host_events.wait([&] { return peer.requests() == 1; }));
    request.probes = 0;
    EXPECT_EQ(tolm_bud_transport_udp_port_spray(host.get(), &request, &sent), -1);
}

}  // namespace
