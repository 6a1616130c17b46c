#include <gtest/gtest.h>

#include "client_transport_fixture.h"

namespace tolm::host::testing {
namespace {

class ClientTransportClose : public ClientTransportFixture {};

TEST_F(ClientTransportClose, LastClientClosingReleasesTheSlotAndStartsTheIdleStage) {
    ASSERT_EQ(attach(1), 1u);
    queues->queue_client_transport_closed_from_callback(1, fake_session(0), fake_transport(0), 0);
    EXPECT_EQ(queues->attached_generation(1), 0u) << "quarantined on the callback thread";
    EXPECT_TRUE(registry.client_snapshot(1)) << "the registry forgets it on the control loop";
    ASSERT_EQ(closed_queue.size(), 1u);
    EXPECT_EQ(closed_queue[0], std::make_pair(1u, std::uint64_t{1}));
    EXPECT_TRUE(logged("transport close quarantined client=1 generation=1"));

    tick();
    EXPECT_FALSE(registry.client_snapshot(1));
    EXPECT_TRUE(logged("host.session.cleanup stage=idle-stop"));
    EXPECT_TRUE(logged("host.session.cleanup stage=closed elapsedUs="));
    EXPECT_TRUE(logged("host.client.closed client=1 generation=1"));
    EXPECT_TRUE(did("client-closed 1 remaining=0 hold=0"));
    EXPECT_TRUE(did("idle-retirement"));
    EXPECT_TRUE(did("heartbeat"));
    EXPECT_TRUE(did("release-inputs 1 generation=1 only"));
    ASSERT_EQ(ops->marked_disconnected.size(), 1u);
    const HostStatus s = status_copy();
    EXPECT_FALSE(s.input_clients[0].connected);
    EXPECT_EQ(s.connected_clients, 0u);
    EXPECT_FALSE(s.quic_connected.load());
    EXPECT_TRUE(s.diagnostics.media_retiring);
}

TEST_F(ClientTransportClose, AClientLeftKeepsMediaAndASharedSessionConnected) {
    ASSERT_EQ(attach(1), 1u);
    ASSERT_EQ(attach(2), 2u);
    queues->queue_client_transport_closed_from_callback(2, nullptr, nullptr, 0);
    tick();
    EXPECT_TRUE(did("client-closed 2 remaining=1 hold=0"));
    EXPECT_FALSE(did("idle-retirement"));
    EXPECT_TRUE(did("heartbeat"));
    EXPECT_FALSE(logged("stage=idle-stop"));
    EXPECT_TRUE(ops->marked_disconnected.empty()) << "slot 1 still uses the same session";
    EXPECT_EQ(status_copy().connected_clients, 1u);
}

TEST_F(ClientTransportClose, QuarantineIgnoresWhatIsNotAttached) {
    queues->queue_client_transport_closed_from_callback(4, nullptr, nullptr, 0);
    EXPECT_TRUE(logged("close ignored unregistered client=4"));
    ASSERT_EQ(attach(4, 3), 1u);
    queues->queue_client_transport_closed_from_callback(4, nullptr, nullptr, 2);
    EXPECT_EQ(queues->attached_generation(4), 1u) << "another incarnation";
    queues->queue_client_transport_closed_from_callback(4, nullptr, nullptr, 3);
    queues->queue_client_transport_closed_from_callback(4, nullptr, nullptr, 0);
    EXPECT_EQ(closed_queue.size(), 1u) << "a second closed callback is harmless";
    queues->handle_client_transport_closed(6, 0);
    EXPECT_TRUE(logged("close ignored inactive client=6"));
}

TEST_F(ClientTransportClose, VirtualDisplaysAreHeldForAReconnect) {
    const struct {
        const char* name;
        bool replacement_pending;
        bool owns_display;
        ClientVddHold hold;
        std::uint64_t anticipated;
        std::uint64_t deadline;
    } rows[] = {
        {"replacement open already pending", true, true, ClientVddHold::replacement_attach, 2, 0},
        {"display owner without a pending open", false, true, ClientVddHold::close_open_grace, 2,
         1'000'000 + 1'500'000},
        {"no display and no open", false, false, ClientVddHold::none, 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ClientTransportRig t;
        t.vdd_owner = row.owns_display ? 1 : 0;
        ASSERT_EQ(t.attach(1), 1u);
        t.queues->queue_client_transport_closed_from_callback(1, nullptr, nullptr, 0);
        if (row.replacement_pending) {
            ASSERT_TRUE(t.connect(1, 0, 1, 1));
        }
        const auto closes = t.closed_queue;
        for (const auto& [id, generation] : closes)
            t.queues->handle_client_transport_closed(id, generation);
        const auto grace = t.queues->vdd_close_grace(1);
        EXPECT_EQ(grace.anticipated_ticket, row.anticipated);
        EXPECT_EQ(grace.deadline_us, row.deadline);
        EXPECT_EQ(grace.closed_generation, row.hold == ClientVddHold::none ? 0u : 1u);
        EXPECT_TRUE(t.did("client-closed 1 remaining=0 hold=" +
                          std::to_string(static_cast<int>(row.hold))));
        if (row.replacement_pending) {
            t.run_executor();
            t.tick();
            EXPECT_TRUE(t.did("rebind 1 ticket=2 generation=2")) << "the new generation takes over";
        }
    }
}

TEST_F(ClientTransportClose, CloseDropsTheClientsQueuedPayloads) {
    ASSERT_EQ(attach(1), 1u);
    ASSERT_EQ(attach(2), 2u);
    const std::vector<std::uint8_t> data{9};
    ASSERT_TRUE(queues->queue_client_transport_payload_from_callback(1, 1, data, false, 2, nullptr,
                                                                     nullptr, 0));
    ASSERT_TRUE(queues->queue_client_transport_payload_from_callback(2, 1, data, false, 2, nullptr,
                                                                     nullptr, 0));
    queues->handle_client_transport_closed(1, 1);
    EXPECT_EQ(queues->queued_payloads(), 1u);
}

TEST_F(ClientTransportClose, ReceiveTimeoutGraceFollowsDisplayTransitions) {
    ASSERT_EQ(attach(1), 1u);
    queues->defer_client_receive_timeout_for_display_transition();
    EXPECT_EQ(queues->receive_timeout_grace_deadline_us(1), 1'000'000u + 45'000'000u);
    now = 2'000'000;
    queues->defer_client_receive_timeout_for_display_transition();
    EXPECT_EQ(queues->receive_timeout_grace_deadline_us(1), 2'000'000u + 45'000'000u);
    queues->clear_client_receive_timeout_display_transition_grace();
    EXPECT_EQ(queues->receive_timeout_grace_deadline_us(1), 0u);
    queues->defer_client_receive_timeout_for_display_transition();
    queues->queue_client_transport_closed_from_callback(1, nullptr, nullptr, 0);
    EXPECT_EQ(queues->receive_timeout_grace_deadline_us(1), 0u) << "the generation went";
}

TEST_F(ClientTransportClose, HolePunchStillRunningEndsAsFailed) {
    ASSERT_EQ(attach(1), 1u);
    {
        std::lock_guard lock(status_mutex);
        status.punch_state = "running";
    }
    queues->handle_client_transport_closed(1, 0);
    const HostStatus s = status_copy();
    EXPECT_EQ(s.punch_state, "failed");
    EXPECT_EQ(s.punch_failure_reason, "transport");
}

}  // namespace
}  // namespace tolm::host::testing
