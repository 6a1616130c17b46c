#include <gtest/gtest.h>

#include "client_transport_fixture.h"

namespace tolm::host::testing {
namespace {

constexpr std::uint8_t kDatagram = 0;
constexpr std::uint8_t kStream = 1;

std::vector<std::uint8_t> bytes_of(std::uint32_t n, std::size_t size = 4) {
    std::vector<std::uint8_t> b(size, 0);
    for (std::size_t i = 0; i < 4 && i < size; ++i) b[i] = static_cast<std::uint8_t>(n >> (8 * i));
    return b;
}

std::uint32_t number_of(const std::vector<std::uint8_t>& b) {
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < 4 && i < b.size(); ++i) n |= std::uint32_t{b[i]} << (8 * i);
    return n;
}

class ClientTransportPayloads : public ClientTransportFixture {};

TEST_F(ClientTransportPayloads, HeldPayloadsGoFirstAndInArrivalOrder) {
    executor_available = false;
    ASSERT_TRUE(connect(1));
    // 100 held payloads: more than one release batch, so the open is requeued.
    for (std::uint32_t n = 0; n < 100; ++n)
        ASSERT_TRUE(queue_payload(1, n % 2 ? kStream : kDatagram, 0, bytes_of(n)));
    tick();
    EXPECT_EQ(queues->attached_generation(1), 1u);
    EXPECT_NE(queues->pending_ticket(1), 0u) << "the rest is still held after one batch of 64";
    ASSERT_TRUE(queue_payload(1, kStream, 0, bytes_of(1000))) << "held behind the others";
    tick();
    EXPECT_EQ(queues->pending_ticket(1), 0u);
    ASSERT_TRUE(queue_payload(1, kStream, 2, bytes_of(1001))) << "attached now";
    tick();

    ASSERT_EQ(dispatched.size(), 102u);
    for (std::uint32_t n = 0; n < 100; ++n) {
        EXPECT_EQ(number_of(dispatched[n].bytes), n) << "position " << n;
        EXPECT_EQ(dispatched[n].ticket, 1u) << "held payloads carry the ticket";
        EXPECT_EQ(dispatched[n].generation, 1u);
    }
    EXPECT_EQ(number_of(dispatched[100].bytes), 1000u);
    EXPECT_EQ(number_of(dispatched[101].bytes), 1001u);
    EXPECT_EQ(dispatched[101].ticket, 0u);
    EXPECT_EQ(dispatched[101].lane, 2u);
}

TEST_F(ClientTransportPayloads, RefusesWhatIsNeitherAttachedNorPending) {
    EXPECT_FALSE(queue_payload(1, kDatagram, 0, bytes_of(1))) << "nothing on the slot";
    ASSERT_EQ(attach(1), 1u);
    EXPECT_FALSE(queue_payload(1, kDatagram, 0, {})) << "empty";
    EXPECT_FALSE(queue_payload(1, kDatagram, 0, bytes_of(1), 3, 3)) << "another transport";
    EXPECT_FALSE(queue_payload(9, kDatagram, 0, bytes_of(1)));
    EXPECT_TRUE(queue_payload(1, kStream, 7, bytes_of(1))) << "an unknown lane counts as 0";
    tick();
    ASSERT_EQ(dispatched.size(), 1u);
    EXPECT_EQ(dispatched[0].lane, 0u);
}

TEST_F(ClientTransportPayloads, PayloadOfAnOldGenerationIsDroppedAtDispatch) {
    ASSERT_EQ(attach(1), 1u);
    ASSERT_TRUE(queue_payload(1, kDatagram, 0, bytes_of(5)));
    queues->queue_client_transport_closed_from_callback(1, nullptr, nullptr, 0);
    EXPECT_FALSE(queue_payload(1, kDatagram, 0, bytes_of(6))) << "quarantined";
    EXPECT_TRUE(did("release-inputs 1 generation=1"));
    tick();
    EXPECT_EQ(attach(1), 2u);
    ASSERT_TRUE(queue_payload(1, kDatagram, 0, bytes_of(7)));
    tick();
    ASSERT_EQ(dispatched.size(), 1u);
    EXPECT_EQ(number_of(dispatched[0].bytes), 7u);
}

// The mailbox of one client and lane, filled to its limit, then one more.
struct MailboxCase {
    const char* name;
    std::uint8_t kind;
    std::uint32_t lane;
    std::uint32_t limit;
    bool pending;  // the attach is still pending
    // what the overflow does
    std::size_t kept;  // payloads of the mailbox left
    std::uint64_t datagram_drops;
    bool closed;     // the connection is queued for close
    bool cancelled;  // the pending open is cancelled
};

TEST_F(ClientTransportPayloads, MailboxBoundsAndOverflowPolicies) {
    const MailboxCase cases[] = {
        {"257th datagram evicts the oldest", kDatagram, 0, 256, false, 256, 1, false, false},
        {"257th control payload closes the connection", kStream, 0, 256, false, 256, 0, true,
         false},
        {"129th input payload closes the connection", kStream, 1, 128, false, 128, 0, true, false},
        {"129th input payload cancels a pending open", kStream, 1, 128, true, 0, 0, false, true},
        {"513th bulk payload leaves one reset marker", kStream, 2, 512, false, 1, 0, false, false},
    };
    for (const MailboxCase& c : cases) {
        SCOPED_TRACE(c.name);
        ClientTransportRig t;
        if (c.pending) {
            t.executor_available = false;
            ASSERT_TRUE(t.connect(1));
        } else {
            ASSERT_EQ(t.attach(1), 1u);
        }
        for (std::uint32_t n = 0; n < c.limit; ++n)
            ASSERT_TRUE(t.queue_payload(1, c.kind, c.lane, bytes_of(n))) << n;
        EXPECT_TRUE(t.queue_payload(1, c.kind, c.lane, bytes_of(c.limit)))
            << "an overflow still takes the payload over";
        EXPECT_EQ(t.queues->queued_payloads(), c.kept);
        EXPECT_EQ(t.queues->datagram_mailbox_drops(), c.datagram_drops);
        EXPECT_EQ(t.closed_queue.size(), c.closed ? 1u : 0u);
        EXPECT_EQ(t.queues->pending_ticket(1) == 0 && t.queues->open_ticket(1) == 2, c.cancelled);
        if (c.cancelled) {
            EXPECT_TRUE(t.logged("cancelled after reliable mailbox overflow client=1"));
        }
        EXPECT_TRUE(t.logged("transport payload mailbox full client=1"));
    }
}

TEST_F(ClientTransportPayloads, DatagramMailboxKeepsTheNewest) {
    ASSERT_EQ(attach(1), 1u);
    for (std::uint32_t n = 0; n < 257; ++n)
        ASSERT_TRUE(queue_payload(1, kDatagram, 0, bytes_of(n)));
    // Byte limit: one datagram larger than the whole mailbox is dropped alone.
    ASSERT_TRUE(queue_payload(1, kDatagram, 0, bytes_of(9999, 512 * 1024 + 1)));
    EXPECT_EQ(queues->datagram_mailbox_drops(), 2u);
    tick();
    ASSERT_EQ(dispatched.size(), 256u);
    EXPECT_EQ(number_of(dispatched.front().bytes), 1u);
    EXPECT_EQ(number_of(dispatched.back().bytes), 256u);
    EXPECT_EQ(status_copy().diagnostics.figures.at("dgramMailboxDrop").at(0), 2u);
}

TEST_F(ClientTransportPayloads, BulkFloodPausesThePeersBulkLaneAndResumes) {
    ASSERT_EQ(attach(1), 1u);
    for (std::uint32_t n = 0; n < 383; ++n) ASSERT_TRUE(queue_payload(1, kStream, 2, bytes_of(n)));
    EXPECT_FALSE(queues->bulk_drain_paused(1));
    ASSERT_TRUE(queue_payload(1, kStream, 2, bytes_of(383)));
    EXPECT_TRUE(queues->bulk_drain_paused(1)) << "384 queued";
    ASSERT_EQ(ops->pause_calls.size(), 1u);
    EXPECT_EQ(ops->pause_calls[0].transport, fake_transport(0));
    EXPECT_EQ(ops->pause_calls[0].id, 1u);
    EXPECT_TRUE(ops->pause_calls[0].paused);
    EXPECT_TRUE(logged("transport bulk drain paused client=1 count=384"));
    tick();
    EXPECT_FALSE(queues->bulk_drain_paused(1));
    ASSERT_EQ(ops->pause_calls.size(), 2u);
    EXPECT_FALSE(ops->pause_calls[1].paused);
    EXPECT_EQ(dispatched.size(), 384u);
}

TEST_F(ClientTransportPayloads, BulkPauseFollowsCountAndBytesThresholds) {
    const struct {
        const char* name;
        std::uint32_t payloads;
        std::size_t size;
        bool paused;
    } rows[] = {
        {"383 small payloads", 383, 4, false},
        {"384 small payloads", 384, 4, true},
        {"just under 3 MiB", 3, 1024 * 1024 - 1, false},
        {"3 MiB", 3, 1024 * 1024, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ClientTransportRig t;
        ASSERT_EQ(t.attach(1), 1u);
        for (std::uint32_t n = 0; n < row.payloads; ++n)
            ASSERT_TRUE(t.queue_payload(1, kStream, 2, bytes_of(n, row.size)));
        EXPECT_EQ(t.queues->bulk_drain_paused(1), row.paused);
    }
}

TEST_F(ClientTransportPayloads, RefusedPauseIsTriedAgainOnTheNextChange) {
    ASSERT_EQ(attach(1), 1u);
    ops->refuse_pause = true;
    for (std::uint32_t n = 0; n < 384; ++n) ASSERT_TRUE(queue_payload(1, kStream, 2, bytes_of(n)));
    EXPECT_FALSE(queues->bulk_drain_paused(1));
    ops->refuse_pause = false;
    ASSERT_TRUE(queue_payload(1, kStream, 2, bytes_of(384)));
    EXPECT_TRUE(queues->bulk_drain_paused(1));
}

TEST_F(ClientTransportPayloads, BulkOverflowMarkerKeepsTheLanePausedUntilDispatched) {
    ASSERT_EQ(attach(1), 1u);
    ASSERT_TRUE(queue_payload(1, kStream, 0, bytes_of(77)));
    for (std::uint32_t n = 0; n <= 512; ++n) ASSERT_TRUE(queue_payload(1, kStream, 2, bytes_of(n)));
    EXPECT_EQ(queues->queued_payloads(), 2u) << "the control payload and the marker";
    EXPECT_TRUE(queues->bulk_drain_paused(1));
    tick();
    EXPECT_FALSE(queues->bulk_drain_paused(1));
    ASSERT_EQ(dispatched.size(), 1u) << "the marker is not dispatched as data";
    EXPECT_EQ(number_of(dispatched[0].bytes), 77u);
    EXPECT_TRUE(did("parser-reset 1/2"));
    EXPECT_EQ(status_copy().last_error,
              "bulk stream mailbox overflow; clipboard/file transfer cancelled; connection "
              "preserved");
    EXPECT_EQ(queues->attached_generation(1), 1u) << "connection preserved";
}

TEST_F(ClientTransportPayloads, CallbackEntriesRouteDataByAttachState) {
    const HostCallbackOrigin origin{fake_session(0), fake_transport(0), 48000};
    const std::vector<std::uint8_t> data{1, 2, 3};
    on_host_datagram_peer(*queues, origin, 1, 0, data);
    EXPECT_EQ(queues->queued_payloads(), 0u) << "unknown connection: dropped";

    executor_available = false;
    on_host_connected_peer(*queues, origin, 1, 0);
    on_host_stream_data_peer(*queues, origin, 1, 0, 1, data, false);
    EXPECT_EQ(queues->queued_payloads(), 1u) << "input is held while pending";
    tick();
    on_host_stream_data_peer(*queues, origin, 1, 0, 1, data, false);  // at once
    on_host_stream_data_peer(*queues, origin, 1, 0, 2, data, false);  // queued
    on_host_datagram_peer(*queues, origin, 1, 0, data);               // queued
    ASSERT_EQ(dispatched.size(), 2u);
    tick();
    ASSERT_EQ(dispatched.size(), 4u);
    EXPECT_EQ(dispatched[0].lane, 1u);
    EXPECT_EQ(dispatched[0].ticket, 1u);
    EXPECT_EQ(dispatched[1].lane, 1u);
    EXPECT_EQ(dispatched[1].ticket, 0u);
    EXPECT_EQ(dispatched[2].lane, 2u);
    EXPECT_EQ(dispatched[3].kind, Payload::Kind::datagram);

    on_host_closed_peer(*queues, origin, 1, 0, 0);
    EXPECT_EQ(queues->attached_generation(1), 0u);
    tick();
    EXPECT_TRUE(logged("host.client.closed client=1 generation=1"));
}

TEST_F(ClientTransportPayloads, ReceiveNotesAndFrameReportsReachRegistryAndStatus) {
    ASSERT_EQ(attach(2), 1u);
    now = 5'000'000;
    queues->note_client_transport_receive_from_callback(2, false, nullptr, nullptr, 0);
    ClientFramePresentedView view;
    view.frame_id = 42;
    view.decode_time_us = 900;
    view.queue_depth = 3;
    view.frame_interval_us = 16'666;
    EXPECT_TRUE(queues->note_client_frame_presented_from_callback(2, view, nullptr, nullptr, 0));
    view.report_kind = 2;  // a bypass report: no presented frame
    EXPECT_TRUE(queues->note_client_frame_presented_from_callback(2, view, nullptr, nullptr, 0));
    EXPECT_FALSE(queues->note_client_frame_presented_from_callback(3, view, nullptr, nullptr, 0));
    tick();
    EXPECT_EQ(registry.client_snapshot(2)->last_receive_us, 5'000'000u);
    const auto figures = status_copy().diagnostics.figures;
    EXPECT_EQ(figures.at("ctrl").at(0), 2u);
    EXPECT_EQ(figures.at("present").at(0), 0u) << "the last report of the two was a bypass";
    EXPECT_EQ(figures.at("present").at(6), 2u);
    EXPECT_EQ(figures.at("present").at(2), 3u);
}

}  // namespace
}  // namespace tolm::host::testing
