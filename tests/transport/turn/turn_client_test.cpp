#include "transport/turn/turn_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "transport/net/socket_test_support.h"
#include "transport/stun/coturn_server.h"
#include "transport/turn/turn_test_seam.h"

using tolm::test::CoturnServer;
using tolm::test::port_of;
using tolm::test::SocketGuard;

namespace {

TolmBudTurnConfig config_for(const CoturnServer& server, uint32_t transport) {
    TolmBudTurnConfig c{};
    c.server_host = transport == TOLM_BUD_TURN_TLS ? "localhost" : "127.0.0.1";
    c.server_port = transport == TOLM_BUD_TURN_TLS ? server.tls_port() : server.port();
    c.transport = transport;
    c.user_name = CoturnServer::kUser;
    c.password = CoturnServer::kPassword;
    c.credential_expiry = static_cast<uint64_t>(std::time(nullptr)) + 3600;
    c.timeout_ms = 3000;
    return c;
}

std::string receive_at_peer(TolmBudSocket* peer, TolmBudEndpoint* from) {
    char buf[2048];
    uint64_t n = 0;
    if (tolm_bud_socket_wait_readable(peer, 3000) != 0 ||
        tolm_bud_socket_recv(peer, from, buf, sizeof(buf), &n) != 0) {
        return "";
    }
    return std::string(buf, n);
}

std::string receive_at_client(TolmBudTurn* turn) {
    for (int i = 0; i < 5; ++i) {
        if (tolm_bud_turn_wait_readable(turn, 1000) != 0) continue;
        char buf[2048];
        uint64_t n = 0;
        TolmBudEndpoint from{};
        if (tolm_bud_turn_recv(turn, &from, buf, sizeof(buf), &n) == 0) return std::string(buf, n);
    }
    return "";
}

}  // namespace

TEST(TurnClient, ConfigLimits) {
    TolmBudTurnConfig c{};
    c.server_host = "127.0.0.1";
    c.server_port = 3478;
    c.user_name = "u";
    c.password = "p";
    const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
    TolmBudTurn* t = nullptr;
    TolmBudEndpoint relayed{};
    c.credential_expiry = now + 172800 + 5;
    EXPECT_EQ(tolm_bud_turn_open(&c, &t, &relayed), -1);
    c.credential_expiry = now - 1;
    EXPECT_EQ(tolm_bud_turn_open(&c, &t, &relayed), -1);
    c.credential_expiry = now + 60;
    c.transport = 3;
    EXPECT_EQ(tolm_bud_turn_open(&c, &t, &relayed), -1);
    c.transport = TOLM_BUD_TURN_UDP;
    c.server_port = 0;
    EXPECT_EQ(tolm_bud_turn_open(&c, &t, &relayed), -1);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(tolm_bud_turn_open(nullptr, &t, &relayed), -1);

    // Nothing answers on this port: the open fails within its time-out.
    SocketGuard silent;
    ASSERT_EQ(tolm_bud_socket_open_udp_ipv4("127.0.0.1", 0, &silent.s), 0);
    c.server_port = port_of(silent.s);
    c.timeout_ms = 50;  // clamped up to 100 ms
    EXPECT_EQ(tolm_bud_turn_open(&c, &t, &relayed), -5);
    EXPECT_EQ(t, nullptr);
}

class TurnAgainstCoturn : public ::testing::TestWithParam<uint32_t> {};

TEST_P(TurnAgainstCoturn, AllocateBindRelayRefreshAndRelease) {
    const uint32_t transport = GetParam();
    CoturnServer server(transport == TOLM_BUD_TURN_TLS);
    if (!server.running()) GTEST_SKIP() << "coturn: " << server.why();
    TolmBudTurnConfig config = config_for(server, transport);
    const std::string ca = server.folder() + "/cert.pem";
    if (transport == TOLM_BUD_TURN_TLS) config.ca_file = ca.c_str();

    TolmBudTurn* turn = nullptr;
    TolmBudEndpoint relayed{};
    ASSERT_EQ(tolm_bud_turn_open(&config, &turn, &relayed), 0);
    char text[64];
    ASSERT_EQ(tolm_bud_endpoint_to_host(&relayed, text, sizeof(text)), 0);
    EXPECT_STREQ(text, "127.0.0.1");
    uint16_t port = 0;
    ASSERT_EQ(tolm_bud_turn_local_port(turn, &port), 0);
    EXPECT_EQ(port, ntohs(relayed.port));

    SocketGuard peer;
    ASSERT_EQ(tolm_bud_socket_open_udp_ipv4("127.0.0.1", 0, &peer.s), 0);
    TolmBudEndpoint peer_ep{};
    ASSERT_EQ(tolm_bud_endpoint_from_ipv4("127.0.0.1", port_of(peer.s), &peer_ep), 0);
    EXPECT_EQ(tolm_bud_turn_send(turn, &peer_ep, "early", 5), -5);  // no peer bound yet
    ASSERT_EQ(tolm_bud_turn_set_peer(turn, &peer_ep), 0);
    EXPECT_EQ(tolm_bud_turn_set_peer(turn, &peer_ep), -5);  // refused, client still usable

    TolmBudEndpoint wrong = peer_ep;
    wrong.port = htons(ntohs(peer_ep.port) + 1);
    EXPECT_EQ(tolm_bud_turn_send(turn, &wrong, "x", 1), -5);
    ASSERT_EQ(tolm_bud_turn_send(turn, &peer_ep, "hello", 5), 0);
    TolmBudEndpoint from{};
    EXPECT_EQ(receive_at_peer(peer.s, &from), "hello");
    EXPECT_TRUE(tolm_bud_endpoint_equal(&from, &relayed));

    ASSERT_EQ(tolm_bud_socket_send(peer.s, &relayed, "back at you", 11), 0);
    EXPECT_EQ(receive_at_client(turn), "back at you");

    // Refresh and channel bind run now, answered and authenticated by the server.
    tolm::transport::turn::make_maintenance_due(turn);
    EXPECT_EQ(tolm_bud_turn_wait_readable(turn, 0), -6);
    for (int i = 0; i < 100 && tolm::transport::turn::pending_maintenance(turn) > 0; ++i) {
        tolm_bud_turn_wait_readable(turn, 20);
    }
    EXPECT_EQ(tolm::transport::turn::pending_maintenance(turn), 0u);
    ASSERT_EQ(tolm_bud_turn_local_port(turn, &port), 0);
    ASSERT_EQ(tolm_bud_turn_send(turn, &peer_ep, "after refresh", 13), 0);
    EXPECT_EQ(receive_at_peer(peer.s, &from), "after refresh");

    // A small buffer drops the payload; the next one still arrives.
    ASSERT_EQ(tolm_bud_socket_send(peer.s, &relayed, std::string(100, 'z').c_str(), 100), 0);
    ASSERT_EQ(tolm_bud_socket_send(peer.s, &relayed, "next", 4), 0);
    ASSERT_EQ(tolm_bud_turn_wait_readable(turn, 1000), 0);
    char small[10];
    uint64_t n = 0;
    EXPECT_EQ(tolm_bud_turn_recv(turn, &from, small, sizeof(small), &n), -3);
    EXPECT_EQ(receive_at_client(turn), "next");

    tolm_bud_turn_interrupt_wait(turn);
    EXPECT_EQ(tolm_bud_turn_wait_readable(turn, 5000), -6);
    tolm_bud_turn_close(turn);
}

INSTANTIATE_TEST_SUITE_P(Transports, TurnAgainstCoturn,
                         ::testing::Values(TOLM_BUD_TURN_UDP, TOLM_BUD_TURN_TCP, TOLM_BUD_TURN_TLS),
                         [](const auto& info) {
                             return std::string(info.param == TOLM_BUD_TURN_UDP   ? "udp"
                                                : info.param == TOLM_BUD_TURN_TCP ? "tcp"
                                                                                  : "tls");
                         });

TEST(TurnClient, WrongPasswordAndUntrustedCertificate) {
    CoturnServer server(true);
    if (!server.running()) GTEST_SKIP() << "coturn: " << server.why();
    TolmBudTurnConfig config = config_for(server, TOLM_BUD_TURN_UDP);
    config.password = "not-the-password";
    TolmBudTurn* turn = nullptr;
    TolmBudEndpoint relayed{};
    EXPECT_EQ(tolm_bud_turn_open(&config, &turn, &relayed), -5);
    EXPECT_EQ(turn, nullptr);

    // Without the test certificate among the trusted roots the TLS handshake is refused.
    TolmBudTurnConfig tls = config_for(server, TOLM_BUD_TURN_TLS);
    EXPECT_EQ(tolm_bud_turn_open(&tls, &turn, &relayed), -5);
    const std::string missing = server.folder() + "/none.pem";
    tls.ca_file = missing.c_str();
    EXPECT_EQ(tolm_bud_turn_open(&tls, &turn, &relayed), -5);
}
