#include "transport/stun/reachability.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "transport/net/socket_test_support.h"
#include "transport/stun/coturn_server.h"

namespace stun = tolm::transport::stun;

using tolm::test::port_of;
using tolm::test::SocketGuard;

namespace {

// A peer that answers binding requests after a delay, on its own thread, until stopped.
class Responder {
  public:
    Responder(const char* address, uint16_t port, int delay_ms) : delay_ms_(delay_ms) {
        EXPECT_EQ(tolm_bud_socket_open_udp_ipv4(address, port, &socket_), 0);
        thread_ = std::thread([this] { run(); });
    }
    ~Responder() {
        stop_ = true;
        tolm_bud_socket_interrupt_wait(socket_);
        thread_.join();
        tolm_bud_socket_close(socket_);
    }
    uint16_t port() { return port_of(socket_); }
    int requests() const { return requests_; }

  private:
    void run() {
        while (!stop_) {
            if (tolm_bud_socket_wait_readable(socket_, 50) != 0) continue;
            uint8_t buf[256];
            uint64_t n = 0;
            TolmBudEndpoint from{};
            while (tolm_bud_socket_recv(socket_, &from, buf, sizeof(buf), &n) == 0) {
                TolmStunBindingRequestInfo info{};
                if (tolm_stun_decode_binding_request(buf, n, &info) != 0) continue;
                ++requests_;
                std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
                uint8_t reply[44];
                uint64_t len = 0;
                tolm_stun_encode_binding_success_for_bud_endpoint(&info, &from, reply, &len);
                tolm_bud_socket_send(socket_, &from, reply, len);
            }
        }
    }
    TolmBudSocket* socket_ = nullptr;
    int delay_ms_;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

bool always_public(uint32_t) {
    return true;
}

}  // namespace

TEST(Reachability, PublicAddressTable) {
    struct Case {
        const char* address;
        bool is_public;
    } cases[] = {{"0.1.2.3", false},     {"10.0.0.5", false},    {"127.0.0.1", false},
                 {"169.254.1.1", false}, {"172.16.0.1", false},  {"172.31.255.255", false},
                 {"172.32.0.1", true},   {"192.168.1.1", false}, {"100.64.0.1", false},
                 {"100.128.0.1", true},  {"224.0.0.1", false},   {"255.255.255.255", false},
                 {"198.51.100.7", true}, {"8.8.8.8", true}};
    for (const auto& c : cases) {
        EXPECT_EQ(tolm_udp_ipv4_is_public(inet_addr(c.address)), c.is_public) << c.address;
    }
}

TEST(Reachability, PunchRequestEncoding) {
    uint8_t id[12] = {1};
    uint8_t buf[64];
    uint64_t n = 0;
    uint8_t used = 9;
    TolmUdpPunchRequest plain{};
    plain.peer_host = "127.0.0.1";
    ASSERT_EQ(stun::encode_punch_binding_request(plain, id, buf, &n, &used), 0);
    EXPECT_EQ(n, 20u);
    EXPECT_EQ(used, 0);

    TolmUdpPunchRequest a = plain;
    a.session_text = "session-1";
    a.peer_port = 4000;
    ASSERT_EQ(stun::encode_punch_binding_request(a, id, buf, &n, &used), 0);
    EXPECT_EQ(n, 44u);
    EXPECT_EQ(used, 1);
    TolmStunBindingRequestInfo first{}, second{};
    ASSERT_EQ(tolm_stun_decode_binding_request(buf, n, &first), 0);
    EXPECT_NE(first.punch_token, 0u);
    // The derived token depends on every input it hashes.
    TolmUdpPunchRequest b = a;
    b.peer_port = 4001;
    ASSERT_EQ(stun::encode_punch_binding_request(b, id, buf, &n, &used), 0);
    ASSERT_EQ(tolm_stun_decode_binding_request(buf, n, &second), 0);
    EXPECT_NE(first.punch_token, second.punch_token);
    b = a;
    ASSERT_EQ(stun::encode_punch_binding_request(b, id, buf, &n, &used), 0);
    ASSERT_EQ(tolm_stun_decode_binding_request(buf, n, &second), 0);
    EXPECT_EQ(first.punch_token, second.punch_token);
}

TEST(Reachability, PreflightOnATransportSocket) {
    Responder peer("127.0.0.1", 0, 0);
    SocketGuard s;
    ASSERT_EQ(tolm_bud_socket_open_udp_ipv4("127.0.0.1", 0, &s.s), 0);
    TolmUdpPunchRequest r{};
    r.peer_host = "127.0.0.1";
    r.peer_port = peer.port();
    r.punch_id = 77;
    r.listen = 1;
    r.sends = 10;  // capped at 4 without a schedule
    TolmUdpPunchResult result{};
    ASSERT_EQ(tolm_platform_udp_punch_preflight_with_bud_socket(s.s, &r, &result), 0);
    EXPECT_EQ(result.sent, 1);
    EXPECT_EQ(result.successful_sends, 4);
    EXPECT_EQ(result.successful_attribute_sends, 4);
    EXPECT_EQ(result.responses_received, 4);
    EXPECT_GT(result.first_response_ms, 0);
    // Loopback is not public: no TTL-limited opening copy went out.
    EXPECT_EQ(peer.requests(), 4);

    const uint16_t schedule[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    r.schedule_ms = schedule;
    r.listen = 0;
    stun::set_public_address_test(always_public);
    ASSERT_EQ(tolm_platform_udp_punch_preflight_with_bud_socket(s.s, &r, &result), 0);
    stun::set_public_address_test(nullptr);
    EXPECT_EQ(result.successful_sends, 8);
    for (int i = 0; i < 100 && peer.requests() < 4 + 9; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(peer.requests(), 4 + 8 + 1);
}

TEST(Reachability, PreflightAnswersThePeersPunch) {
    SocketGuard a, b;
    ASSERT_EQ(tolm_bud_socket_open_udp_ipv4("127.0.0.1", 0, &a.s), 0);
    ASSERT_EQ(tolm_bud_socket_open_udp_ipv4("127.0.0.1", 0, &b.s), 0);
    TolmUdpPunchRequest to_b{};
    to_b.peer_host = "127.0.0.1";
    to_b.peer_port = port_of(b.s);
    to_b.listen = 1;
    to_b.listen_window_ms = 400;
    TolmUdpPunchRequest to_a = to_b;
    to_a.peer_port = port_of(a.s);
    TolmUdpPunchResult ra{}, rb{};
    std::thread other([&] { tolm_platform_udp_punch_preflight_with_bud_socket(b.s, &to_a, &rb); });
    ASSERT_EQ(tolm_platform_udp_punch_preflight_with_bud_socket(a.s, &to_b, &ra), 0);
    other.join();
    // Each side answers what the other sent while it listened, and hears answers back.
    EXPECT_GT(ra.peer_requests_received + rb.peer_requests_received, 0);
    EXPECT_EQ(ra.peer_requests_answered, ra.peer_requests_received);
    EXPECT_GT(ra.responses_received + rb.responses_received, 0);
}

TEST(Reachability, PlainPreflight) {
    Responder peer("127.0.0.1", 0, 0);
    TolmUdpPunchRequest r{};
    r.peer_host = "127.0.0.1";
    r.peer_port = peer.port();
    EXPECT_EQ(tolm_platform_udp_punch_preflight_ipv4(&r), -1);  // local port required
    SocketGuard probe;
    ASSERT_EQ(tolm_bud_socket_open_udp_ipv4("127.0.0.1", 0, &probe.s), 0);
    r.local_port = port_of(probe.s);
    tolm_bud_socket_close(probe.s);
    probe.s = nullptr;
    r.local_bind_address = "127.0.0.1";
    ASSERT_EQ(tolm_platform_udp_punch_preflight_ipv4(&r), 0);
    for (int i = 0; i < 100 && peer.requests() < 4; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(peer.requests(), 4);
    r.local_bind_address = "not-an-address";
    EXPECT_EQ(tolm_platform_udp_punch_preflight_ipv4(&r), -1);
}

TEST(Reachability, LanRacePrefersTheFavouredCandidateWithinGrace) {
    // Two loopback addresses on one port stand in for two LAN candidates.
    Responder fast("127.0.0.1", 0, 5);
    const uint16_t port = fast.port();
    TolmBudSocket* probe = nullptr;
    if (tolm_bud_socket_open_udp_ipv4("127.0.0.2", port, &probe) != 0) {
        GTEST_SKIP() << "127.0.0.2 is not usable on this machine";
    }
    tolm_bud_socket_close(probe);
    const char* hosts[] = {"127.0.0.1", "127.0.0.2"};
    struct Case {
        int slow_delay_ms;
        uint8_t winner;
    } cases[] = {{30, 1}, {150, 0}};
    for (const auto& c : cases) {
        Responder slow("127.0.0.2", port, c.slow_delay_ms);
        SocketGuard s;
        ASSERT_EQ(tolm_bud_socket_open_udp_ipv4("127.0.0.1", 0, &s.s), 0);
        TolmLanRaceRequest r{hosts, port, 2, 1, 1000, 100, 500};
        TolmLanRaceResult result{};
        ASSERT_EQ(tolm_platform_udp_lan_race_with_bud_socket(s.s, &r, &result), 0);
        EXPECT_EQ(result.winner_index, c.winner) << c.slow_delay_ms;
        EXPECT_GE(result.first_answer_ms, 4);
        EXPECT_GE(result.requests_sent, 2);
    }
}

TEST(Reachability, LanRaceDuplicateCandidatesAndNoAnswer) {
    Responder peer("127.0.0.1", 0, 0);
    const char* same[] = {"127.0.0.1", "localhost"};
    SocketGuard s;
    ASSERT_EQ(tolm_bud_socket_open_udp_ipv4("127.0.0.1", 0, &s.s), 0);
    TolmLanRaceRequest r{same, peer.port(), 2, 255, 300, 0, 0};
    TolmLanRaceResult result{};
    ASSERT_EQ(tolm_platform_udp_lan_race_with_bud_socket(s.s, &r, &result), 0);
    EXPECT_EQ(result.winner_index, 0);
    EXPECT_EQ(result.answered, 2);

    SocketGuard silent;
    ASSERT_EQ(tolm_bud_socket_open_udp_ipv4("127.0.0.1", 0, &silent.s), 0);
    const char* nobody[] = {"127.0.0.1"};
    TolmLanRaceRequest quiet{nobody, port_of(silent.s), 1, 0, 100, 0, 0};
    EXPECT_EQ(tolm_platform_udp_lan_race_with_bud_socket(s.s, &quiet, &result), -6);
    EXPECT_EQ(result.winner_index, 255);
    const char* bad[] = {"not a host name"};
    TolmLanRaceRequest unresolved{bad, 9, 1, 0, 100, 0, 0};
    EXPECT_EQ(tolm_platform_udp_lan_race_with_bud_socket(s.s, &unresolved, &result), -1);
}

TEST(Reachability, BirthdayPunch) {
    Responder peer("127.0.0.1", 0, 0);
    TolmBirthdayPunchRequest r{};
    r.peer_host = "127.0.0.1";
    r.peer_port = peer.port();
    r.local_bind_address = "127.0.0.1";
    r.socket_count = 6;
    r.timeout_ms = 3000;
    TolmBudSocket* winner = nullptr;
    TolmBirthdayPunchResult result{};
    ASSERT_EQ(tolm_platform_udp_birthday_punch(&r, &winner, &result), 0);
    ASSERT_NE(winner, nullptr);
    EXPECT_EQ(result.found, 1);
    EXPECT_EQ(result.sockets_opened, 6);
    EXPECT_EQ(result.peer_source_port, peer.port());
    EXPECT_EQ(result.winner_local_port, port_of(winner));
    tolm_bud_socket_close(winner);

    const int cancel = 1;
    r.cancel = &cancel;
    r.socket_count = 1000;
    ASSERT_EQ(tolm_platform_udp_birthday_punch(&r, &winner, &result), -6);
    EXPECT_EQ(winner, nullptr);
    EXPECT_EQ(result.cancelled, 1);
    EXPECT_EQ(result.sockets_opened, 512);
    EXPECT_EQ(result.successful_sends, 512u);
}

TEST(Reachability, StunAgainstCoturn) {
    tolm::test::CoturnServer server;
    if (!server.running()) GTEST_SKIP() << "coturn: " << server.why();
    SocketGuard s;
    ASSERT_EQ(tolm_bud_socket_open_udp_ipv4("127.0.0.1", 0, &s.s), 0);
    TolmStunProbeRequest probe{};
    probe.server_host = "127.0.0.1";
    probe.server_port = server.port();
    probe.timeout_ms = 3000;
    TolmStunProbeResult results[2]{};
    for (auto& result : results) {
        ASSERT_EQ(tolm_platform_stun_probe_with_bud_socket(s.s, &probe, &result), 0);
        EXPECT_EQ(result.answered, 1);
        EXPECT_STREQ(result.mapped.text, "127.0.0.1");
        EXPECT_EQ(result.mapped.port, port_of(s.s));
    }
    TolmNatAnalysis analysis{};
    ASSERT_EQ(tolm_stun_analyze_probes(results, 2, 0, port_of(s.s), &analysis), 0);
    EXPECT_STREQ(tolm_nat_type_name(analysis.nat_type), "port_preserving");
    ASSERT_EQ(tolm_stun_analyze_probes(results, 2, inet_addr("127.0.0.1"), port_of(s.s), &analysis),
              0);
    EXPECT_STREQ(tolm_nat_type_name(analysis.nat_type), "open_internet");

    // The signalling layer's own-socket probe, bound to a chosen local port.
    SocketGuard reserve;
    ASSERT_EQ(tolm_bud_socket_open_udp_ipv4("127.0.0.1", 0, &reserve.s), 0);
    const uint16_t local = port_of(reserve.s);
    tolm_bud_socket_close(reserve.s);
    reserve.s = nullptr;
    probe.local_bind_address = "127.0.0.1";
    probe.local_port = local;
    TolmStunMappedAddress mapped{};
    ASSERT_EQ(tolm_platform_stun_query_ipv4(&probe, &mapped), 0);
    EXPECT_EQ(mapped.port, local);
    probe.local_bind_address = "::1";
    EXPECT_EQ(tolm_platform_stun_query_ipv4(&probe, &mapped), -1);
}

TEST(Reachability, ProbeTimesOutAndIgnoresStrangers) {
    SocketGuard s, silent;
    ASSERT_EQ(tolm_bud_socket_open_udp("::", 0, &s.s), 0);
    ASSERT_EQ(tolm_bud_socket_open_udp_ipv4("127.0.0.1", 0, &silent.s), 0);
    TolmStunProbeRequest probe{};
    probe.server_host = "127.0.0.1";
    probe.server_port = port_of(silent.s);
    probe.timeout_ms = 300;
    TolmStunProbeResult result{};
    EXPECT_EQ(tolm_platform_stun_probe_with_bud_socket(s.s, &probe, &result), -6);
    EXPECT_EQ(result.answered, 0);
    TolmBudEndpoint v6{};
    if (tolm_bud_socket_supports_ipv6(s.s)) {
        // An IPv6 server that never answers; nothing else is taken for its answer.
        probe.server_host = "::1";
        EXPECT_EQ(tolm_platform_stun_probe_ipv6_with_bud_socket(s.s, &probe, &v6), -6);
    }
    SocketGuard v4;
    ASSERT_EQ(tolm_bud_socket_open_udp_ipv4("127.0.0.1", 0, &v4.s), 0);
    EXPECT_EQ(tolm_platform_stun_probe_ipv6_with_bud_socket(v4.s, &probe, &v6), -6);
}

namespace {

// A loopback STUN server that answers every request it gets in one chosen way.
class OneWayStunServer {
  public:
    enum class Answer { kEmpty, kOtherTransaction, kMapped };
    explicit OneWayStunServer(Answer answer) : answer_(answer) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(sin);
        bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len);
        port_ = ntohs(sin.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~OneWayStunServer() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    uint16_t port() const { return port_; }

  private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            uint8_t buf[1024];
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            const ssize_t n =
                recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
            TolmStunBindingRequestInfo info{};
            if (n <= 0 || tolm_stun_decode_binding_request(buf, n, &info) != 0) continue;
            if (answer_ == Answer::kOtherTransaction) info.transaction_id[0] ^= 0xff;
            uint8_t out[64];
            uint64_t out_len = 0;
            if (answer_ != Answer::kEmpty) {
                tolm_stun_encode_binding_success_response(
                    &info, from.sin_addr.s_addr, ntohs(from.sin_port), out, sizeof(out), &out_len);
            }
            sendto(fd_, out, out_len, 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }
    Answer answer_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(Reachability, OwnSocketProbeResults) {
    const struct {
        OneWayStunServer::Answer answer;
        int status;
    } cases[] = {
        {OneWayStunServer::Answer::kMapped, 0},
        // The last datagram decides: an empty one is a failed receive, a stranger's
        // answer is the codec's refusal rather than "nothing heard".
        {OneWayStunServer::Answer::kEmpty, -5},
        {OneWayStunServer::Answer::kOtherTransaction, -1},
    };
    for (const auto& c : cases) {
        OneWayStunServer server(c.answer);
        TolmStunProbeRequest probe{};
        probe.server_host = "127.0.0.1";
        probe.server_port = server.port();
        probe.local_bind_address = "127.0.0.1";
        probe.timeout_ms = 600;
        TolmStunProbeResult result{};
        EXPECT_EQ(tolm_platform_stun_query_ipv4_probe(&probe, &result), c.status);
        EXPECT_EQ(result.answered, c.status == 0 ? 1 : 0);
        if (c.status == 0) {
            EXPECT_STREQ(result.mapped.text, "127.0.0.1");
        }
    }
}

TEST(Reachability, OwnSocketProbeRefusals) {
    TolmStunProbeRequest probe{};
    TolmStunProbeResult result{};
    result.answered = 1;
    EXPECT_EQ(tolm_platform_stun_query_ipv4_probe(&probe, nullptr), -1);
    EXPECT_EQ(tolm_platform_stun_query_ipv4_probe(nullptr, &result), -1);
    EXPECT_EQ(result.answered, 0);
    probe.server_host = "";
    EXPECT_EQ(tolm_platform_stun_query_ipv4_probe(&probe, &result), -1);
    probe.server_host = "127.0.0.1";
    probe.local_bind_address = "not-an-address";
    EXPECT_EQ(tolm_platform_stun_query_ipv4_probe(&probe, &result), -1);
    // A local port already taken.
    SocketGuard taken;
    ASSERT_EQ(tolm_bud_socket_open_udp_ipv4("127.0.0.1", 0, &taken.s), 0);
    probe.local_bind_address = "127.0.0.1";
    probe.local_port = port_of(taken.s);
    probe.timeout_ms = 100;
    EXPECT_EQ(tolm_platform_stun_query_ipv4_probe(&probe, &result), -5);
}

}  // namespace
