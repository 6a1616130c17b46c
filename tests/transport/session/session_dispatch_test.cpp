// STUN answers on the session's socket, the compact payload forms on the wire, and the
// sender budget's pass and refuse rules.

#include "transport/session/session_dispatch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "../security/security_test_support.h"
#include "session_test_support.h"
#include "transport/codec/input/input_packet.h"
#include "transport/packet/packet_header.h"
#include "transport/security/bud_identity.h"
#include "transport/security/bud_ticket.h"
#include "transport/stun/stun.h"

namespace {

using namespace tolm::test;

// A fresh session with its own socket that has not seen any handshake.
Session lone_responder(const char* host) {
    static TolmBudIdentity identity{};
    static const bool made = tolm_bud_identity_generate(&identity) == 0;
    EXPECT_TRUE(made);
    TolmBudSessionOptions o{};
    o.role = TOLM_BUD_ROLE_RESPONDER;
    o.identity = &identity;
    o.bind_host = host;
    TolmBudSession* s = nullptr;
    if (tolm_bud_session_open(&o, &s) != 0) return Session();
    return Session(s);
}

struct StunCase {
    const char* host;
    uint8_t family;
};

void PrintTo(const StunCase& c, std::ostream* os) {
    *os << c.host;
}

class BudSessionStun : public ::testing::TestWithParam<StunCase> {};

TEST_P(BudSessionStun, BindingRequestIsAnsweredWithTheRequestersAddressBeforeTheHandshake) {
    const StunCase c = GetParam();
    Session session = lone_responder(c.host);
    TolmBudSocket* requester = nullptr;
    if (!session || tolm_bud_socket_open_udp(c.host, 0, &requester) != 0) {
        if (c.family == TOLM_BUD_FAMILY_IPV6) GTEST_SKIP() << "no IPv6 loopback here";
        FAIL() << "cannot open a UDP socket on " << c.host;
    }
    uint16_t session_port = 0, requester_port = 0;
    ASSERT_EQ(tolm_bud_session_local_port(session.get(), &session_port), 0);
    ASSERT_EQ(tolm_bud_socket_local_port(requester, &requester_port), 0);
    TolmBudEndpoint to{};
    ASSERT_EQ(c.family == TOLM_BUD_FAMILY_IPV6
                  ? tolm_bud_endpoint_from_ipv6(c.host, session_port, &to)
                  : tolm_bud_endpoint_from_ipv4(c.host, session_port, &to),
              0);

    uint8_t id[12];
    for (int i = 0; i < 12; ++i) id[i] = static_cast<uint8_t>(0x30 + i);
    uint8_t request[64];
    uint64_t length = 0;
    ASSERT_EQ(tolm_stun_encode_binding_request(id, request, sizeof(request), &length), 0);
    ASSERT_EQ(tolm_bud_socket_send(requester, &to, request, length), 0);

    TolmBudEndpoint mapped{};
    bool answered = false;
    for (int i = 0; i < 500 && !answered; ++i) {
        tolm_bud_session_poll(session.get());
        tolm_bud_socket_wait_readable(requester, 2);
        uint8_t reply[256];
        TolmBudEndpoint from{};
        uint64_t n = 0;
        if (tolm_bud_socket_recv(requester, &from, reply, sizeof(reply), &n) == 0) {
            ASSERT_EQ(tolm_stun_decode_binding_response_for_bud_endpoint(id, reply, n, &mapped), 0);
            answered = true;
        }
    }
    ASSERT_TRUE(answered);
    EXPECT_EQ(mapped.family, c.family);
    EXPECT_EQ(ntohs(mapped.port), requester_port);
    EXPECT_EQ(tolm_bud_session_is_ready(session.get()), 0);
    const TolmBudSessionCounters got = counters(session.get());
    EXPECT_EQ(got.stun_requests, 1u);
    EXPECT_EQ(got.stun_answers, 1u);
    EXPECT_EQ(got.stun_requests_from_primary, 0u);  // no peer yet
    EXPECT_GT(got.wire_bytes, 0u);                  // the answer is charged to the pacer
    tolm_bud_socket_close(requester);
}

INSTANTIATE_TEST_SUITE_P(Families, BudSessionStun,
                         ::testing::Values(StunCase{"127.0.0.1", TOLM_BUD_FAMILY_IPV4},
                                           StunCase{"::1", TOLM_BUD_FAMILY_IPV6}),
                         [](const auto& info) {
                             return info.param.family == TOLM_BUD_FAMILY_IPV6 ? "Ipv6" : "Ipv4";
                         });

// On a live session the peer's own STUN request is told apart, and the answer it gets
// back is counted as a response from its primary endpoint; neither disturbs the session.
TEST(BudSessionStunLive, PeerRequestWithPunchAttributeIsAnsweredAndCounted) {
    LinkedPair p;
    p.link.lossless();
    ASSERT_TRUE(p.connect());
    uint8_t id[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    TolmPunchAttribute punch{};
    punch.punch_id = 77;
    punch.punch_token = 0x1122334455667788ull;
    punch.kind = 1;
    punch.flag_a = 1;
    uint8_t request[64];
    uint64_t length = 0;
    ASSERT_EQ(tolm_stun_encode_binding_request_ex(id, &punch, request, sizeof(request), &length),
              0);
    ASSERT_EQ(tolm_bud_session_ingest_datagram(p.host.get(), &p.link.address[1], request, length),
              0);
    const TolmBudSessionCounters host = counters(p.host.get());
    EXPECT_EQ(host.stun_requests, 1u);
    EXPECT_EQ(host.stun_requests_with_attribute, 1u);
    EXPECT_EQ(host.stun_requests_from_primary, 1u);
    EXPECT_EQ(host.stun_requests_flagged, 1u);
    EXPECT_EQ(host.stun_answers, 1u);
    ASSERT_TRUE(p.run([&] { return counters(p.client.get()).stun_responses == 1; }, 50));
    EXPECT_EQ(counters(p.client.get()).stun_responses_from_primary, 1u);
    // The session still carries data both ways.
    const auto message = bytes("after stun");
    ASSERT_EQ(tolm_bud_session_send_control(p.client.get(), message.data(), message.size()), 0);
    std::vector<uint8_t> got(64);
    uint64_t n = 0;
    ASSERT_TRUE(p.run([&] {
        return tolm_bud_session_recv_control(p.host.get(), got.data(), got.size(), &n) == 0;
    }));
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + n), message);
}

// Reliable input in its lane framing: control header of type 5, then the input packet.
std::vector<uint8_t> reliable_key(uint16_t key) {
    std::vector<uint8_t> packet(64);
    uint64_t size = 0;
    EXPECT_EQ(tolm_input_encode_keyboard(1, key, 0, 0, packet.data(), packet.size(), &size), 0);
    packet.resize(size);
    std::vector<uint8_t> out = {0, 5, 0, 0, 0, 0, 0, static_cast<uint8_t>(size)};
    out.insert(out.end(), packet.begin(), packet.end());
    return out;
}

std::vector<uint8_t> realtime_move(int16_t dx) {
    std::vector<uint8_t> packet(64);
    uint64_t size = 0;
    EXPECT_EQ(tolm_input_encode_rel_mouse(dx, 1, packet.data(), packet.size(), &size), 0);
    packet.resize(size);
    std::vector<uint8_t> out = {3, 0, 0, static_cast<uint8_t>(size)};
    out.insert(out.end(), packet.begin(), packet.end());
    return out;
}

// The flags byte of every datagram of this type waiting for the host.
std::vector<uint8_t> flags_towards_host(LinkedPair& p, uint8_t type) {
    std::lock_guard<std::mutex> lock(p.link.mutex);
    std::vector<uint8_t> flags;
    for (const auto& d : p.link.inbox[0]) {
        if (d.size() >= 2 && d[0] == type) flags.push_back(d[1]);
    }
    return flags;
}

struct CompactPair : LinkedPair {
    CompactPair() {
        link.lossless();
        EXPECT_TRUE(connect());
        // Both sides learn the other's capabilities from the keep-alives.
        EXPECT_TRUE(
            run([&] { return client->peer_caps.load() != 0 && host->peer_caps.load() != 0; }, 200));
    }

    std::vector<uint8_t> host_reliable_input() {
        std::vector<uint8_t> got(1229);
        uint64_t n = 0;
        if (!run([&] {
                return tolm_bud_session_recv_input_reliable(host.get(), got.data(), got.size(),
                                                            &n) == 0;
            })) {
            return {};
        }
        got.resize(n);
        return got;
    }
};

TEST(BudSessionCompact, ReliableInputIsCompactWhenThePeerTakesItAndPlainOtherwise) {
    CompactPair p;
    const auto first = reliable_key(65);
    ASSERT_EQ(tolm_bud_session_send_input_reliable(p.client.get(), first.data(), first.size()), 0);
    auto flags = flags_towards_host(p, TOLM_BUD_PACKET_INPUT_RELIABLE);
    ASSERT_EQ(flags.size(), 1u);
    EXPECT_EQ(flags[0] & TOLM_BUD_FLAG_COMPACT, TOLM_BUD_FLAG_COMPACT);
    EXPECT_EQ(p.host_reliable_input(), first);

    // A peer that never said it takes compact input gets the full form.
    p.client->peer_caps = 0;
    const auto second = reliable_key(66);
    ASSERT_EQ(tolm_bud_session_send_input_reliable(p.client.get(), second.data(), second.size()),
              0);
    flags = flags_towards_host(p, TOLM_BUD_PACKET_INPUT_RELIABLE);
    ASSERT_EQ(flags.size(), 1u);
    EXPECT_EQ(flags[0] & TOLM_BUD_FLAG_COMPACT, TOLM_BUD_FLAG_MEDIA);
    EXPECT_EQ(p.host_reliable_input(), second);
}

// The realtime input's mark travels inside the compact form: the move sent after a key
// still waits for that key at the receiver.
TEST(BudSessionCompact, CompactRealtimeInputKeepsItsMarkAndAudioItsFraming) {
    CompactPair p;
    const auto key = reliable_key(70);
    const auto move = realtime_move(-3);
    const std::vector<uint8_t> audio = {2, 1, 0, 8, 'c', 'o', 'm', 'p', 'a', 'c', 't', '!'};
    ASSERT_EQ(tolm_bud_session_send_input_reliable(p.client.get(), key.data(), key.size()), 0);
    ASSERT_EQ(tolm_bud_session_send_input_realtime(p.client.get(), move.data(), move.size()), 0);
    ASSERT_EQ(tolm_bud_session_send_audio(p.client.get(), audio.data(), audio.size()), 0);
    for (uint8_t type : {TOLM_BUD_PACKET_INPUT_REALTIME, TOLM_BUD_PACKET_AUDIO}) {
        const auto flags = flags_towards_host(p, type);
        ASSERT_EQ(flags.size(), 1u) << int(type);
        EXPECT_EQ(flags[0] & TOLM_BUD_FLAG_COMPACT, TOLM_BUD_FLAG_COMPACT) << int(type);
    }
    ASSERT_TRUE(p.run([&] { return counters(p.host.get()).input_received == 1; }, 200));
    {
        // Looked at in the queue rather than read: realtime input lives only a few
        // milliseconds, and the point here is what arrived, not how fast.
        std::lock_guard<std::mutex> lock(p.host->state_mu);
        ASSERT_EQ(p.host->input_queue.size(), 1u);
        const auto& d = p.host->input_queue.front();
        EXPECT_EQ(d.bytes, move);
        EXPECT_TRUE(d.has_mark);
        EXPECT_EQ(d.mark, 1u) << "the move was sent after reliable input 1";
    }
    EXPECT_EQ(p.host_reliable_input(), key);
    uint8_t buf[1229];
    uint64_t n = 0;
    ASSERT_TRUE(p.run(
        [&] { return tolm_bud_session_recv_audio(p.host.get(), buf, sizeof(buf), &n) == 0; }));
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), audio);
    const TolmBudSessionCounters sent = counters(p.client.get());
    for (int channel : {1, 2, 3}) EXPECT_GT(sent.channel_bytes_sent[channel], 0u) << channel;
}

bool ticket_cached(const TolmBudIdentity& host, const std::string& dir) {
    uint8_t fp[32], ticket[256], psk[32];
    uint64_t tlen = sizeof(ticket);
    EXPECT_EQ(tolm_bud_identity_fingerprint(host.public_key, fp), 0);
    return tolm_bud_psk_cache_load_initiator_ticket(dir.c_str(), fp, ticket, &tlen, psk) == 0;
}

// Early data of a resumption is never in compact form (the capabilities are not known
// yet): a compact packet sealed with the early key is dropped, a plain one is taken.
TEST(BudSessionCompact, CompactPacketAsEarlyDataIsDropped) {
    LinkedPair p;
    p.link.lossless();
    tolm::test::TempDir psk_dir;
    uint8_t ticket_key[32];
    for (int i = 0; i < 32; ++i) ticket_key[i] = static_cast<uint8_t>(0x51 + i);
    p.open(psk_dir.path().c_str(), ticket_key);
    ASSERT_TRUE(p.run([&] { return both_ready(p.host.get(), p.client.get()); }));
    ASSERT_TRUE(p.run([&] { return ticket_cached(p.identity, psk_dir.path()); }));

    p.open(psk_dir.path().c_str(), ticket_key);
    tolm_bud_session_tick(p.client.get());
    ASSERT_TRUE(tolm_bud_session_is_early_ready(p.client.get()));
    const std::vector<uint8_t> plain = {2, 1, 0, 7, 'p', 'l', 'a', 'i', 'n', '!', '!'};
    ASSERT_EQ(tolm_bud_session_send_audio(p.client.get(), plain.data(), plain.size()), 0);
    // Two more frames sealed with the early key by hand: one plain, one compact.
    auto send_early = [&](const std::vector<uint8_t>& payload, uint8_t form, uint32_t sequence) {
        TolmBudHeader h{};
        ASSERT_EQ(tolm::bud::fill_media_metadata(TOLM_BUD_PACKET_AUDIO, payload.data(),
                                                 payload.size(), &h),
                  0);
        h.flags |= form | TOLM_BUD_FLAG_SEALED;
        h.sequence = sequence;
        uint8_t sealed[1229];
        const uint64_t n =
            tolm::bud::seal_into(p.client.get(), h, payload.data(), payload.size(), true, sealed);
        ASSERT_NE(n, 0u);
        ASSERT_EQ(LossyLink::send(&p.link.sides[1], nullptr, sealed, n), 0);
    };
    const std::vector<uint8_t> by_hand = {2, 1, 0, 7, 'b', 'y', ' ', 'h', 'a', 'n', 'd'};
    send_early(by_hand, 0, 50);
    send_early({'c', 'o', 'm', 'p', 'a', 'c', 't'}, TOLM_BUD_FLAG_COMPACT, 51);

    ASSERT_TRUE(p.run([&] { return both_ready(p.host.get(), p.client.get()); }));
    uint8_t buf[1229];
    uint64_t len = 0;
    std::vector<std::vector<uint8_t>> received;
    while (tolm_bud_session_recv_audio(p.host.get(), buf, sizeof(buf), &len) == 0) {
        received.emplace_back(buf, buf + len);
    }
    std::sort(received.begin(), received.end());
    EXPECT_EQ(received, (std::vector<std::vector<uint8_t>>{by_hand, plain}));
}

struct BudgetCase {
    uint8_t type;
    int expected;
};

// With a budget switched on, data and the transport control that must flow always
// pass; anything else needs the fan-out's send decision, which only realtime media gets.
TEST(BudSessionBudget, PassAndRefuseByPacketType) {
    LinkedPair p;
    p.link.lossless();
    ASSERT_TRUE(p.connect());
    TolmBudSession* s = p.client.get();
    const BudgetCase cases[] = {
        {TOLM_BUD_PACKET_VIDEO, 0},
        {TOLM_BUD_PACKET_AUDIO, 0},
        {TOLM_BUD_PACKET_INPUT_REALTIME, 0},
        {TOLM_BUD_PACKET_INPUT_RELIABLE, 0},
        {TOLM_BUD_PACKET_CONTROL, 0},
        {TOLM_BUD_PACKET_BULK, 0},
        {TOLM_BUD_PACKET_HANDSHAKE, -4},
        {TOLM_BUD_PACKET_KEEPALIVE, 0},
        {TOLM_BUD_PACKET_ACK, 0},
        {TOLM_BUD_PACKET_REPAIR_REQUEST, -4},
        {TOLM_BUD_PACKET_RESUME, -4},
        {TOLM_BUD_PACKET_RESUME_REJECT, -4},
        {TOLM_BUD_PACKET_SESSION_TICKET, -4},
        {TOLM_BUD_PACKET_CLOSE, 0},
        {TOLM_BUD_PACKET_FEEDBACK, 0},
        {TOLM_BUD_PACKET_COALESCED, -4},
    };
    auto header = [](uint8_t type) {
        TolmBudHeader h{};
        h.type = type;
        EXPECT_EQ(tolm_bud_packet_default_flags(type, 0, &h.flags), 0);
        h.sequence = 1;
        return h;
    };
    auto consume = [&](uint8_t type, uint64_t bytes) {
        std::lock_guard<std::mutex> lock(s->state_mu);
        return tolm::bud::sender_budget_try_consume(s, header(type), bytes);
    };

    // Off: everything passes and nothing is counted.
    ASSERT_EQ(tolm_bud_session_update_sender_budget(s, 0, 0), 0);
    for (const auto& c : cases) EXPECT_EQ(consume(c.type, 600), 0) << int(c.type);
    EXPECT_EQ(counters(s).budget_refused + counters(s).budget_urgent, 0u);

    ASSERT_EQ(tolm_bud_session_update_sender_budget(s, 1000, 1000000), 0);
    int refused = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(consume(c.type, 600), c.expected) << "type " << int(c.type);
        refused += c.expected != 0;
    }
    TolmBudSessionCounters got = counters(s);
    EXPECT_EQ(got.budget_refused, static_cast<uint64_t>(refused));
    EXPECT_EQ(got.budget_refused_bytes, 600u * refused);

    // Audio beyond its share still goes, counted as over budget; so does audio that the
    // peer's severe congestion pressure would have the fan-out drop.
    const uint64_t over = got.budget_over;
    EXPECT_EQ(consume(TOLM_BUD_PACKET_AUDIO, 100000), 0);
    got = counters(s);
    EXPECT_EQ(got.budget_over, over + 1);
    ASSERT_EQ(tolm_bud_session_update_sender_budget(s, 1000000, 1000000), 0);
    EXPECT_EQ(consume(TOLM_BUD_PACKET_AUDIO, 100), 0);
    EXPECT_EQ(counters(s).budget_over, got.budget_over) << "within budget, no pressure";
    {
        std::lock_guard<std::mutex> lock(s->state_mu);
        s->congestion_pressure = TolmBudCongestionState{90, 1, 1};
        s->has_congestion_pressure = true;
    }
    EXPECT_EQ(consume(TOLM_BUD_PACKET_AUDIO, 100), 0);
    EXPECT_EQ(counters(s).budget_over, got.budget_over + 1);
    EXPECT_GT(counters(s).budget_urgent + counters(s).budget_immediate, 0u);

    // The session keeps working with the budget on.
    const auto message = bytes("budgeted");
    ASSERT_EQ(tolm_bud_session_send_control(s, message.data(), message.size()), 0);
    std::vector<uint8_t> buf(64);
    uint64_t n = 0;
    ASSERT_TRUE(p.run([&] {
        return tolm_bud_session_recv_control(p.host.get(), buf.data(), buf.size(), &n) == 0;
    }));
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + n), message);
}

}  // namespace

namespace {

// A bulk packet as the reliability layer hands it over: unsealed, connection id 0.
std::vector<uint8_t> bulk_packet(uint32_t sequence, size_t payload) {
    TolmBudHeader h{};
    h.type = TOLM_BUD_PACKET_BULK;
    EXPECT_EQ(tolm_bud_packet_default_flags(h.type, TOLM_BUD_FLAG_RELIABLE, &h.flags), 0);
    h.sequence = sequence;
    std::vector<uint8_t> body(payload, 0x5A), out(payload + 64);
    uint64_t n = 0;
    EXPECT_EQ(tolm_bud_packet_encode(&h, 0, body.data(), body.size(), out.data(), out.size(), &n),
              0);
    out.resize(n);
    return out;
}

TEST(BudSessionBulkQueue, SameSequenceIsQueuedOnceAndThe65thIsRefused) {
    LinkedPair p;
    p.link.lossless();
    ASSERT_TRUE(p.connect());
    TolmBudSession* s = p.client.get();
    std::lock_guard<std::mutex> lock(s->state_mu);
    s->bulk_queue.clear();
    auto queue = [&](const std::vector<uint8_t>& packet) {
        return tolm::bud::intercept_reliable(s, packet.data(), packet.size());
    };
    EXPECT_EQ(queue(bulk_packet(900, 1205 - 14 + 1)), -3) << "larger than a bulk packet";
    for (uint32_t sequence = 1; sequence <= 64; ++sequence) {
        ASSERT_EQ(queue(bulk_packet(sequence, 100)), 0) << sequence;
    }
    EXPECT_EQ(queue(bulk_packet(7, 100)), 0) << "already queued";
    EXPECT_EQ(s->bulk_queue.size(), 64u);
    EXPECT_EQ(queue(bulk_packet(65, 100)), -4);
    EXPECT_EQ(s->bulk_queue.size(), 64u);
}

TEST(BudSessionBulkQueue, AcknowledgementRemovesTheBulkPacketsItCovers) {
    // Ranges form: cumulative 10, then 2 received, 3 missing, 1 received.
    const uint8_t ranges[] = {6, 1, 0, 0, 0, 10, 0, 0, 0, 0, 0, 2, 2, 3, 1, 0};
    // Bitmap form: cumulative 5, 8 bits, sequences 6 and 8 received.
    const uint8_t bitmap[] = {6, 0, 0, 0, 0, 5, 0, 8, 0xA0};
    struct Case {
        const uint8_t* ack;
        uint64_t len;
        uint32_t sequence;
        bool covered;
    };
    const Case cases[] = {
        {ranges, sizeof(ranges), 3, true},
        {ranges, sizeof(ranges), 10, true},
        {ranges, sizeof(ranges), 11, true},
        {ranges, sizeof(ranges), 12, true},
        {ranges, sizeof(ranges), 13, false},
        {ranges, sizeof(ranges), 15, false},
        {ranges, sizeof(ranges), 16, true},
        {ranges, sizeof(ranges), 17, false},
        {ranges, 14, 12, false},  // the pairs do not fit
        {bitmap, sizeof(bitmap), 5, true},
        {bitmap, sizeof(bitmap), 6, true},
        {bitmap, sizeof(bitmap), 7, false},
        {bitmap, sizeof(bitmap), 8, true},
        {bitmap, sizeof(bitmap), 14, false},
        {bitmap, 5, 1, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tolm::bud::ack_covers(c.ack, c.len, c.sequence), c.covered)
            << "sequence " << c.sequence << " length " << c.len;
    }

    LinkedPair p;
    p.link.lossless();
    ASSERT_TRUE(p.connect());
    TolmBudSession* s = p.client.get();
    std::lock_guard<std::mutex> lock(s->state_mu);
    s->bulk_queue.clear();
    for (uint32_t sequence = 9; sequence <= 18; ++sequence) {
        const auto packet = bulk_packet(sequence, 10);
        ASSERT_EQ(tolm::bud::intercept_reliable(s, packet.data(), packet.size()), 0);
    }
    tolm::bud::forget_acked_bulk(s, ranges, sizeof(ranges));
    std::vector<uint32_t> left;
    for (const auto& b : s->bulk_queue) left.push_back(b.sequence);
    EXPECT_EQ(left, (std::vector<uint32_t>{13, 14, 15, 17, 18}));
}

// A clear-text repair request before the keys is only noted.
TEST(BudSessionDispatch, RepairRequestBeforeTheKeysIsCountedAndDropped) {
    TolmBudSessionOptions o{};
    TolmBudIdentity host{};
    ASSERT_EQ(tolm_bud_identity_generate(&host), 0);
    o.role = TOLM_BUD_ROLE_INITIATOR;
    o.pinned_peer_key = host.public_key;
    o.bind_host = "127.0.0.1";
    ASSERT_EQ(tolm_bud_endpoint_from_ipv4("127.0.0.1", 9, &o.remote), 0);
    TolmBudSession* raw = nullptr;
    ASSERT_EQ(tolm_bud_session_open(&o, &raw), 0);
    Session s(raw);
    TolmBudHeader h{};
    h.type = TOLM_BUD_PACKET_REPAIR_REQUEST;
    ASSERT_EQ(tolm_bud_packet_default_flags(h.type, 0, &h.flags), 0);
    h.sequence = 1;
    const uint8_t body[] = {'V', 0, 1, 2};
    uint8_t packet[64];
    uint64_t n = 0;
    ASSERT_EQ(tolm_bud_packet_encode(&h, 0, body, sizeof(body), packet, sizeof(packet), &n), 0);
    ASSERT_EQ(tolm_bud_session_ingest_datagram(s.get(), &o.remote, packet, n), 0);
    EXPECT_EQ(counters(s.get()).repair_requests_before_keys, 1u);
    EXPECT_EQ(std::memcmp(s->early_repair_bytes, body, 3), 0);
    // Two bytes are too few to note.
    ASSERT_EQ(tolm_bud_packet_encode(&h, 0, body, 2, packet, sizeof(packet), &n), 0);
    ASSERT_EQ(tolm_bud_session_ingest_datagram(s.get(), &o.remote, packet, n), 0);
    EXPECT_EQ(counters(s.get()).repair_requests_before_keys, 1u);
}

}  // namespace

namespace {

// Every packet the session sends takes its turn from a shared link's pacer; control,
// input and acknowledgements are never refused for it.
TEST(BudSessionDispatch, SessionsInALinkGroupStillSendEveryLane) {
    LinkedPair p;
    p.link.lossless();
    ASSERT_TRUE(p.connect());
    const uint64_t group[2] = {0x1234, 0x5678};
    ASSERT_EQ(tolm_bud_session_set_link_group(p.client.get(), group), 0);
    ASSERT_EQ(tolm_bud_session_video_congestion_configure(p.client.get(), 100, 200, 0), 0);
    for (int i = 0; i < 20; ++i) {
        const auto message = bytes("linked " + std::to_string(i));
        ASSERT_EQ(tolm_bud_session_send_control(p.client.get(), message.data(), message.size()), 0);
        std::vector<uint8_t> got(64);
        uint64_t n = 0;
        ASSERT_TRUE(p.run([&] {
            return tolm_bud_session_recv_control(p.host.get(), got.data(), got.size(), &n) == 0;
        }));
        EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + n), message);
    }
}

}  // namespace

namespace {

TEST(BudSessionDispatch, WaitIsShortWhileFeedbackIsBatchedOrAcknowledgedVideoFlows) {
    LinkedPair p;
    p.link.lossless();
    ASSERT_TRUE(p.connect());
    TolmBudSession* s = p.host.get();
    {
        std::lock_guard<std::mutex> lock(s->recv_mu);
        s->feedback_batch.count = 1;
    }
    EXPECT_LE(tolm_bud_session_wait_timeout_ms(s, 500), 1u);
    {
        std::lock_guard<std::mutex> lock(s->recv_mu);
        s->feedback_batch.count = 0;
    }
    s->last_compact_video_us = tolm::bud::now_us();
    EXPECT_LE(tolm_bud_session_wait_timeout_ms(s, 500), 10u);
    EXPECT_EQ(tolm_bud_session_wait_timeout_ms(s, 0), 0u);
}

// Overdue video must not wait for the next millisecond tick: the drain sends a millisecond
// at a time, so a large frame would otherwise leave at half speed.
TEST(BudSessionDispatch, WaitFollowsTheNextVideoBurstAndTheCoalescingAge) {
    LinkedPair p;
    p.link.lossless();
    ASSERT_TRUE(p.connect());
    TolmBudSession* s = p.host.get();
    {
        std::lock_guard<std::mutex> lock(s->state_mu);
        s->video_pending.emplace_back();
        s->next_video_us = 0;
    }
    EXPECT_EQ(tolm_bud_session_wait_timeout_ms(s, 500), 0u);
    {
        std::lock_guard<std::mutex> lock(s->state_mu);
        s->next_video_us = tolm::bud::now_us() + 5000;
    }
    const uint32_t paced = tolm_bud_session_wait_timeout_ms(s, 500);
    EXPECT_GE(paced, 1u);
    EXPECT_LE(paced, 5u);
    {
        std::lock_guard<std::mutex> lock(s->state_mu);
        s->video_pending.clear();
        s->next_video_us = 0;
    }
    {
        std::lock_guard<std::mutex> lock(s->coalesce_mu);
        s->coalesce_count = 1;
        s->coalesce_since_us = tolm::bud::now_us() - 5000;
    }
    EXPECT_EQ(tolm_bud_session_wait_timeout_ms(s, 500), 1u);
    {
        std::lock_guard<std::mutex> lock(s->coalesce_mu);
        s->coalesce_count = 0;
    }
}

}  // namespace

namespace {

// A payload that cannot fit behind the media header is too large (-3), not a sealing
// failure; the largest that fits goes out.
TEST(BudSessionDispatch, UnreliableLanesRefuseA1174BytePayloadAsTooLarge) {
    LinkedPair p;
    p.link.lossless();
    ASSERT_TRUE(p.connect());
    std::vector<uint8_t> payload(1174, 0x42);
    EXPECT_EQ(tolm_bud_session_send_audio(p.client.get(), payload.data(), payload.size()), -3);
    EXPECT_EQ(tolm_bud_session_send_input_realtime(p.client.get(), payload.data(), payload.size()),
              -3);
    payload.pop_back();
    EXPECT_EQ(tolm_bud_session_send_audio(p.client.get(), payload.data(), payload.size()), 0);
    std::vector<uint8_t> got(1229);
    uint64_t n = 0;
    ASSERT_TRUE(p.run([&] {
        return tolm_bud_session_recv_audio(p.host.get(), got.data(), got.size(), &n) == 0;
    }));
    EXPECT_EQ(n, 1173u);
}

}  // namespace
