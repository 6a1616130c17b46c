#include "transport/facade/quic_session.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../hub/hub_test_support.h"

namespace {

// An operations table that records what the facade asks of it.
struct FakeTransport {
    struct Sent {
        uint32_t peer;
        int stream;
        uint32_t kind;
        std::vector<uint8_t> data;
    };
    std::vector<Sent> sent;
    int send_status = 0;
    int close_status = 0;
    int listen_status = 0;
    int closes = 0;
    const uint8_t* last_ticket = nullptr;
    uint16_t last_port = 0;

    static FakeTransport* of(void* context) { return static_cast<FakeTransport*>(context); }

    TolmQuicTransportOps ops() {
        TolmQuicTransportOps o{};
        o.context = this;
        o.listen = [](void* c, uint16_t port) {
            of(c)->last_port = port;
            return of(c)->listen_status;
        };
        o.connect = [](void* c, const char*, uint16_t port, uint16_t, const uint8_t* ticket) {
            of(c)->last_port = port;
            of(c)->last_ticket = ticket;
            return 0;
        };
        o.send_datagram = [](void* c, const uint8_t* d, uint64_t n) {
            of(c)->sent.push_back({0, 0, 0, {d, d + n}});
            return of(c)->send_status;
        };
        o.send_datagram_to = [](void* c, uint32_t peer, const uint8_t* d, uint64_t n) {
            of(c)->sent.push_back({peer, 0, 0, {d, d + n}});
            return of(c)->send_status;
        };
        o.send_stream_ex = [](void* c, uint32_t kind, const uint8_t* d, uint64_t n, uint32_t) {
            of(c)->sent.push_back({0, 1, kind, {d, d + n}});
            return of(c)->send_status;
        };
        o.send_stream_ex_to = [](void* c, uint32_t peer, uint32_t kind, const uint8_t* d,
                                 uint64_t n, uint32_t) {
            of(c)->sent.push_back({peer, 1, kind, {d, d + n}});
            return of(c)->send_status;
        };
        o.get_capabilities = [](void*, TolmBudTransportStats* s) {
            s->capability = 1;
            s->send_rate = 777;
            return 0;
        };
        o.get_stats = [](void*, TolmBudTransportStats* s) {
            s->capability = 1;
            s->connected = 1;
            s->send_rate = 125000;
            return 0;
        };
        o.close = [](void* c, uint32_t) {
            ++of(c)->closes;
            return of(c)->close_status;
        };
        return o;
    }
};

struct FacadeFree {
    void operator()(TolmQuicSession* s) const { tolm_quic_session_destroy(s); }
};
using Facade = std::unique_ptr<TolmQuicSession, FacadeFree>;

Facade make(const TolmQuicSessionConfig& c) {
    TolmQuicSession* s = nullptr;
    EXPECT_EQ(tolm_quic_session_create(&c, &s), 0);
    return Facade(s);
}

std::unique_ptr<TolmQuicSessionConfig> config(FakeTransport& fake, int32_t role) {
    auto c = std::make_unique<TolmQuicSessionConfig>();
    c->role = role;
    c->ops = fake.ops();
    return c;
}

const uint8_t kData[8] = {2, 0, 0, 0, 1, 2, 3, 4};

TEST(QuicSessionFacade, CreateAppliesDefaultsAndRefusesBadPeerAddressing) {
    FakeTransport fake;
    auto c = config(fake, TOLM_QUIC_ROLE_SERVER);
    Facade s = make(*c);
    EXPECT_EQ(tolm_quic_session_state(s.get()), TOLM_QUIC_STATE_IDLE);
    EXPECT_EQ(tolm_quic_session_listen(s.get()), 0);
    EXPECT_EQ(fake.last_port, 48000);
    EXPECT_EQ(tolm_quic_session_state(s.get()), TOLM_QUIC_STATE_LISTENING);

    struct Case {
        const char* name;
        uint32_t default_peer;
        bool drop_datagram_to, drop_stream_to;
    };
    for (const Case& k :
         {Case{"default peer", 3, false, false}, Case{"no datagram send", 0, true, false},
          Case{"no stream send", 0, false, true}}) {
        SCOPED_TRACE(k.name);
        auto bad = config(fake, TOLM_QUIC_ROLE_SERVER);
        bad->peer_addressed = 1;
        bad->default_peer = k.default_peer;
        if (k.drop_datagram_to) bad->ops.send_datagram_to = nullptr;
        if (k.drop_stream_to) bad->ops.send_stream_ex_to = nullptr;
        TolmQuicSession* out = nullptr;
        EXPECT_EQ(tolm_quic_session_create(bad.get(), &out), -1);
    }
    EXPECT_EQ(tolm_quic_session_state(nullptr), TOLM_QUIC_STATE_CLOSED);
    EXPECT_EQ(tolm_quic_session_zero_rtt_enabled(nullptr), 0);
    EXPECT_STREQ(tolm_quic_state_name(3), "connected");
    EXPECT_STREQ(tolm_quic_state_name(9), "unknown");
}

TEST(QuicSessionFacade, LifecycleRules) {
    FakeTransport fake;
    auto client_config = config(fake, TOLM_QUIC_ROLE_CLIENT);
    Facade client = make(*client_config);
    EXPECT_EQ(tolm_quic_session_listen(client.get()), -1);
    EXPECT_EQ(tolm_quic_session_state(client.get()), TOLM_QUIC_STATE_IDLE);

    auto no_listen = config(fake, TOLM_QUIC_ROLE_SERVER);
    no_listen->ops.listen = nullptr;
    Facade server = make(*no_listen);
    EXPECT_EQ(tolm_quic_session_listen(server.get()), -6);
    EXPECT_EQ(tolm_quic_session_state(server.get()), TOLM_QUIC_STATE_IDLE);

    // A listening server returns to listening when its client goes; the queue empties.
    auto server_config = config(fake, TOLM_QUIC_ROLE_SERVER);
    Facade listening = make(*server_config);
    ASSERT_EQ(tolm_quic_session_listen(listening.get()), 0);
    ASSERT_EQ(tolm_quic_session_queue_datagram(listening.get(), 1, kData, sizeof(kData)), 0);
    EXPECT_EQ(tolm_quic_session_mark_disconnected(listening.get()), 0);
    EXPECT_EQ(tolm_quic_session_state(listening.get()), TOLM_QUIC_STATE_LISTENING);
    TolmQuicSessionStats stats{};
    ASSERT_EQ(tolm_quic_session_stats_fast(listening.get(), &stats), 0);
    EXPECT_EQ(stats.queued_packets, 0u);

    // A failed close leaves the facade closed with its queue.
    fake.close_status = -5;
    ASSERT_EQ(tolm_quic_session_queue_datagram(listening.get(), 1, kData, sizeof(kData)), 0);
    EXPECT_EQ(tolm_quic_session_close(listening.get(), 0), -5);
    EXPECT_EQ(tolm_quic_session_state(listening.get()), TOLM_QUIC_STATE_CLOSED);
    ASSERT_EQ(tolm_quic_session_stats_fast(listening.get(), &stats), 0);
    EXPECT_EQ(stats.queued_packets, 1u);
    EXPECT_EQ(tolm_quic_session_mark_disconnected(listening.get()), 0);
    EXPECT_EQ(tolm_quic_session_state(listening.get()), TOLM_QUIC_STATE_CLOSED);

    // A failing listen closes.
    fake.listen_status = -5;
    Facade failing = make(*server_config);
    EXPECT_EQ(tolm_quic_session_listen(failing.get()), -5);
    EXPECT_EQ(tolm_quic_session_state(failing.get()), TOLM_QUIC_STATE_CLOSED);
}

TEST(QuicSessionFacade, QueueLimitsAndPeerAddressing) {
    FakeTransport fake;
    auto c = config(fake, TOLM_QUIC_ROLE_SERVER);
    Facade s = make(*c);
    for (int i = 0; i < 4096; ++i) {
        ASSERT_EQ(tolm_quic_session_queue_datagram(s.get(), 3, kData, sizeof(kData)), 0);
    }
    EXPECT_EQ(tolm_quic_session_queue_datagram(s.get(), 3, kData, sizeof(kData)), -4);
    TolmQuicSessionStats stats{};
    ASSERT_EQ(tolm_quic_session_stats_fast(s.get(), &stats), 0);
    EXPECT_EQ(stats.queue_full_drops, 1u);
    EXPECT_EQ(stats.queue_full_drop_bytes, sizeof(kData));
    EXPECT_EQ(stats.send_errors, 0u);
    EXPECT_EQ(stats.peak_queued_packets, 4096u);

    auto addressed = config(fake, TOLM_QUIC_ROLE_SERVER);
    addressed->peer_addressed = 1;
    Facade host = make(*addressed);
    EXPECT_EQ(tolm_quic_session_queue_datagram(host.get(), 1, kData, sizeof(kData)), -1);
    EXPECT_EQ(tolm_quic_session_send_datagram_now_to(host.get(), 0, 1, kData, sizeof(kData)), -1);
    ASSERT_EQ(tolm_quic_session_stats_fast(host.get(), &stats), 0);
    EXPECT_EQ(stats.send_errors, 2u);
    EXPECT_EQ(stats.datagram_send_failures, 2u);
    EXPECT_EQ(tolm_quic_session_send_stream_now(host.get(), 1, 3, kData, sizeof(kData)), -1);
}

TEST(QuicSessionFacade, FlushOrderExpiryAndFailures) {
    FakeTransport fake;
    auto c = config(fake, TOLM_QUIC_ROLE_SERVER);
    c->default_peer = 5;
    Facade s = make(*c);
    const uint8_t control[4] = {4, 0, 0, 9};
    ASSERT_EQ(tolm_quic_session_queue_datagram_with_deadline(s.get(), 3, kData, sizeof(kData), 0),
              0);
    ASSERT_EQ(tolm_quic_session_queue_stream_ex(s.get(), 2, TOLM_STREAM_KIND_BULK, kData, 3), 0);
    ASSERT_EQ(tolm_quic_session_queue_datagram_with_deadline(s.get(), 0, kData, 5, 1000), 0);
    ASSERT_EQ(tolm_quic_session_queue_datagram_with_deadline(s.get(), 2, control, 4, 999), 0);
    EXPECT_EQ(tolm_quic_session_flush_at(s.get(), 0, 0), 0);  // time 0 drops nothing
    ASSERT_EQ(fake.sent.size(), 4u);
    EXPECT_EQ(fake.sent[0].data.size(), 5u);  // priority 0 first
    EXPECT_EQ(fake.sent[3].data.size(), sizeof(kData));
    EXPECT_EQ(fake.sent[0].peer, 5u);  // the default peer
    fake.sent.clear();

    ASSERT_EQ(tolm_quic_session_queue_datagram_with_deadline(s.get(), 0, kData, 5, 1000), 0);
    ASSERT_EQ(tolm_quic_session_queue_datagram_with_deadline(s.get(), 2, control, 4, 999), 0);
    ASSERT_EQ(tolm_quic_session_queue_datagram_with_deadline(s.get(), 3, kData, 6, 1001), 0);
    EXPECT_EQ(tolm_quic_session_flush_at(s.get(), 0, 1000), 0);
    ASSERT_EQ(fake.sent.size(), 1u);
    TolmQuicSessionStats stats{};
    ASSERT_EQ(tolm_quic_session_stats_fast(s.get(), &stats), 0);
    EXPECT_EQ(stats.expired_drops, 2u);
    EXPECT_EQ(stats.expired_drop_bytes, 9u);
    EXPECT_EQ(stats.expired_control_drops, 1u);
    EXPECT_EQ(stats.expired_control_drop_bytes, 4u);

    // -6 does not stop a flush; any other failure does, and only that item is lost.
    fake.sent.clear();
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(tolm_quic_session_queue_datagram(s.get(), 1, kData, sizeof(kData)), 0);
    }
    fake.send_status = -6;
    EXPECT_EQ(tolm_quic_session_flush(s.get(), 0), 0);
    EXPECT_EQ(fake.sent.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(tolm_quic_session_queue_datagram(s.get(), 1, kData, sizeof(kData)), 0);
    }
    fake.send_status = -5;
    EXPECT_EQ(tolm_quic_session_flush(s.get(), 0), -5);
    ASSERT_EQ(tolm_quic_session_stats_fast(s.get(), &stats), 0);
    EXPECT_EQ(stats.queued_packets, 2u);
}

TEST(QuicSessionFacade, VideoPartsUseStackOrHeapAndBatchBudgetsNeedTheBatchSend) {
    FakeTransport fake;
    auto c = config(fake, TOLM_QUIC_ROLE_SERVER);
    Facade s = make(*c);
    TolmVideoHeader header{};
    header.bytes[0] = 2;
    std::vector<uint8_t> payload(1467, 0x5A);
    for (uint64_t size : {uint64_t{1466}, uint64_t{1467}}) {
        fake.sent.clear();
        // 1,500 bytes encoded fit the stack buffer; one more byte takes the heap.
        EXPECT_EQ(tolm_quic_session_send_video_datagram_parts_now_to(s.get(), 7, &header,
                                                                     payload.data(), size),
                  0);
        ASSERT_EQ(fake.sent.size(), 1u);
        EXPECT_EQ(fake.sent[0].data.size(), size + 34);
        EXPECT_EQ(fake.sent[0].data[0], 1);  // the video datagram kind
        EXPECT_EQ(fake.sent[0].peer, 7u);
    }
    EXPECT_EQ(tolm_quic_session_send_video_datagram_parts_now_to(s.get(), 0, &header, nullptr, 0),
              -1);
    TolmQuicVideoDatagramPart parts[2] = {{&header, payload.data(), 10, 0, 0, 0},
                                          {&header, payload.data(), 10, 500, 0, 0}};
    fake.sent.clear();
    EXPECT_EQ(tolm_quic_session_send_video_datagram_parts_batch_now_to(s.get(), 7, parts, 2), -6);
    EXPECT_TRUE(fake.sent.empty());
    EXPECT_EQ(tolm_quic_session_send_video_datagram_parts_batch_now_to(s.get(), 7, parts, 0), -1);
}

TEST(QuicSessionFacade, TicketsAndStatistics) {
    FakeTransport fake;
    auto c = config(fake, TOLM_QUIC_ROLE_CLIENT);
    Facade s = make(*c);
    EXPECT_EQ(tolm_quic_session_zero_rtt_enabled(s.get()), 0);
    ASSERT_EQ(tolm_quic_session_connect(s.get(), "127.0.0.1"), 0);
    EXPECT_EQ(fake.last_ticket, nullptr);
    std::vector<uint8_t> ticket(5000, 0x33);
    tolm_quic_session_save_ticket(s.get(), ticket.data(), ticket.size());
    EXPECT_EQ(tolm_quic_session_zero_rtt_enabled(s.get()), 1);
    ASSERT_EQ(tolm_quic_session_connect(s.get(), "127.0.0.1"), 0);
    EXPECT_EQ(fake.last_ticket, tolm_quic_session_resume_ticket(s.get()));
    EXPECT_EQ(tolm_quic_session_state(s.get()), TOLM_QUIC_STATE_CONNECTING);

    tolm_quic_session_note_rtt(s.get(), 1234);
    tolm_quic_session_note_audio_fec_repair(s.get());
    tolm_quic_session_note_direct_send_result(s.get(), 0, 3, 300, 0);
    tolm_quic_session_note_direct_send_result(s.get(), 1, 1, 10, -5);
    tolm_quic_session_note_direct_send_result(s.get(), 2, 1, 10, 0);  // ignored
    TolmQuicSessionStats fast{}, full{};
    ASSERT_EQ(tolm_quic_session_stats_fast(s.get(), &fast), 0);
    ASSERT_EQ(tolm_quic_session_stats(s.get(), &full), 0);
    EXPECT_EQ(fast.last_rtt_us, 1234u);
    EXPECT_EQ(fast.audio_fec_repairs, 1u);
    EXPECT_EQ(fast.datagrams_sent, 3u);
    EXPECT_EQ(fast.bytes_sent, 300u);
    EXPECT_EQ(fast.stream_send_failures, 1u);
    EXPECT_EQ(fast.transport.capability, 1);
    EXPECT_EQ(fast.transport.send_rate, 0u);  // the quick copy leaves the block empty
    EXPECT_NE(fast.path.state, nullptr);
    EXPECT_EQ(full.transport.send_rate, 125000u);
    EXPECT_EQ(full.transport.connected, 1);
}

TEST(QuicSessionFacade, LaneDeadlines) {
    EXPECT_EQ(tolm_quic_session_lane_deadline_us(5, 1000, 60, 1, 2000, 77), 77u);
    EXPECT_EQ(tolm_quic_session_lane_deadline_us(2, 0, 0, 1, 0, 55), 55u);
    EXPECT_EQ(tolm_quic_session_lane_deadline_us(2, 1000, 0, 1, 5000, 0), 31000u);
    EXPECT_EQ(tolm_quic_session_lane_deadline_us(2, 0, 0, 0, 5000, 0), 65000u);
    EXPECT_EQ(tolm_quic_session_lane_deadline_us(1, 1000, 0, 1, 5000, 0), 9000u);
    EXPECT_EQ(tolm_quic_session_lane_deadline_us(1, 1000, 0, 0, 5000, 0), 17000u);
    EXPECT_GT(tolm_quic_session_lane_deadline_us(4, 1000, 60, 1, 5000, 0), 1000u);
    EXPECT_EQ(tolm_quic_session_queue_datagram_for_lane(nullptr, 9, 0, kData, 8, 0), -1);
}

// The facade over a real transport: a host and a client talk through their lanes.
TEST(QuicSessionFacade, HostAndClientOverTheTransport) {
    using namespace tolm::test;
    Identity identity;
    Recorder host_events, client_events;
    Transport host = make_host(&host_events, identity, false);
    Transport client = make_client(&client_events, identity);

    TolmQuicSessionConfig host_config{};
    host_config.role = TOLM_QUIC_ROLE_SERVER;
    host_config.ops = tolm_bud_transport_callbacks(host.get());
    host_config.peer_addressed = 1;
    Facade host_facade = make(host_config);
    auto client_config = std::make_unique<TolmQuicSessionConfig>();
    client_config->role = TOLM_QUIC_ROLE_CLIENT;
    client_config->port = tolm_bud_transport_local_port(host.get());
    client_config->ops = tolm_bud_transport_callbacks(client.get());
    // The transport's table sends only to a named peer; a client's one peer has index 1.
    client_config->default_peer = 1;
    Facade client_facade = make(*client_config);
    ASSERT_EQ(tolm_quic_session_connect(client_facade.get(), "127.0.0.1"), 0);
    ASSERT_TRUE(client_events.wait([&] { return !client_events.connected.empty(); }));
    ASSERT_TRUE(host_events.wait([&] { return !host_events.connected.empty(); }));
    tolm_quic_session_mark_connected(client_facade.get());
    const uint32_t peer = host_events.connected[0].first;

    const auto up = payload(9, "control up");
    ASSERT_EQ(tolm_quic_session_queue_stream_for_lane(client_facade.get(), TOLM_BUD_LANE_CONTROL, 1,
                                                      3, up.data(), up.size()),
              0);
    ASSERT_EQ(tolm_quic_session_flush(client_facade.get(), 0), 0);
    const auto down = payload(9, "bulk down");
    ASSERT_EQ(tolm_quic_session_send_stream_now_for_lane_to(
                  host_facade.get(), peer, TOLM_BUD_LANE_BULK, 0, 3, down.data(), down.size()),
              0);
    EXPECT_TRUE(host_events.wait(
        [&] { return host_events.count_received(1, TOLM_BUD_STREAM_LANE_CONTROL, up) == 1; }));
    EXPECT_TRUE(client_events.wait(
        [&] { return client_events.count_received(1, TOLM_BUD_STREAM_LANE_BULK, down) == 1; }));
    TolmQuicSessionStats stats{};
    ASSERT_EQ(tolm_quic_session_stats(client_facade.get(), &stats), 0);
    EXPECT_EQ(stats.streams_sent, 1u);
    EXPECT_EQ(stats.transport.peer_present, 1);
    EXPECT_EQ(tolm_quic_session_close(client_facade.get(), 0), 0);
    EXPECT_EQ(tolm_quic_session_state(client_facade.get()), TOLM_QUIC_STATE_CLOSED);
}

}  // namespace
