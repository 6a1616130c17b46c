// One session's whole life over a link that loses, duplicates and reorders datagrams
// by a fixed pattern: handshake, every lane both ways, a clean close, resumption with
// early data, a new client port, and keep-alive once the link is cut.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../security/security_test_support.h"
#include "session_test_support.h"
#include "transport/security/bud_identity.h"
#include "transport/security/bud_ticket.h"
#include "transport/session/bud_session.h"
#include "transport/video/video_header.h"

namespace {

using tolm::test::both_ready;
using tolm::test::bytes;
using tolm::test::LinkedPair;

using tolm::test::Lane;

const Lane kLanes[] = {
    {"control", tolm_bud_session_send_control, tolm_bud_session_recv_control},
    {"input reliable", tolm_bud_session_send_input_reliable, tolm_bud_session_recv_input_reliable},
    {"bulk", tolm_bud_session_send_bulk, tolm_bud_session_recv_bulk},
    {"audio", tolm_bud_session_send_audio, tolm_bud_session_recv_audio, 8},
    {"input realtime", tolm_bud_session_send_input_realtime, tolm_bud_session_recv_input_realtime,
     8},
    {"video", tolm_bud_session_send_video, tolm_bud_session_recv_video, 8},
};

// Sends on a lane until the message is read on the other side; an unreliable lane may
// lose a datagram to the link (or realtime input its short deadline), so it sends again.
bool deliver(LinkedPair& p, const Lane& lane, TolmBudSession* from, TolmBudSession* to,
             const std::string& text) {
    const auto message = bytes(text);
    const bool reliable = lane.attempts == 1;
    for (int attempt = 0; attempt < lane.attempts; ++attempt) {
        if (lane.send(from, message.data(), message.size()) != 0) return false;
        std::vector<uint8_t> got(1229);
        uint64_t n = 0;
        bool received = false;
        p.run(
            [&] {
                while (lane.recv(to, got.data(), got.size(), &n) == 0) {
                    if (std::string(got.begin(), got.begin() + n) == text) received = true;
                }
                return received;
            },
            reliable ? 2000 : 100);
        if (received) return true;
    }
    return false;
}

uint64_t bytes_received(TolmBudSession* s) {
    TolmBudSessionCounters c{};
    EXPECT_EQ(tolm_bud_session_counters(s, &c), 0);
    return c.bytes_received;
}

bool ticket_cached(const TolmBudIdentity& host, const std::string& dir) {
    uint8_t fp[32], ticket[256], psk[32];
    uint64_t tlen = sizeof(ticket);
    EXPECT_EQ(tolm_bud_identity_fingerprint(host.public_key, fp), 0);
    return tolm_bud_psk_cache_load_initiator_ticket(dir.c_str(), fp, ticket, &tlen, psk) == 0;
}

}  // namespace

TEST(BudSessionEndToEnd, WholeLifeOverALossyLink) {
    LinkedPair p;
    tolm::test::TempDir psk_dir;
    uint8_t ticket_key[32];
    for (int i = 0; i < 32; ++i) ticket_key[i] = static_cast<uint8_t>(0xA0 + i);

    // Handshake, then every lane both ways.
    p.open(psk_dir.path().c_str(), ticket_key);
    ASSERT_TRUE(p.run([&] { return both_ready(p.host.get(), p.client.get()); }));
    for (const Lane& lane : kLanes) {
        SCOPED_TRACE(lane.name);
        EXPECT_TRUE(deliver(p, lane, p.client.get(), p.host.get(), std::string("up ") + lane.name));
        EXPECT_TRUE(
            deliver(p, lane, p.host.get(), p.client.get(), std::string("down ") + lane.name));
    }
    ASSERT_TRUE(p.run([&] { return ticket_cached(p.identity, psk_dir.path()); }));

    // Clean close: the reason reaches the host.
    // A close is one datagram; the link may eat it, so the client says it again.
    bool closed = false;
    for (int attempt = 0; attempt < 5 && !closed; ++attempt) {
        ASSERT_EQ(tolm_bud_session_send_close(p.client.get(), 7), 0);
        closed = p.run([&] { return tolm_bud_session_is_peer_closed(p.host.get()) == 1; }, 50);
    }
    ASSERT_TRUE(closed);
    EXPECT_EQ(tolm_bud_session_peer_close_reason(p.host.get()), 7);

    // Resumption with early audio, sent before the host answered. Early data that
    // overtakes or outlives a lost resume hello cannot be opened, so this step runs
    // without loss (still duplicated and reordered).
    p.link.drop_every = 0;
    p.open(psk_dir.path().c_str(), ticket_key);
    tolm_bud_session_tick(p.client.get());
    ASSERT_TRUE(tolm_bud_session_is_early_ready(p.client.get()));
    for (int i = 0; i < 3; ++i) {
        const auto early = bytes("early audio " + std::to_string(i));
        ASSERT_EQ(tolm_bud_session_send_audio(p.client.get(), early.data(), early.size()), 0);
    }
    const bool resumed_ready = p.run([&] { return both_ready(p.host.get(), p.client.get()); });
    if (!resumed_ready) {
        TolmBudSessionCounters hc{}, cc{};
        tolm_bud_session_counters(p.host.get(), &hc);
        tolm_bud_session_counters(p.client.get(), &cc);
        ADD_FAILURE() << "host ready " << tolm_bud_session_is_ready(p.host.get()) << " recv "
                      << hc.handshake_received << " drop " << hc.handshake_dropped << " sends "
                      << hc.handshake_sends << " refused " << hc.resumption_refused
                      << " | client ready " << tolm_bud_session_is_ready(p.client.get()) << " recv "
                      << cc.handshake_received << " sends " << cc.handshake_sends << " early "
                      << tolm_bud_session_is_early_ready(p.client.get());
    }
    ASSERT_TRUE(resumed_ready);
    EXPECT_TRUE(tolm_bud_session_is_resumed(p.host.get()));
    EXPECT_TRUE(tolm_bud_session_is_resumed(p.client.get()));
    uint8_t buf[1229];
    uint64_t n = 0;
    int early_received = 0;
    while (tolm_bud_session_recv_audio(p.host.get(), buf, sizeof(buf), &n) == 0) {
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 12), "early audio ");
        ++early_received;
    }
    EXPECT_GE(early_received, 1);
    p.link.drop_every = 4;

    // The client's NAT moves it to a new port; the host follows.
    p.link.set_address(1, 4242);
    EXPECT_TRUE(deliver(p, kLanes[0], p.client.get(), p.host.get(), "from the new port"));
    EXPECT_TRUE(tolm_bud_session_matches_endpoint(p.host.get(), &p.link.address[1]));
    EXPECT_TRUE(deliver(p, kLanes[2], p.host.get(), p.client.get(), "back to the new port"));

    // Keep-alive: while the link is cut nothing counts as received, so the owner's idle
    // time-out runs; once it is back, one keep-alive shows the peer alive again.
    p.link.cut = true;
    p.run([] { return false; }, 20);  // what was already on the way arrives
    const uint64_t before = bytes_received(p.host.get());
    p.run(
        [&] {
            tolm_bud_session_send_keepalive(p.client.get());
            return false;
        },
        50);
    EXPECT_EQ(bytes_received(p.host.get()), before);
    p.link.cut = false;
    p.link.drop_every = 0;
    ASSERT_EQ(tolm_bud_session_send_keepalive(p.client.get()), 0);
    EXPECT_TRUE(p.run([&] { return bytes_received(p.host.get()) > before; }));
}
