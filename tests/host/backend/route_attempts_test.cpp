#include "host/backend/route_attempts.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

namespace tolm::host {
namespace {

using nlohmann::json;

// Records what the route attempt hands to the transport.
class FakeRouteTransport : public RouteProbeTransport {
  public:
    int udp_punch_preflight(const TolmUdpPunchRequest& request,
                            TolmUdpPunchResult& result) override {
        Preflight p;
        p.peer = request.peer_host;
        p.port = request.peer_port;
        p.sends = request.sends;
        p.punch_id = request.punch_id;
        p.token = request.session_text ? request.session_text : "";
        p.offsets.assign(request.schedule_ms, request.schedule_ms + request.sends);
        preflights.push_back(p);
        result.sent = request.sends;
        result.successful_sends = request.sends;
        return preflight_status;
    }
    int udp_port_spray(const PortSprayRequest& request, std::uint32_t& sent) override {
        sprays.push_back(request);
        sent = 1024;
        return 0;
    }
    bool supports_ipv6() const override { return ipv6; }

    struct Preflight {
        std::string peer, token;
        std::uint16_t port = 0;
        std::uint8_t sends = 0;
        std::uint32_t punch_id = 0;
        std::vector<std::uint16_t> offsets;
    };
    std::vector<Preflight> preflights;
    std::vector<PortSprayRequest> sprays;
    int preflight_status = 0;
    bool ipv6 = true;
};

HostBackendStatus host_with_public_endpoint(const char* nat = "port_preserving") {
    HostBackendStatus status;
    status.public_address = "198.51.100.7";
    status.public_port = 40000;
    status.nat_type = nat;
    status.stun_rtt_ms = 15;
    return status;
}

json peer(json endpoint, const char* token = "token-1") {
    json doc{{"peerEndpoint", std::move(endpoint)}};
    if (token != nullptr) doc["sessionToken"] = token;
    return doc;
}

json endpoint(const char* address = "203.0.113.5", int port = 41000,
              const char* nat = "port_preserving") {
    return json{
        {"publicAddress", address}, {"publicPort", port}, {"localPort", 5000}, {"natType", nat}};
}

struct RouteAttempts : ::testing::Test {
    void push(const json& doc) {
        consume_peer_route_quality(doc, status);
        consume_peer_endpoint(doc, "host-1", 48000, "", &transport, status);
    }
    HostBackendStatus status = host_with_public_endpoint();
    FakeRouteTransport transport;
};

TEST(RouteAttemptHelpers, IdsCandidatesAndNatNames) {
    EXPECT_NE(route_attempt_id("", "", 0, ""), 0u);
    EXPECT_EQ(route_attempt_id("h", "a", 1, "t"), route_attempt_id("h", "a", 1, "t"));
    EXPECT_NE(route_attempt_id("h", "a", 1, "t"), route_attempt_id("h", "a", 2, "t"));
    std::vector<TolmRouteCandidateView> list;
    for (const char* refused :
         {"203.0.113.5 ", "203.0.113", "256.1.1.1", "a.b.c.d", "", "+1.2.3.4"})
        add_route_candidate(list, refused, 1000, 0, 2, 90, 0);
    add_route_candidate(list, "192.168.1.20", 0, 0, 2, 90, 0);
    EXPECT_TRUE(list.empty());
    add_route_candidate(list, "192.168.1.20", 1000, 999, 2, 90, 12);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].port, 1000);
    EXPECT_EQ(list[0].second_port, 999);
    EXPECT_EQ(list[0].latency_ms, 12);
    EXPECT_EQ(list[0].usable, 1);
    const struct {
        const char* name;
        std::uint32_t number;
    } nats[] = {
        {"unknown", 0},       {"blocked", 1},   {"open_internet", 2}, {"port_preserving", 3},
        {"stable_mapped", 4}, {"symmetric", 5}, {"Symmetric", 0},     {"", 0}};
    for (const auto& n : nats) EXPECT_EQ(nat_type_from_name(n.name), n.number) << n.name;
}

TEST_F(RouteAttempts, PeerRouteQualitySkipsNonObjects) {
    push({{"peerRouteQuality", "text"},
          {"routeQualityPeer",
           {{"pairType", "srflx-srflx"}, {"state", 3}, {"estimatedRttMs", 40}}}});
    EXPECT_EQ(status.peer_route_kind, "srflx-srflx");
    EXPECT_EQ(status.peer_punch_state, "3");
    EXPECT_EQ(status.peer_estimated_rtt_ms, 40);
    for (int rtt : {70000, -1}) {
        push({{"peerRouteQuality", {{"estimatedRttMs", rtt}}}});
        EXPECT_EQ(status.peer_estimated_rtt_ms, 40);
    }
}

TEST_F(RouteAttempts, PresentMembersWinEvenWhenEmpty) {
    push(peer({{"publicAddress", ""}, {"address", "203.0.113.5"}, {"publicPort", 41000}}));
    push(peer({{"publicAddress", "203.0.113.5"}, {"publicPort", 0}, {"port", 40000}}));
    EXPECT_TRUE(status.peer_address.empty());
    EXPECT_TRUE(transport.preflights.empty());
    push(peer({{"publicAddress", "203.0.113.5"}, {"publicPort", "41000"}}));
    EXPECT_EQ(status.peer_port, 41000);
}

TEST_F(RouteAttempts, UnusableAddressReportsNoCandidate) {
    push(peer({{"address", "203.0.113.5 "}, {"port", 41000}}));
    EXPECT_EQ(status.punch_state, "failed");
    EXPECT_EQ(status.punch_failure_reason, "no_candidate");
    EXPECT_EQ(status.route_kind, "unknown");
    EXPECT_TRUE(transport.preflights.empty());
}

TEST_F(RouteAttempts, EasyNatsGetFourPreflightsThenNone) {
    for (int i = 0; i < 6; ++i) push(peer(endpoint()));
    EXPECT_EQ(status.route_kind, "srflx-srflx");
    EXPECT_EQ(status.punch_state, "running");
    EXPECT_EQ(status.punch_max_retries, 3);
    EXPECT_EQ(status.punch_probe_count, 6);
    EXPECT_EQ(status.punch_timeout_ms, 3200);
    EXPECT_EQ(status.punch_retry_delay_ms, 300);
    EXPECT_TRUE(status.punch_simultaneous);
    ASSERT_EQ(transport.preflights.size(), 4u);
    EXPECT_EQ(transport.preflights[0].offsets,
              (std::vector<std::uint16_t>{0, 25, 75, 150, 275, 450}));
    EXPECT_EQ(transport.preflights[0].punch_id,
              route_attempt_id("host-1", "203.0.113.5", 41000, "token-1"));
    EXPECT_EQ(status.route_change_count, 1u);
    EXPECT_EQ(status.preflight_count, 4u);
    EXPECT_TRUE(transport.sprays.empty());

    // A changed local port counts as a change and forces one more preflight.
    auto moved = endpoint();
    moved["localPort"] = 5001;
    push(peer(moved));
    EXPECT_EQ(status.route_change_count, 2u);
    EXPECT_EQ(transport.preflights.size(), 5u);

    // A new session token gives a fresh budget.
    for (int i = 0; i < 6; ++i) push(peer(moved, "token-2"));
    EXPECT_EQ(transport.preflights.size(), 9u);
}

TEST_F(RouteAttempts, HardNatsGetFivePreflightsAndASpray) {
    for (int i = 0; i < 6; ++i) push(peer(endpoint("203.0.113.5", 41000, "symmetric")));
    ASSERT_EQ(transport.preflights.size(), 5u);
    EXPECT_EQ(transport.preflights[0].sends, 8);
    ASSERT_EQ(transport.sprays.size(), 5u);
    EXPECT_EQ(transport.sprays[0].center_port, 41000);
    EXPECT_EQ(transport.sprays[0].radius, 64);
    EXPECT_EQ(transport.sprays[0].port_count, 1024);
    EXPECT_EQ(transport.sprays[0].seed, status.punch_attempt_id ^ 0x9E3779B1u);
    EXPECT_EQ(status.birthday_spray_sent_count, 5u * 1024u);
}

TEST_F(RouteAttempts, SprayNeedsPublicPeerAndNonSymmetricHost) {
    push(peer(endpoint("192.168.1.20", 41000, "symmetric")));
    EXPECT_EQ(transport.preflights.size(), 1u);
    EXPECT_TRUE(transport.sprays.empty());

    status = host_with_public_endpoint("symmetric");
    push(peer(endpoint("203.0.113.5", 41000, "symmetric")));
    EXPECT_TRUE(transport.sprays.empty());

    status = host_with_public_endpoint();
    auto blocked = endpoint("203.0.113.6", 41000, "blocked");
    blocked["stunSuccessfulProbes"] = 0;
    push(peer(blocked));
    EXPECT_EQ(transport.sprays.size(), 1u);
    blocked["stunSuccessfulProbes"] = 1;
    blocked["publicPort"] = 41001;
    push(peer(blocked));
    EXPECT_EQ(transport.sprays.size(), 1u);
}

TEST_F(RouteAttempts, FailedOrMissingTransportCountsAFailure) {
    transport.preflight_status = -5;
    push(peer(endpoint("203.0.113.5", 41000, "symmetric")));
    EXPECT_EQ(status.preflight_failure_count, 1u);
    EXPECT_TRUE(transport.sprays.empty());
    consume_peer_endpoint(peer(endpoint("203.0.113.9")), "host-1", 48000, "", nullptr, status);
    EXPECT_EQ(status.preflight_failure_count, 2u);
}

TEST_F(RouteAttempts, Ipv6RoundRunsOncePerTokenAndList) {
    auto ep = json{
        {"ipv6Candidates",
         {{{"type", "host"}, {"protocol", "udp"}, {"address", "2001:db8::1"}, {"port", 5000}},
          {{"type", "host"}, {"protocol", "udp"}, {"address", "2001:db8::2"}, {"port", 5001}}}}};
    push(peer(ep));
    push(peer(ep));
    ASSERT_EQ(transport.preflights.size(), 2u);
    EXPECT_EQ(transport.preflights[0].offsets, (std::vector<std::uint16_t>{0, 30}));
    EXPECT_EQ(status.ipv6_preflight_signature, "token-1|2001:db8::1/5000|2001:db8::2/5001");
    std::swap(ep["ipv6Candidates"][0], ep["ipv6Candidates"][1]);
    push(peer(ep));
    EXPECT_EQ(transport.preflights.size(), 4u);
    push(peer(ep, nullptr));  // no token: no round
    transport.ipv6 = false;
    push(peer(ep, "token-3"));
    EXPECT_EQ(transport.preflights.size(), 4u);
}

TEST(BudSocketRouteTransport, PreflightSendsTheScheduledProbesFromTheSocket) {
    const int peer = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(peer, reinterpret_cast<sockaddr*>(&addr), &len);

    TolmBudSocket* socket = nullptr;
    ASSERT_EQ(tolm_bud_socket_open_udp("127.0.0.1", 0, &socket), 0);
    BudSocketRouteTransport transport(socket);
    EXPECT_FALSE(transport.supports_ipv6());
    const std::uint16_t offsets[] = {0, 30};
    TolmUdpPunchRequest request{};
    request.peer_host = "127.0.0.1";
    request.schedule_ms = offsets;
    request.punch_id = 77;
    request.peer_port = ntohs(addr.sin_port);
    request.sends = 2;
    request.kind = 2;
    request.flag_b = 1;
    TolmUdpPunchResult result{};
    EXPECT_EQ(transport.udp_punch_preflight(request, result), 0);
    EXPECT_EQ(result.successful_sends, 2);
    int received = 0;
    for (int i = 0; i < 2; ++i) {
        pollfd p{peer, POLLIN, 0};
        if (::poll(&p, 1, 2000) != 1) break;
        std::uint8_t buffer[512];
        const auto n = ::recv(peer, buffer, sizeof buffer, 0);
        TolmStunBindingRequestInfo info{};
        if (n > 0 && tolm_stun_decode_binding_request(buffer, n, &info) == 0) {
            EXPECT_EQ(info.punch_id, 77u);
            ++received;
        }
    }
    EXPECT_EQ(received, 2);
    std::uint32_t sent = 5;
    EXPECT_EQ(transport.udp_port_spray(PortSprayRequest{}, sent), -6);
    EXPECT_EQ(sent, 0u);
    tolm_bud_socket_close(socket);
    ::close(peer);
}

}  // namespace
}  // namespace tolm::host
