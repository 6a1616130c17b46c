#include "transport/turn/enterprise_relay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "transport/stun/coturn_server.h"
#include "transport/turn/relay_test_backend.h"

namespace ti = tolm::integration;
using tolm::test::CoturnServer;
using tolm::test::FakeBackend;
using tolm::test::kTestTurnHost;
using tolm::test::request_for;
using tolm::test::Routing;

namespace {

std::string url(const char* scheme, const char* port_and_query) {
    return std::string(scheme) + kTestTurnHost + ":" + port_and_query;
}

}  // namespace

TEST(EnterpriseRelay, EndpointTexts) {
    TolmBudEndpoint ep{};
    ep.family = TOLM_BUD_FAMILY_IPV4;
    ep.ipv4 = inet_addr("203.0.113.7");
    ep.port = htons(40123);
    EXPECT_EQ(ti::enterprise_relay_endpoint_host(ep), "203.0.113.7");
    EXPECT_EQ(ti::enterprise_relay_endpoint_port(ep), 40123);
}

TEST(EnterpriseRelay, UnusableUrlsAndRefusedGrants) {
    Routing routing(9);
    FakeBackend backend({"stun:" + std::string(kTestTurnHost) + ":3478",
                         "turn:other.example:3478?transport=udp", url("turn:", "3478"),
                         url("turns:", "443?transport=udp"), url("turn:", "65536?transport=udp"),
                         url("turn:", "0?transport=udp"), url("turn:", "+3478?transport=udp")});
    ti::set_enterprise_relay_exchanges(backend.exchanges());
    TolmBudSocket* socket = nullptr;
    std::string error;
    EXPECT_FALSE(ti::open_enterprise_relay_carrier(request_for("client"), 0, nullptr, &socket,
                                                   nullptr, &error));
    EXPECT_EQ(error, "Cloudflare relay allocation failed");
    EXPECT_TRUE(routing.attempts.empty());
    EXPECT_EQ(socket, nullptr);

    EXPECT_FALSE(ti::open_enterprise_relay_carrier(
        request_for("client"), 0, [] { return false; }, &socket, nullptr, &error));
    EXPECT_EQ(error, "Relay connection cancelled");

    auto exchanges = backend.exchanges();
    auto grant_for_other_role = exchanges.request;
    exchanges.request = [grant_for_other_role](const ti::EnterpriseRelayRequest& r,
                                               ti::EnterpriseRelayGrant& g, std::string& e) {
        grant_for_other_role(r, g, e);
        g.role = "host";
        return true;
    };
    ti::set_enterprise_relay_exchanges(exchanges);
    EXPECT_FALSE(ti::open_enterprise_relay_carrier(request_for("client"), 0, nullptr, &socket,
                                                   nullptr, &error));
    EXPECT_EQ(error, "Server did not authorize Enterprise relay for this session");
}

TEST(EnterpriseRelay, TargetOrderAndFirstAllocationDecides) {
    CoturnServer server;
    if (!server.running()) GTEST_SKIP() << "coturn: " << server.why();
    Routing routing(server.port());
    // TCP 80 is listed first but ranks last; UDP 3478 ranks first.
    FakeBackend backend({url("turn:", "80?transport=tcp"), url("turns:", "443?transport=tcp"),
                         url("turn:", "3478?transport=udp")});
    backend.reject_publish_ = true;
    ti::set_enterprise_relay_exchanges(backend.exchanges());
    TolmBudSocket* socket = nullptr;
    std::string error;
    EXPECT_FALSE(ti::open_enterprise_relay_carrier(request_for("client"), 0, nullptr, &socket,
                                                   nullptr, &error));
    EXPECT_EQ(error, "Enterprise relay endpoint was rejected.");
    ASSERT_EQ(routing.attempts.size(), 1u);
    EXPECT_EQ(routing.attempts[0], 3478);
    EXPECT_EQ(backend.publishes_, 1);

    // A keep-going function that turns false while waiting for the peer.
    backend.reject_publish_ = false;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    EXPECT_FALSE(ti::open_enterprise_relay_carrier(
        request_for("client"), 0, [give_up] { return std::chrono::steady_clock::now() < give_up; },
        &socket, nullptr, &error));
    EXPECT_EQ(error, "Enterprise relay peer negotiation timed out");
}

TEST(EnterpriseRelay, HostAndClientTalkThroughTheRelay) {
    CoturnServer server;
    if (!server.running()) GTEST_SKIP() << "coturn: " << server.why();
    Routing routing(server.port());
    FakeBackend backend({url("turn:", "3478?transport=udp")});
    ti::set_enterprise_relay_exchanges(backend.exchanges());

    // The host binds the local port it is given; pick one nobody holds so
    // parallel runs cannot collide.
    const uint16_t host_port = tolm::test::free_loopback_port();
    ASSERT_NE(host_port, 0);
    TolmBudSocket* host = nullptr;
    TolmBudEndpoint host_peer{};
    std::string host_error;
    bool host_ok = false;
    std::thread host_side([&] {
        host_ok = ti::open_enterprise_relay_carrier(request_for("host"), host_port, nullptr, &host,
                                                    &host_peer, &host_error);
    });
    TolmBudSocket* client = nullptr;
    TolmBudEndpoint client_peer{};
    std::string client_error;
    const bool client_ok = ti::open_enterprise_relay_carrier(request_for("client"), 0, nullptr,
                                                             &client, &client_peer, &client_error);
    host_side.join();
    ASSERT_TRUE(host_ok) << host_error;
    ASSERT_TRUE(client_ok) << client_error;
    EXPECT_TRUE(client_error.empty());
    EXPECT_TRUE(tolm_bud_socket_is_carrier(client));
    uint16_t port = 0;
    ASSERT_EQ(tolm_bud_socket_local_port(host, &port), 0);
    EXPECT_EQ(port, host_port);
    ASSERT_EQ(tolm_bud_socket_local_port(client, &port), 0);
    EXPECT_EQ(port, ntohs(host_peer.port));  // the client's relayed port

    ASSERT_EQ(tolm_bud_socket_send(client, &client_peer, "over the relay", 14), 0);
    char buf[64];
    uint64_t n = 0;
    TolmBudEndpoint from{};
    int rc = -6;
    for (int i = 0; i < 5 && rc != 0; ++i) {
        if (tolm_bud_socket_wait_readable(host, 1000) == 0) {
            rc = tolm_bud_socket_recv(host, &from, buf, sizeof(buf), &n);
        }
    }
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(std::string(buf, n), "over the relay");
    EXPECT_TRUE(tolm_bud_endpoint_equal(&from, &host_peer));
    tolm_bud_socket_close(client);
    tolm_bud_socket_close(host);
}
