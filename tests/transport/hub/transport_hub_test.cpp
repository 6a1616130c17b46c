#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hub_test_support.h"

namespace {

using namespace tolm::test;

bool connected_count(Recorder& r, size_t n) {
    return r.wait([&] { return r.connected.size() >= n; });
}

TEST(BudTransportHub, ConfigurationRefusals) {
    const uint8_t key[32] = {1};
    const TolmBudEndpoint alternate{htonl(0x7F000001), htons(9), TOLM_BUD_FAMILY_IPV4, {}, 0};
    const std::string bind63(63, 'a');
    const std::string bind64(64, 'a');
    // Never dereferenced: the configuration is refused before the hub is looked up.
    auto* other_dummy = reinterpret_cast<TolmBudTransport*>(alignof(std::max_align_t) * 16);
    struct Case {
        const char* name;
        std::function<void(TolmBudTransportConfig&)> edit;
        int expected;
    };
    const Case cases[] = {
        {"binding id without key", [&](auto& c) { c.binding_id = key; }, -1},
        {"binding key without id", [&](auto& c) { c.binding_key = key; }, -1},
        {"alternate without binding",
         [&](auto& c) {
             c.pinned_peer_key = key;
             c.first_alternate = &alternate;
         },
         -1},
        {"alternate in server mode",
         [&](auto& c) {
             c.server_mode = 1;
             c.pinned_peer_key = key;
             c.binding_id = c.binding_key = key;
             c.first_alternate = &alternate;
         },
         -1},
        {"hub of with server mode",
         [&](auto& c) {
             c.server_mode = 1;
             c.hub_of = other_dummy;
         },
         -1},
        {"bind address of 64 bytes", [&](auto& c) { c.bind_address = bind64.c_str(); }, -1},
        {"bind address of 63 bytes", [&](auto& c) { c.bind_address = bind63.c_str(); }, 0},
        {"alternate with binding and pinned key",
         [&](auto& c) {
             c.pinned_peer_key = key;
             c.binding_id = c.binding_key = key;
             c.first_alternate = &alternate;
         },
         0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        TolmBudTransportConfig c{};
        k.edit(c);
        TolmBudTransport* t = nullptr;
        EXPECT_EQ(tolm_bud_transport_create(&c, &t), k.expected);
        EXPECT_EQ(t != nullptr, k.expected == 0);
        tolm_bud_transport_destroy(t);
    }
    EXPECT_EQ(tolm_bud_transport_create(nullptr, nullptr), -1);
}

TEST(BudTransportHub, PeerSlotLimitIsCappedAtEight) {
    for (const auto& [configured, expected] : {std::pair{20u, 8u}, {3u, 3u}, {8u, 8u}}) {
        TolmBudTransportConfig c{};
        c.server_mode = 1;
        c.peer_slots = configured;
        TolmBudTransport* t = nullptr;
        ASSERT_EQ(tolm_bud_transport_create(&c, &t), 0);
        TolmBudTransportStats stats{};
        EXPECT_EQ(tolm_bud_transport_get_stats(t, &stats), 0);
        EXPECT_EQ(stats.slot_limit, expected);
        EXPECT_EQ(stats.capability, 1);
        tolm_bud_transport_destroy(t);
    }
}

TEST(BudTransportHub, HostAndClientExchangeEveryLaneAndClose) {
    Identity identity;
    Recorder host_events, client_events;
    Transport host = make_host(&host_events, identity, false);
    Transport client = make_client(&client_events, identity);
    ASSERT_EQ(connect_to(client.get(), host.get()), 0);
    ASSERT_TRUE(connected_count(host_events, 1));
    ASSERT_TRUE(connected_count(client_events, 1));
    const uint32_t host_index = host_events.connected[0].first;
    const uint64_t host_incarnation = host_events.connected[0].second;
    EXPECT_EQ(client_events.connected[0].first, 1u);
    EXPECT_EQ(tolm_bud_transport_peer_incarnation(host.get(), host_index), host_incarnation);

    struct Stream {
        uint32_t kind;
        uint32_t lane;
    };
    const Stream streams[] = {{TOLM_STREAM_KIND_CONTROL, TOLM_BUD_STREAM_LANE_CONTROL},
                              {TOLM_STREAM_KIND_INPUT, TOLM_BUD_STREAM_LANE_INPUT_RELIABLE},
                              {TOLM_STREAM_KIND_BULK, TOLM_BUD_STREAM_LANE_BULK}};
    for (const auto& s : streams) {
        SCOPED_TRACE(s.kind);
        const auto up = payload(9, "up" + std::to_string(s.kind));
        const auto down = payload(9, "down" + std::to_string(s.kind));
        EXPECT_EQ(tolm_bud_transport_send_stream_to_peer(client.get(), 0, 0, s.kind, up.data(),
                                                         up.size()),
                  0);
        EXPECT_EQ(tolm_bud_transport_send_stream_to_peer(host.get(), host_index, host_incarnation,
                                                         s.kind, down.data(), down.size()),
                  0);
        EXPECT_TRUE(
            host_events.wait([&] { return host_events.count_received(1, s.lane, up) == 1; }));
        EXPECT_TRUE(
            client_events.wait([&] { return client_events.count_received(1, s.lane, down) == 1; }));
    }
    // Audio and realtime input datagrams; realtime input that waited past its short
    // deadline is dropped by the receiver, so it is sent again until it arrives.
    for (uint8_t lane : {uint8_t{2}, uint8_t{3}}) {
        SCOPED_TRACE(static_cast<int>(lane));
        const auto up = payload(lane, "dgram-up");
        const auto down = payload(lane, "dgram-down");
        bool up_seen = false, down_seen = false;
        for (int attempt = 0; attempt < 20 && !(up_seen && down_seen); ++attempt) {
            if (!up_seen) {
                EXPECT_EQ(tolm_bud_transport_send_datagram_to_peer(client.get(), 0, 0, up.data(),
                                                                   up.size()),
                          0);
            }
            if (!down_seen) {
                EXPECT_EQ(tolm_bud_transport_send_datagram_to_peer(host.get(), host_index, 0,
                                                                   down.data(), down.size()),
                          0);
            }
            up_seen = host_events.wait([&] { return host_events.count_received(0, 0, up) > 0; }, 1);
            down_seen =
                client_events.wait([&] { return client_events.count_received(0, 0, down) > 0; }, 1);
        }
        EXPECT_TRUE(up_seen);
        EXPECT_TRUE(down_seen);
    }
    // Media controls reach the peer's session; bad arguments are refused first.
    uint32_t rtt = 99;
    EXPECT_EQ(tolm_bud_transport_peer_rtt_us(host.get(), host_index, host_incarnation + 1, &rtt),
              -6);
    EXPECT_EQ(rtt, 0u);
    EXPECT_EQ(tolm_bud_transport_set_link_weight(host.get(), host_index, 0), -1);
    EXPECT_EQ(tolm_bud_transport_set_link_weight(host.get(), host_index, 257), -1);
    EXPECT_EQ(tolm_bud_transport_video_congestion_configure(host.get(), host_index, 10, 5, 0), -1);
    EXPECT_EQ(tolm_bud_transport_set_media_blocked(host.get(), 77, 1, 1), -6);
    TolmBudBulkFeedback feedback{};
    int rc = -4;
    for (int i = 0; i < 100 && rc == -4; ++i) {  // -4 only while the poll thread holds a lock
        rc = tolm_bud_transport_bulk_feedback(host.get(), host_index, &feedback);
    }
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(tolm_bud_transport_set_media_blocked_for_peer(host.get(), host_index,
                                                            host_incarnation, 0, 0),
              0);
    // A stale incarnation reaches nobody.
    const auto late = payload(9, "late");
    EXPECT_EQ(tolm_bud_transport_send_stream_to_peer(host.get(), host_index, host_incarnation + 1,
                                                     0, late.data(), late.size()),
              -6);

    TolmBudEndpoint selected{};
    EXPECT_EQ(tolm_bud_transport_selected_endpoint(client.get(), &selected), 0);
    EXPECT_EQ(ntohs(selected.port), tolm_bud_transport_local_port(host.get()));

    // The client says goodbye with reason 3; the host reports the far side's close.
    EXPECT_EQ(tolm_bud_transport_send_close(client.get(), 3), 0);
    ASSERT_TRUE(host_events.wait([&] { return !host_events.closed.empty(); }));
    EXPECT_EQ(host_events.closed[0].index, host_index);
    EXPECT_EQ(host_events.closed[0].reason, TOLM_BUD_CLOSE_PEER_REASON_3);
    EXPECT_EQ(tolm_bud_transport_peer_incarnation(host.get(), host_index), 0u);
}

// Video reaches the client through the packet callback, which takes each datagram
// without a copy.
TEST(BudTransportHub, VideoChunksReachThePacketCallback) {
    Identity identity;
    Recorder host_events;
    Transport host = make_host(&host_events, identity, false);
    struct Seen {
        Recorder recorder;
        std::atomic<uint32_t> connected{0};
    } seen;
    TolmBudTransportConfig c{};
    c.context = &seen;
    c.pinned_peer_key = identity.key.public_key;
    c.bind_address = "127.0.0.1";
    c.on_connected_ex = [](void* ctx, uint32_t) { static_cast<Seen*>(ctx)->connected = 1; };
    c.on_datagram_packet_ex = [](void* ctx, uint32_t index, TolmBudReceivedPacket* packet) {
        auto* r = &static_cast<Seen*>(ctx)->recorder;
        r->note([&] {
            r->received.push_back({index, 0, 0, {packet->data, packet->data + packet->length}});
        });
    };
    TolmBudTransport* raw = nullptr;
    ASSERT_EQ(tolm_bud_transport_create(&c, &raw), 0);
    Transport client(raw);
    ASSERT_EQ(connect_to(client.get(), host.get()), 0);
    ASSERT_TRUE(connected_count(host_events, 1));
    ASSERT_TRUE(seen.recorder.wait([&] { return seen.connected.load() != 0; }));
    const VideoFrame frame(1, 20000, true);
    ASSERT_GT(frame.chunks.size(), 10u);
    ASSERT_EQ(frame.send(host.get(), host_events.connected[0].first), 0);
    ASSERT_TRUE(
        seen.recorder.wait([&] { return seen.recorder.received.size() >= frame.chunks.size(); }));
    for (auto& r : seen.recorder.received) {
        ASSERT_GE(r.data.size(), TOLM_VIDEO_DATAGRAM_OVERHEAD);
        EXPECT_EQ(r.data[0], 1);  // video datagram kind
    }
    // A batch of 65 parts, or of none, is refused.
    TolmQuicVideoDatagramPart parts[65] = {};
    EXPECT_EQ(tolm_bud_transport_send_video_parts_batch_to_peer(host.get(), 1, 0, parts, 65), -1);
    EXPECT_EQ(tolm_bud_transport_send_video_parts_batch_to_peer(host.get(), 1, 0, parts, 0), -1);
}

TEST(BudTransportHub, CloseWithoutPeersReportsIndexZeroOnceAndDestroyStaysSilent) {
    struct Seen {
        std::vector<std::pair<uint32_t, uint32_t>> closed;
    } seen;
    TolmBudTransportConfig c{};
    c.server_mode = 1;
    c.context = &seen;
    c.on_closed_ex = [](void* ctx, uint32_t index, uint32_t reason) {
        static_cast<Seen*>(ctx)->closed.emplace_back(index, reason);
    };
    TolmBudTransport* t = nullptr;
    ASSERT_EQ(tolm_bud_transport_create(&c, &t), 0);
    const TolmQuicTransportOps ops = tolm_bud_transport_callbacks(t);
    EXPECT_EQ(ops.listen(t, 0), 0);
    EXPECT_NE(tolm_bud_transport_local_port(t), 0);
    EXPECT_EQ(ops.listen(t, 0), -1);  // already listening
    EXPECT_EQ(ops.close(t, 0), 0);
    ASSERT_EQ(seen.closed.size(), 1u);
    EXPECT_EQ(seen.closed[0].first, 0u);
    EXPECT_EQ(ops.listen(t, 0), 0);  // usable again after close
    tolm_bud_transport_destroy(t);
    EXPECT_EQ(seen.closed.size(), 1u);
}

TEST(BudTransportHub, EightPeersAndNoNinth) {
    Identity identity;
    Recorder host_events;
    Transport host = make_host(&host_events, identity, false);
    std::vector<std::unique_ptr<Recorder>> recorders;
    std::vector<Transport> clients;
    for (int i = 0; i < 8; ++i) {
        recorders.push_back(std::make_unique<Recorder>());
        clients.push_back(make_client(recorders.back().get(), identity));
        ASSERT_EQ(connect_to(clients.back().get(), host.get()), 0);
    }
    ASSERT_TRUE(connected_count(host_events, 8));
    std::vector<uint32_t> indices;
    for (auto& [index, incarnation] : host_events.connected) indices.push_back(index);
    std::sort(indices.begin(), indices.end());
    EXPECT_EQ(indices, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));

    Recorder ninth_events;
    Transport ninth = make_client(&ninth_events, identity);
    ASSERT_EQ(connect_to(ninth.get(), host.get()), 0);
    TolmBudTransportStats stats{};
    ASSERT_TRUE(host_events.wait([&] {
        tolm_bud_transport_get_stats(host.get(), &stats);
        return stats.last_reject_code == 8;
    }));
    EXPECT_GE(stats.listener_allocation_failures, 1u);
    EXPECT_EQ(stats.peer_count, 8u);
    EXPECT_TRUE(ninth_events.connected.empty());

    // A slot freed by a client's close takes the next client.
    EXPECT_EQ(tolm_bud_transport_send_close(clients[0].get(), 0), 0);
    ASSERT_TRUE(host_events.wait([&] { return !host_events.closed.empty(); }));
    EXPECT_EQ(host_events.closed[0].reason, 0u);
    ASSERT_EQ(connect_to(ninth.get(), host.get()), 0);
    EXPECT_TRUE(connected_count(ninth_events, 1));
    EXPECT_TRUE(connected_count(host_events, 9));
}

TEST(BudTransportHub, BindingAdmitsRefusesAndRevokes) {
    Identity identity;
    Recorder host_events;
    Transport host = make_host(&host_events, identity, true);
    const BindingPair allowed(1), stranger(2);
    ASSERT_EQ(tolm_bud_transport_authorize_session_binding(host.get(), allowed.id, allowed.key), 0);

    // Unknown binding and no binding at all: no peer, reject code 9.
    for (const BindingPair* b : {&stranger, static_cast<const BindingPair*>(nullptr)}) {
        Recorder refused_events;
        Transport refused = make_client(&refused_events, identity, b);
        const uint64_t before = [&] {
            TolmBudTransportStats s{};
            tolm_bud_transport_get_stats(host.get(), &s);
            return s.opens_rejected;
        }();
        ASSERT_EQ(connect_to(refused.get(), host.get()), 0);
        TolmBudTransportStats stats{};
        ASSERT_TRUE(host_events.wait([&] {
            tolm_bud_transport_get_stats(host.get(), &stats);
            return stats.opens_rejected > before;
        }));
        EXPECT_EQ(stats.last_reject_code, 9u);
        EXPECT_EQ(stats.peer_count, 0u);
    }
    EXPECT_TRUE(host_events.connected.empty());

    Recorder client_events;
    Transport client = make_client(&client_events, identity, &allowed);
    ASSERT_EQ(connect_to(client.get(), host.get()), 0);
    ASSERT_TRUE(connected_count(host_events, 1));
    ASSERT_TRUE(connected_count(client_events, 1));
    const uint32_t index = host_events.connected[0].first;
    EXPECT_EQ(tolm_bud_transport_peer_matches_session_binding(host.get(), index, allowed.id), 1);
    EXPECT_EQ(tolm_bud_transport_peer_matches_session_binding(host.get(), index, stranger.id), 0);

    EXPECT_EQ(tolm_bud_transport_revoke_session_binding(host.get(), stranger.id), -6);
    EXPECT_EQ(tolm_bud_transport_revoke_session_binding_with_reason(host.get(), allowed.id, 7), 0);
    ASSERT_EQ(host_events.closed.size(), 1u);  // called before revoke returns
    EXPECT_EQ(host_events.closed[0].reason, TOLM_BUD_CLOSE_LOCAL);
    EXPECT_EQ(tolm_bud_transport_peer_matches_session_binding(host.get(), index, allowed.id), 0);
    // The client learns it was closed.
    ASSERT_TRUE(client_events.wait([&] { return !client_events.closed.empty(); }));
    EXPECT_EQ(client_events.closed[0].reason, 0u);

    // The revoked binding no longer opens a peer.
    Recorder again_events;
    Transport again = make_client(&again_events, identity, &allowed);
    ASSERT_EQ(connect_to(again.get(), host.get()), 0);
    TolmBudTransportStats stats{};
    ASSERT_TRUE(host_events.wait([&] {
        tolm_bud_transport_get_stats(host.get(), &stats);
        return stats.last_reject_code == 9 && stats.opens_rejected >= 3;
    }));
    EXPECT_EQ(host_events.connected.size(), 1u);
}

TEST(BudTransportHub, BindingTableLimitsAndKeys) {
    TolmBudTransportConfig c{};
    c.server_mode = 1;
    TolmBudTransport* t = nullptr;
    ASSERT_EQ(tolm_bud_transport_create(&c, &t), 0);
    Transport owner(t);
    for (uint8_t i = 0; i < 32; ++i) {
        const BindingPair b(i);
        ASSERT_EQ(tolm_bud_transport_authorize_session_binding(t, b.id, b.key), 0);
    }
    const BindingPair first(0), extra(40);
    EXPECT_EQ(tolm_bud_transport_authorize_session_binding(t, first.id, first.key), 0);
    EXPECT_EQ(tolm_bud_transport_authorize_session_binding(t, first.id, extra.key), -1);
    EXPECT_EQ(tolm_bud_transport_authorize_session_binding(t, extra.id, extra.key), -2);
    EXPECT_EQ(tolm_bud_transport_revoke_session_binding(t, first.id), 0);
    EXPECT_EQ(tolm_bud_transport_authorize_session_binding(t, extra.id, extra.key), 0);
    EXPECT_EQ(tolm_bud_transport_authorize_session_binding(nullptr, extra.id, extra.key), -1);
}

TEST(BudTransportHub, CopyInitiatorBindingNeedsTheSameHost) {
    Identity host_a, host_b;
    const BindingPair binding(5);
    Recorder r;
    Transport from = make_client(&r, host_a, &binding);
    Transport same = make_client(&r, host_a);
    Transport other = make_client(&r, host_b);
    EXPECT_EQ(tolm_bud_transport_copy_initiator_binding(from.get(), other.get()), -1);
    EXPECT_EQ(tolm_bud_transport_copy_initiator_binding(from.get(), from.get()), -1);
    EXPECT_EQ(tolm_bud_transport_copy_initiator_binding(from.get(), same.get()), 0);
    EXPECT_EQ(tolm_bud_transport_copy_initiator_binding(same.get(), other.get()), -1);
}

TEST(BudTransportHub, ClientTransportsShareOneHubSocket) {
    // Two windows, each to its own host, leave through one local port.
    Identity identity_a, identity_b;
    Recorder host_a_events, host_b_events, first_events, second_events;
    Transport host_a = make_host(&host_a_events, identity_a, false);
    Transport host_b = make_host(&host_b_events, identity_b, false);
    Transport first = make_client(&first_events, identity_a);
    Transport second = make_client(&second_events, identity_b, nullptr, first.get());
    ASSERT_EQ(connect_to(first.get(), host_a.get()), 0);
    ASSERT_EQ(connect_to(second.get(), host_b.get()), 0);
    ASSERT_TRUE(connected_count(host_a_events, 1));
    ASSERT_TRUE(connected_count(host_b_events, 1));
    ASSERT_TRUE(connected_count(first_events, 1));
    ASSERT_TRUE(connected_count(second_events, 1));
    EXPECT_EQ(tolm_bud_transport_local_port(first.get()),
              tolm_bud_transport_local_port(second.get()));
    EXPECT_EQ(tolm_bud_transport_socket(first.get()), tolm_bud_transport_socket(second.get()));
    // Each host's message reaches only the transport whose session it belongs to.
    const auto to_first = payload(9, "to first");
    const auto to_second = payload(9, "to second");
    EXPECT_EQ(tolm_bud_transport_send_stream_to_peer(host_a.get(), host_a_events.connected[0].first,
                                                     0, 0, to_first.data(), to_first.size()),
              0);
    EXPECT_EQ(tolm_bud_transport_send_stream_to_peer(host_b.get(), host_b_events.connected[0].first,
                                                     0, 0, to_second.data(), to_second.size()),
              0);
    ASSERT_TRUE(first_events.wait([&] { return first_events.received.size() == 1; }));
    ASSERT_TRUE(second_events.wait([&] { return second_events.received.size() == 1; }));
    EXPECT_EQ(first_events.received[0].data, to_first);
    EXPECT_EQ(second_events.received[0].data, to_second);
}

TEST(BudTransportHub, ThirtyThirdHubMemberIsRefused) {
    Identity identity;
    Recorder r;
    std::vector<Transport> members;
    members.push_back(make_client(&r, identity));
    for (int i = 1; i < 32; ++i)
        members.push_back(make_client(&r, identity, nullptr, members[0].get()));
    TolmBudTransportConfig c{};
    c.hub_of = members[0].get();
    TolmBudTransport* t = nullptr;
    EXPECT_EQ(tolm_bud_transport_create(&c, &t), -2);
    EXPECT_EQ(t, nullptr);
    members.pop_back();
    EXPECT_EQ(tolm_bud_transport_create(&c, &t), 0);
    tolm_bud_transport_destroy(t);
}

TEST(BudTransportHub, OpenRejectNoticeForUnroutableDatagram) {
    Identity identity;
    Recorder host_events;
    Transport host = make_host(&host_events, identity, false);
    TolmBudSocket* probe = nullptr;
    ASSERT_EQ(tolm_bud_socket_open_udp("127.0.0.1", 0, &probe), 0);
    TolmBudEndpoint to{};
    ASSERT_EQ(
        tolm_bud_endpoint_from_ipv4("127.0.0.1", tolm_bud_transport_local_port(host.get()), &to),
        0);
    const uint8_t wake[4] = {'T', 'P', 'W', 'K'};
    const uint8_t junk[20] = {77, 1, 2, 3};
    ASSERT_EQ(tolm_bud_socket_send(probe, &to, wake, sizeof(wake)), 0);
    ASSERT_EQ(tolm_bud_socket_send(probe, &to, junk, sizeof(junk)), 0);
    uint8_t reply[64];
    uint64_t n = 0;
    TolmBudEndpoint from{};
    int rc = -6;
    for (int i = 0; i < 200 && rc != 0; ++i) {
        tolm_bud_socket_wait_readable(probe, 50);
        rc = tolm_bud_socket_recv(probe, &from, reply, sizeof(reply), &n);
    }
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(n, 18u);
    EXPECT_EQ(reply[0], 19);
    EXPECT_EQ(reply[14], 14);
    EXPECT_EQ(reply[15], 3);   // the receive path refused it
    EXPECT_EQ(reply[16], 77);  // its first byte
    TolmBudTransportStats stats{};
    tolm_bud_transport_get_stats(host.get(), &stats);
    EXPECT_EQ(stats.datagrams_received, 1u);  // the wake packet is not counted
    tolm_bud_socket_close(probe);
}

}  // namespace
