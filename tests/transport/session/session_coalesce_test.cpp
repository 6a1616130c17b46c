#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session_test_support.h"
#include "transport/packet/packet_header.h"
#include "transport/session/bud_session.h"

namespace {

using tolm::test::LinkedPair;

using tolm::test::counters;

uint8_t last_type_to(LinkedPair& p, int side) {
    std::lock_guard<std::mutex> lock(p.link.mutex);
    return p.link.inbox[side].empty() ? 0 : p.link.inbox[side].back()[0];
}

// A type 25 datagram for the host with the given payload and extra flags.
std::vector<uint8_t> coalesced(TolmBudSession* to, const std::vector<uint8_t>& payload,
                               uint8_t extra_flags = 0) {
    TolmBudHeader h{};
    h.type = TOLM_BUD_PACKET_COALESCED;
    EXPECT_EQ(tolm_bud_packet_default_flags(h.type, 0, &h.flags), 0);
    h.flags |= extra_flags;
    h.sequence = 9;
    h.connection_id = tolm_bud_session_local_routing_connection_id(to);
    std::vector<uint8_t> out(14);
    uint32_t hlen = 0;
    EXPECT_EQ(tolm_bud_header_encode(&h, 0, out.data(), out.size(), &hlen), 0);
    out.resize(hlen);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::vector<uint8_t> inner_packet(uint8_t type, uint32_t seq, size_t len) {
    std::vector<uint8_t> p(len, 0x5A);
    p[0] = type;
    p[1] = TOLM_BUD_FLAG_SEALED;
    p[2] = static_cast<uint8_t>(seq >> 24);
    p[3] = static_cast<uint8_t>(seq >> 16);
    p[4] = static_cast<uint8_t>(seq >> 8);
    p[5] = static_cast<uint8_t>(seq);
    return p;
}

void append_full(std::vector<uint8_t>& payload, const std::vector<uint8_t>& packet) {
    payload.push_back(0);
    payload.push_back(static_cast<uint8_t>(packet.size()));  // below 128: one byte
    payload.insert(payload.end(), packet.begin(), packet.end());
}

}  // namespace

TEST(BudSessionCoalesce, FourControlPacketsShareOneDatagramAndAFifthWaits) {
    LinkedPair p;
    p.link.lossless();
    ASSERT_TRUE(p.connect());
    TolmBudSession* c = p.client.get();
    TolmBudSession* h = p.host.get();
    // Let the handshake's own traffic settle.
    p.run([] { return false; }, 20);
    const uint64_t before = p.link.sent[1];
    const TolmBudSessionCounters start = counters(c);
    for (int i = 0; i < 4; ++i) {
        const std::vector<uint8_t> m(200, static_cast<uint8_t>('a' + i));
        ASSERT_EQ(tolm_bud_session_send_control(c, m.data(), m.size()), 0);
    }
    EXPECT_EQ(p.link.sent[1], before + 1);
    EXPECT_EQ(last_type_to(p, 0), TOLM_BUD_PACKET_COALESCED);
    const TolmBudSessionCounters after = counters(c);
    EXPECT_EQ(after.coalesced_sent - start.coalesced_sent, 1u);
    EXPECT_EQ(after.coalesced_inner_sent - start.coalesced_inner_sent, 4u);
    // Three later packets of the same space left out their sequence (4 bytes, 1 for delta).
    EXPECT_EQ(after.coalesce_bytes_saved - start.coalesce_bytes_saved, 9u);

    const std::vector<uint8_t> fifth(200, 'e');
    ASSERT_EQ(tolm_bud_session_send_control(c, fifth.data(), fifth.size()), 0);
    EXPECT_EQ(p.link.sent[1], before + 1);  // waits for company or for a millisecond
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    tolm_bud_session_tick(c);
    EXPECT_EQ(p.link.sent[1], before + 2);
    EXPECT_EQ(last_type_to(p, 0), TOLM_BUD_PACKET_CONTROL);  // a lone packet goes unchanged

    std::string got;
    ASSERT_TRUE(p.run([&] {
        uint8_t buf[256];
        uint64_t n = 0;
        while (tolm_bud_session_recv_control(h, buf, sizeof(buf), &n) == 0) got += char(buf[0]);
        return got.size() == 5;
    }));
    EXPECT_EQ(got, "abcde");
    EXPECT_GE(counters(h).coalesced_received, 1u);
}

TEST(BudSessionCoalesce, MalformedDatagramsAreDroppedWhole) {
    LinkedPair p;
    p.link.lossless();
    ASSERT_TRUE(p.connect());
    TolmBudSession* h = p.host.get();
    const TolmBudEndpoint from = p.link.address[1];
    const auto a = inner_packet(TOLM_BUD_PACKET_CONTROL, 100, 30);
    const auto b = inner_packet(TOLM_BUD_PACKET_ACK, 101, 20);

    std::vector<uint8_t> good = {2};
    append_full(good, a);
    append_full(good, b);
    std::vector<uint8_t> leftover = good;
    leftover.push_back(0);
    std::vector<uint8_t> five = {5};
    for (int i = 0; i < 5; ++i) append_full(five, b);
    // A shortened entry whose space has no full entry before it in the datagram.
    std::vector<uint8_t> orphan = {2};
    append_full(orphan, b);
    orphan.push_back(1);
    orphan.push_back(static_cast<uint8_t>(a.size() - 4));
    orphan.push_back(1);  // delta
    orphan.insert(orphan.end(), a.begin(), a.begin() + 2);
    orphan.insert(orphan.end(), a.begin() + 6, a.end());

    const struct {
        const char* name;
        std::vector<uint8_t> datagram;
        uint64_t taken;
    } cases[] = {
        {"well formed", coalesced(h, good), 1},
        {"sealed bit", coalesced(h, good, TOLM_BUD_FLAG_SEALED), 0},
        {"five entries", coalesced(h, five), 0},
        {"byte left over", coalesced(h, leftover), 0},
        {"shortened without reference", coalesced(h, orphan), 0},
        {"empty", coalesced(h, {}), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t before = counters(h).coalesced_received;
        ASSERT_EQ(tolm_bud_session_ingest_datagram(h, &from, c.datagram.data(), c.datagram.size()),
                  0);
        EXPECT_EQ(counters(h).coalesced_received - before, c.taken);
    }
}
