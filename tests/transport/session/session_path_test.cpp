#include <gtest/gtest.h>

#include <vector>

#include "session_test_support.h"
#include "transport/session/bud_session.h"

namespace {

using tolm::test::bytes;
using tolm::test::LinkedPair;

TolmBudEndpoint endpoint(uint16_t port, const char* host = "127.0.0.1") {
    TolmBudEndpoint e{};
    EXPECT_EQ(tolm_bud_endpoint_from_ipv4(host, port, &e), 0);
    return e;
}

using tolm::test::counters;

// The next datagram waiting for side `to`, copied and left in place.
std::vector<uint8_t> peek(LinkedPair& p, int to) {
    std::lock_guard<std::mutex> lock(p.link.mutex);
    return p.link.inbox[to].empty() ? std::vector<uint8_t>{} : p.link.inbox[to].back();
}

}  // namespace

TEST(BudSessionPath, HostFollowsClientToANewPortAndBack) {
    LinkedPair p;
    ASSERT_TRUE(p.connect());
    TolmBudSession* h = p.host.get();
    TolmBudSession* c = p.client.get();
    EXPECT_EQ(tolm_bud_session_matches_endpoint(h, &p.link.address[1]), 1);

    p.link.set_address(1, 4000);  // the client's NAT picked a new port
    const auto up = bytes("from the new port");
    ASSERT_EQ(tolm_bud_session_send_control(c, up.data(), up.size()), 0);
    uint8_t buf[64];
    uint64_t n = 0;
    ASSERT_TRUE(p.run([&] { return tolm_bud_session_recv_control(h, buf, sizeof(buf), &n) == 0; }));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "from the new port");
    const TolmBudEndpoint moved = endpoint(4000);
    EXPECT_EQ(tolm_bud_session_matches_endpoint(h, &moved), 1);
    TolmBudEndpoint selected{};
    ASSERT_EQ(tolm_bud_session_selected_endpoint(h, &selected), 0);
    EXPECT_TRUE(tolm_bud_endpoint_equal(&selected, &moved));
    EXPECT_GE(counters(h).rebinds, 1u);

    const auto down = bytes("answer");
    ASSERT_EQ(tolm_bud_session_send_bulk(h, down.data(), down.size()), 0);
    ASSERT_TRUE(p.run([&] { return tolm_bud_session_recv_bulk(c, buf, sizeof(buf), &n) == 0; }));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "answer");
}

TEST(BudSessionPath, ReplayedPacketsFromAnotherAddressDoNotMoveTheHost) {
    LinkedPair p;
    p.link.lossless();
    ASSERT_TRUE(p.connect());
    TolmBudSession* h = p.host.get();
    TolmBudSession* c = p.client.get();
    const auto control = bytes("control");
    const auto input = bytes("input");
    ASSERT_EQ(tolm_bud_session_send_control(c, control.data(), control.size()), 0);
    const auto recorded_control = peek(p, 0);
    ASSERT_EQ(tolm_bud_session_send_input_reliable(c, input.data(), input.size()), 0);
    const auto recorded_input = peek(p, 0);
    ASSERT_FALSE(recorded_control.empty());
    ASSERT_FALSE(recorded_input.empty());
    uint8_t buf[64];
    uint64_t n = 0;
    ASSERT_TRUE(p.run([&] { return tolm_bud_session_recv_control(h, buf, sizeof(buf), &n) == 0; }));

    const TolmBudEndpoint attacker = endpoint(5555, "127.0.0.9");
    // A control packet that only opens as a replay is no proof.
    EXPECT_EQ(tolm_bud_session_can_accept_endpoint_rebind(h, &attacker, recorded_control.data(),
                                                          recorded_control.size()),
              0);
    // A reliable input replay is (the lane drops duplicates), but it does not move the path.
    EXPECT_EQ(tolm_bud_session_can_accept_endpoint_rebind(h, &attacker, recorded_input.data(),
                                                          recorded_input.size()),
              1);
    for (const auto* d : {&recorded_control, &recorded_input}) {
        ASSERT_EQ(tolm_bud_session_ingest_datagram(h, &attacker, d->data(), d->size()), 0);
    }
    EXPECT_EQ(tolm_bud_session_matches_endpoint(h, &attacker), 0);
    EXPECT_EQ(tolm_bud_session_matches_endpoint(h, &p.link.address[1]), 1);
    EXPECT_EQ(counters(h).rebinds, 0u);
    // Garbage and handshakes from elsewhere are not proof either.
    const uint8_t junk[20] = {5, 0x08};
    EXPECT_EQ(tolm_bud_session_can_accept_endpoint_rebind(h, &attacker, junk, sizeof(junk)), 0);
    // The initiator never rebinds.
    EXPECT_EQ(tolm_bud_session_can_accept_endpoint_rebind(c, &attacker, recorded_input.data(),
                                                          recorded_input.size()),
              0);
}

TEST(BudSessionPath, LearnedEndpointsJoinTheRaceOnlyBeforeTheKeys) {
    LinkedPair p;
    p.link.lossless();
    p.open();
    TolmBudSession* c = p.client.get();
    const TolmBudEndpoint other_port = endpoint(7001);
    EXPECT_EQ(tolm_bud_session_add_learned_endpoint(c, &other_port), -6);  // nothing sent yet
    EXPECT_EQ(tolm_bud_session_add_learned_endpoint(c, nullptr), -1);
    tolm_bud_session_tick(c);
    EXPECT_EQ(tolm_bud_session_add_learned_endpoint(c, &other_port), 0);
    EXPECT_EQ(tolm_bud_session_matches_endpoint(c, &other_port), 1);       // flight went there
    EXPECT_EQ(tolm_bud_session_add_learned_endpoint(c, &other_port), -6);  // already known
    const TolmBudEndpoint other_host = endpoint(7002, "127.0.0.2");
    EXPECT_EQ(tolm_bud_session_add_learned_endpoint(c, &other_host), -6);
    for (uint16_t port = 7003; port < 7006; ++port) {
        const TolmBudEndpoint e = endpoint(port);
        EXPECT_EQ(tolm_bud_session_add_learned_endpoint(c, &e), 0);
    }
    const TolmBudEndpoint fifth = endpoint(7006);
    EXPECT_EQ(tolm_bud_session_add_learned_endpoint(c, &fifth), -6);
    TolmBudEndpoint selected{};
    EXPECT_EQ(tolm_bud_session_selected_endpoint(c, &selected), -6);

    // The host answers from the primary address: it wins and the race ends.
    ASSERT_TRUE(p.run([&] { return tolm::test::both_ready(p.host.get(), c); }));
    ASSERT_EQ(tolm_bud_session_selected_endpoint(c, &selected), 0);
    EXPECT_TRUE(tolm_bud_endpoint_equal(&selected, &p.link.address[0]));
    EXPECT_EQ(tolm_bud_session_matches_endpoint(c, &other_port), 0);
    const TolmBudEndpoint late = endpoint(7007);
    EXPECT_EQ(tolm_bud_session_add_learned_endpoint(c, &late), -6);
}
