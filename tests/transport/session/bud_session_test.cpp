#include "transport/session/bud_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../security/security_test_support.h"
#include "session_test_support.h"
#include "transport/security/bud_ticket.h"

namespace {

using tolm::test::both_ready;
using tolm::test::bytes;
using tolm::test::LinkedPair;
using tolm::test::Session;

struct Pair {
    TolmBudIdentity host_identity{};
    uint8_t ticket_key[32] = {};
    tolm::test::TempDir psk_dir;
    Session host, client;

    Pair() {
        EXPECT_EQ(tolm_bud_identity_generate(&host_identity), 0);
        for (int i = 0; i < 32; ++i) ticket_key[i] = static_cast<uint8_t>(i * 7 + 1);
    }

    Session open_host(bool with_ticket_key = true, TolmBudSocket* shared_socket = nullptr) {
        TolmBudSessionOptions o{};
        o.role = TOLM_BUD_ROLE_RESPONDER;
        o.identity = &host_identity;
        o.bind_host = "127.0.0.1";
        o.shared_socket = shared_socket;
        o.ticket_key = with_ticket_key ? ticket_key : nullptr;
        TolmBudSession* s = nullptr;
        EXPECT_EQ(tolm_bud_session_open(&o, &s), 0);
        return Session(s);
    }

    Session open_client(TolmBudSession* to) {
        uint16_t port = 0;
        EXPECT_EQ(tolm_bud_session_local_port(to, &port), 0);
        return open_client_at(port);
    }

    Session open_client_at(uint16_t port, bool use_ticket_cache = true) {
        TolmBudSessionOptions o{};
        o.role = TOLM_BUD_ROLE_INITIATOR;
        o.pinned_peer_key = host_identity.public_key;
        o.bind_host = "127.0.0.1";
        o.psk_cache_dir = use_ticket_cache ? psk_dir.path().c_str() : nullptr;
        EXPECT_EQ(tolm_bud_endpoint_from_ipv4("127.0.0.1", port, &o.remote), 0);
        TolmBudSession* s = nullptr;
        EXPECT_EQ(tolm_bud_session_open(&o, &s), 0);
        return Session(s);
    }

    void connect() {
        host = open_host();
        client = open_client(host.get());
    }

    bool cached_ticket() {
        uint8_t fp[32], ticket[256], psk[32];
        uint64_t tlen = sizeof(ticket);
        EXPECT_EQ(tolm_bud_identity_fingerprint(host_identity.public_key, fp), 0);
        return tolm_bud_psk_cache_load_initiator_ticket(psk_dir.path().c_str(), fp, ticket, &tlen,
                                                        psk) == 0;
    }

    // A full handshake, then the ticket the host issues at its end lands in the cache.
    bool connect_and_take_ticket();
};

// Drives both sessions until done() holds; bounded so a fault fails instead of hanging.
bool drive(std::initializer_list<TolmBudSession*> sessions, const std::function<bool()>& done,
           int rounds = 400) {
    for (int i = 0; i < rounds; ++i) {
        for (auto* s : sessions) tolm_bud_session_poll(s);
        if (done()) return true;
        tolm_bud_socket_wait_readable(tolm_bud_session_socket(*sessions.begin()), 5);
    }
    return false;
}

bool Pair::connect_and_take_ticket() {
    connect();
    return drive({host.get(), client.get()},
                 [&] { return both_ready(host.get(), client.get()); }) &&
           drive({host.get(), client.get()}, [&] { return cached_ticket(); });
}

using tolm::test::Lane;

const Lane kLanes[] = {
    {"control", tolm_bud_session_send_control, tolm_bud_session_recv_control},
    {"input reliable", tolm_bud_session_send_input_reliable, tolm_bud_session_recv_input_reliable},
    {"bulk", tolm_bud_session_send_bulk, tolm_bud_session_recv_bulk},
    {"audio", tolm_bud_session_send_audio, tolm_bud_session_recv_audio},
    {"input realtime", tolm_bud_session_send_input_realtime, tolm_bud_session_recv_input_realtime,
     5},
};

}  // namespace

TEST(BudSession, OpenRefusesInconsistentOptions) {
    TolmBudSession* s = nullptr;
    TolmBudSessionOptions o{};
    o.role = TOLM_BUD_ROLE_INITIATOR;  // no remote endpoint
    EXPECT_EQ(tolm_bud_session_open(&o, &s), -1);
    uint8_t id[32] = {1};
    o = {};
    o.role = TOLM_BUD_ROLE_RESPONDER;
    o.bind_host = "127.0.0.1";
    o.binding_id = id;  // id without key
    EXPECT_EQ(tolm_bud_session_open(&o, &s), -1);
    o.binding_id = nullptr;
    TolmBudEndpoint alt{};
    ASSERT_EQ(tolm_bud_endpoint_from_ipv4("127.0.0.1", 9, &alt), 0);
    o.alternates = &alt;
    o.alternate_count = 1;  // alternates on a responder
    EXPECT_EQ(tolm_bud_session_open(&o, &s), -1);
    EXPECT_EQ(s, nullptr);
}

TEST(BudSession, HandshakeThenEveryLaneBothWaysAndCloseReason) {
    Pair p;
    p.connect();
    ASSERT_TRUE(drive({p.host.get(), p.client.get()},
                      [&] { return both_ready(p.host.get(), p.client.get()); }));
    EXPECT_FALSE(tolm_bud_session_is_resumed(p.client.get()));
    EXPECT_NE(tolm_bud_session_local_routing_connection_id(p.host.get()), 0u);

    for (const Lane& lane : kLanes) {
        SCOPED_TRACE(lane.name);
        for (auto [from, to] :
             {std::pair{p.client.get(), p.host.get()}, std::pair{p.host.get(), p.client.get()}}) {
            const auto message = bytes(std::string("hello on ") + lane.name);
            std::vector<uint8_t> got(1229);
            uint64_t n = 0;
            bool received = false;
            for (int attempt = 0; attempt < lane.attempts && !received; ++attempt) {
                ASSERT_EQ(lane.send(from, message.data(), message.size()), 0);
                received = drive({p.host.get(), p.client.get()},
                                 [&] { return lane.recv(to, got.data(), got.size(), &n) == 0; });
            }
            ASSERT_TRUE(received);
            got.resize(n);
            EXPECT_EQ(got, message);
        }
    }

    // Reliable messages arrive whole and in order, and a small buffer keeps the message.
    for (int i = 0; i < 40; ++i) {
        const auto m = bytes("m" + std::to_string(i));
        ASSERT_EQ(tolm_bud_session_send_control(p.client.get(), m.data(), m.size()), 0);
    }
    uint8_t tiny[1];
    uint64_t n = 0;
    ASSERT_TRUE(drive({p.host.get(), p.client.get()}, [&] {
        return tolm_bud_session_recv_control(p.host.get(), tiny, sizeof(tiny), &n) == -3;
    }));
    for (int i = 0; i < 40; ++i) {
        uint8_t buf[64];
        ASSERT_TRUE(drive({p.host.get(), p.client.get()}, [&] {
            return tolm_bud_session_recv_control(p.host.get(), buf, sizeof(buf), &n) == 0;
        }));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "m" + std::to_string(i));
    }

    std::vector<uint8_t> big(1174, 1);
    EXPECT_EQ(tolm_bud_session_send_control(p.client.get(), big.data(), big.size()), -3);

    // The first close reason sticks.
    EXPECT_EQ(tolm_bud_session_send_close(p.client.get(), 3), 0);
    EXPECT_EQ(tolm_bud_session_send_close(p.client.get(), 0), 0);
    ASSERT_TRUE(drive({p.host.get(), p.client.get()},
                      [&] { return tolm_bud_session_is_peer_closed(p.host.get()) == 1; }));
    EXPECT_EQ(tolm_bud_session_peer_close_reason(p.host.get()), 3);
    EXPECT_EQ(tolm_bud_session_peer_close_reason(p.client.get()), 3);
}

TEST(BudSession, NotReadySessionRefusesSendsAndWaitsShort) {
    Pair p;
    p.host = p.open_host();
    const uint8_t m[1] = {1};
    EXPECT_EQ(tolm_bud_session_send_control(p.host.get(), m, 1), -6);
    EXPECT_EQ(tolm_bud_session_send_keepalive(p.host.get()), -6);
    EXPECT_EQ(tolm_bud_session_send_close(p.host.get(), 0), -6);
    EXPECT_LE(tolm_bud_session_wait_timeout_ms(p.host.get(), 1000), 10u);
    EXPECT_EQ(tolm_bud_session_wait_timeout_ms(p.host.get(), 0), 0u);
}

TEST(BudSession, RetainKeepsSessionAliveUntilLastRelease) {
    Pair p;
    TolmBudSession* host = p.open_host().release();
    TolmBudSession* extra = tolm_bud_session_retain(host);
    tolm_bud_session_release(host);
    EXPECT_NE(tolm_bud_session_local_routing_connection_id(extra), 0u);  // still alive (ASan)
    tolm_bud_session_release(extra);
}

// A transport lends its socket to the sessions it opens and may close its own handle while
// a sender still holds one of them: the session must keep the socket alive and working.
TEST(BudSession, SessionOnSharedSocketOutlivesTheOwnersHandle) {
    Pair p;
    TolmBudSocket* socket = nullptr;
    ASSERT_EQ(tolm_bud_socket_open_udp("127.0.0.1", 0, &socket), 0);
    p.host = p.open_host(true, socket);
    tolm_bud_socket_close(socket);  // the owner lets go first
    p.client = p.open_client(p.host.get());
    ASSERT_TRUE(drive({p.host.get(), p.client.get()},
                      [&] { return both_ready(p.host.get(), p.client.get()); }));
    const auto message = bytes("after the owner closed");
    ASSERT_EQ(tolm_bud_session_send_control(p.host.get(), message.data(), message.size()), 0);
    std::vector<uint8_t> got(64);
    uint64_t n = 0;
    ASSERT_TRUE(drive({p.host.get(), p.client.get()}, [&] {
        return tolm_bud_session_recv_control(p.client.get(), got.data(), got.size(), &n) == 0;
    }));
    got.resize(n);
    EXPECT_EQ(got, message);
}

TEST(BudSession, ResumesWithTicketAndTakesEarlyAudioButNotEarlyInput) {
    Pair p;
    ASSERT_TRUE(p.connect_and_take_ticket());

    Session host2 = p.open_host();
    Session client2 = p.open_client(host2.get());
    // Before any answer the client may already send early data.
    tolm_bud_session_poll(client2.get());
    ASSERT_TRUE(tolm_bud_session_is_early_ready(client2.get()));
    const auto audio = bytes("early audio");
    const auto input = bytes("early input");
    ASSERT_EQ(tolm_bud_session_send_audio(client2.get(), audio.data(), audio.size()), 0);
    ASSERT_EQ(tolm_bud_session_send_input_realtime(client2.get(), input.data(), input.size()), 0);
    ASSERT_TRUE(drive({host2.get(), client2.get()},
                      [&] { return both_ready(host2.get(), client2.get()); }));
    EXPECT_TRUE(tolm_bud_session_is_resumed(client2.get()));
    EXPECT_TRUE(tolm_bud_session_is_resumed(host2.get()));

    uint8_t buf[64];
    uint64_t n = 0;
    ASSERT_EQ(tolm_bud_session_recv_audio(host2.get(), buf, sizeof(buf), &n), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "early audio");
    EXPECT_EQ(tolm_bud_session_recv_input_realtime(host2.get(), buf, sizeof(buf), &n), -6);
    TolmBudSessionCounters c{};
    ASSERT_EQ(tolm_bud_session_counters(host2.get(), &c), 0);
    EXPECT_EQ(c.early_input_refused, 1u);
}

TEST(BudSession, WithoutTicketKeyTheHostRejectsAndClientFallsBackToFull) {
    Pair p;
    ASSERT_TRUE(p.connect_and_take_ticket());
    Session host2 = p.open_host(/*with_ticket_key=*/false);
    Session client2 = p.open_client(host2.get());
    ASSERT_TRUE(drive({host2.get(), client2.get()},
                      [&] { return both_ready(host2.get(), client2.get()); }));
    EXPECT_FALSE(tolm_bud_session_is_resumed(client2.get()));
    // The refused ticket is gone from the cache.
    EXPECT_FALSE(p.cached_ticket());
}

namespace {

// Captures what a client session sends by giving its peer address to a plain socket.
struct Capture {
    TolmBudSocket* socket = nullptr;
    uint16_t port = 0;
    Capture() {
        EXPECT_EQ(tolm_bud_socket_open_udp("127.0.0.1", 0, &socket), 0);
        EXPECT_EQ(tolm_bud_socket_local_port(socket, &port), 0);
    }
    ~Capture() { tolm_bud_socket_close(socket); }
    bool next(std::vector<uint8_t>* out, TolmBudEndpoint* from) {
        uint8_t buf[1229];
        uint64_t n = 0;
        for (int i = 0; i < 200; ++i) {
            if (tolm_bud_socket_recv(socket, from, buf, sizeof(buf), &n) == 0) {
                out->assign(buf, buf + n);
                return true;
            }
            tolm_bud_socket_wait_readable(socket, 5);
        }
        return false;
    }
};

}  // namespace

TEST(BudSession, ReplayedResumeHelloIsRefusedByAnotherSession) {
    Pair p;
    ASSERT_TRUE(p.connect_and_take_ticket());

    // The client resumes towards a capture socket; its resume hello and early input
    // are recorded.
    Capture cap;
    Session client = p.open_client_at(cap.port);
    tolm_bud_session_poll(client.get());
    std::vector<uint8_t> hello;
    TolmBudEndpoint from{};
    ASSERT_TRUE(cap.next(&hello, &from));

    // The genuine host takes it once; a second session of the same host refuses the copy.
    Session first = p.open_host();
    Session second = p.open_host();
    ASSERT_EQ(tolm_bud_session_ingest_datagram(first.get(), &from, hello.data(), hello.size()), 0);
    EXPECT_TRUE(tolm_bud_session_is_early_ready(first.get()));
    ASSERT_EQ(tolm_bud_session_ingest_datagram(second.get(), &from, hello.data(), hello.size()), 0);
    EXPECT_FALSE(tolm_bud_session_is_early_ready(second.get()));
    TolmBudSessionCounters c{};
    ASSERT_EQ(tolm_bud_session_counters(second.get(), &c), 0);
    EXPECT_EQ(c.resumption_refused, 1u);
}

TEST(BudSession, ClientHelloFromElsewhereDoesNotResetAnEstablishedSession) {
    Pair p;
    p.connect();
    ASSERT_TRUE(drive({p.host.get(), p.client.get()},
                      [&] { return both_ready(p.host.get(), p.client.get()); }));
    const uint64_t id = tolm_bud_session_local_routing_connection_id(p.host.get());

    // A spoofer's fresh client hello, captured from a new initiator.
    Capture cap;
    Session spoofer = p.open_client_at(cap.port, /*use_ticket_cache=*/false);
    tolm_bud_session_poll(spoofer.get());
    std::vector<uint8_t> hello;
    TolmBudEndpoint from{};
    ASSERT_TRUE(cap.next(&hello, &from));

    ASSERT_EQ(tolm_bud_session_ingest_datagram(p.host.get(), &from, hello.data(), hello.size()), 0);
    EXPECT_TRUE(tolm_bud_session_is_ready(p.host.get()));
    EXPECT_EQ(tolm_bud_session_local_routing_connection_id(p.host.get()), id);

    // The established pair still talks.
    const auto m = bytes("still here");
    ASSERT_EQ(tolm_bud_session_send_control(p.client.get(), m.data(), m.size()), 0);
    uint8_t buf[32];
    uint64_t n = 0;
    ASSERT_TRUE(drive({p.host.get(), p.client.get()}, [&] {
        return tolm_bud_session_recv_control(p.host.get(), buf, sizeof(buf), &n) == 0;
    }));
}

TEST(BudSession, ReliableLanesSurviveLossDuplicationAndReordering) {
    LinkedPair pair;
    ASSERT_TRUE(pair.connect());
    TolmBudSession* h = pair.host.get();
    TolmBudSession* c = pair.client.get();
    auto run = [&](const std::function<bool()>& done) { return pair.run(done); };

    constexpr int kCount = 100;
    for (int i = 0; i < kCount; ++i) {
        const auto up = bytes("control " + std::to_string(i));
        const auto down = bytes("bulk " + std::to_string(i));
        ASSERT_EQ(tolm_bud_session_send_control(c, up.data(), up.size()), 0);
        // With 64 bulk packets waiting for the pacer the sender is told to come back.
        int rc = tolm_bud_session_send_bulk(h, down.data(), down.size());
        if (rc == -4) {
            ASSERT_TRUE(run([&] {
                rc = tolm_bud_session_send_bulk(h, down.data(), down.size());
                return rc != -4;
            }));
        }
        ASSERT_EQ(rc, 0);
    }
    int up = 0, down = 0;
    ASSERT_TRUE(run([&] {
        uint8_t buf[64];
        uint64_t n = 0;
        while (tolm_bud_session_recv_control(h, buf, sizeof(buf), &n) == 0) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n),
                      "control " + std::to_string(up));
            ++up;
        }
        while (tolm_bud_session_recv_bulk(c, buf, sizeof(buf), &n) == 0) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "bulk " + std::to_string(down));
            ++down;
        }
        return up == kCount && down == kCount;
    }));
}

TEST(BudSession, RepeatedClientHelloIsAnsweredAgainWithoutConsumingIt) {
    Pair p;
    Capture cap;
    Session client = p.open_client_at(cap.port, /*use_ticket_cache=*/false);
    tolm_bud_session_poll(client.get());
    std::vector<uint8_t> hello;
    TolmBudEndpoint from{};
    ASSERT_TRUE(cap.next(&hello, &from));

    Session host = p.open_host();
    TolmBudSessionCounters c{};
    ASSERT_EQ(tolm_bud_session_ingest_datagram(host.get(), &from, hello.data(), hello.size()), 0);
    ASSERT_EQ(tolm_bud_session_counters(host.get(), &c), 0);
    EXPECT_EQ(c.handshake_received, 1u);
    EXPECT_EQ(c.handshake_sends, 1u);
    ASSERT_EQ(tolm_bud_session_ingest_datagram(host.get(), &from, hello.data(), hello.size()), 0);
    ASSERT_EQ(tolm_bud_session_counters(host.get(), &c), 0);
    EXPECT_EQ(c.handshake_received, 1u);
    EXPECT_EQ(c.handshake_sends, 2u);
}
