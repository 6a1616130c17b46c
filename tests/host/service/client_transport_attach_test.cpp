#include <gtest/gtest.h>

#include "client_transport_fixture.h"

namespace tolm::host::testing {
namespace {

class ClientTransportAttach : public ClientTransportFixture {};

TEST_F(ClientTransportAttach, ConnectedCallbackAttachesOnTheExecutor) {
    EXPECT_TRUE(connect(1));
    EXPECT_EQ(queues->pending_ticket(1), 1u);
    EXPECT_EQ(queues->attached_generation(1), 0u) << "nothing attaches on the callback thread";
    EXPECT_EQ(queues->transport_attach_request_sequence(), 1u);
    EXPECT_NE(events.load() & ClientTransportQueues::kTransportOpensEvent, 0u);

    run_executor();
    EXPECT_EQ(queues->attached_generation(1), 1u);
    EXPECT_EQ(queues->pending_ticket(1), 0u);
    ASSERT_TRUE(registry.client_snapshot(1));
    EXPECT_EQ(registry.client_snapshot(1)->port, 48000) << "port 0 takes the configured port";
    EXPECT_TRUE(logged("host.client.connected client=1 assignedPort=48000 clients=1"));
    const HostStatus s = status_copy();
    EXPECT_TRUE(s.input_clients[0].connected);
    EXPECT_EQ(s.connected_clients, 1u);
    EXPECT_TRUE(s.quic_connected.load());
    EXPECT_EQ(s.punch_state, "succeeded");
    ASSERT_EQ(ops->marked_connected.size(), 1u) << "the primary listener session is marked";
    EXPECT_TRUE(did("parser-reset 1/2"));
    EXPECT_TRUE(did("rebind 1 ticket=1 generation=1"));
}

TEST_F(ClientTransportAttach, ExecutorUnavailableLeavesTheDrainToTheTick) {
    executor_available = false;
    EXPECT_TRUE(connect(2));
    EXPECT_TRUE(logged("host tick fallback armed"));
    EXPECT_EQ(queues->attached_generation(2), 0u);
    tick();
    EXPECT_EQ(queues->attached_generation(2), 1u);
}

TEST_F(ClientTransportAttach, StopWhileQueuedAttachesNothing) {
    executor_available = false;
    EXPECT_TRUE(connect(1));
    stopping = true;
    tick();
    EXPECT_EQ(queues->attached_generation(1), 0u);
    EXPECT_EQ(queues->queued_opens(), 0u) << "nothing is requeued";
    EXPECT_FALSE(connect(3)) << "no open is queued while stopping";
}

TEST_F(ClientTransportAttach, SessionOfAHostOwnedTransportStandsInForAMissingSession) {
    owned[4] = HostCallbackOrigin{fake_session(7), fake_transport(7), 50004};
    EXPECT_TRUE(queues->ensure_client_transport_attached(4, nullptr, nullptr, 0, true, 0));
    run_executor();
    const auto snapshot = registry.client_snapshot(4);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->session, fake_session(7));
    EXPECT_EQ(snapshot->transport, fake_transport(7));
    EXPECT_EQ(snapshot->port, 50004);
    EXPECT_TRUE(ops->marked_connected.empty()) << "only the primary session is marked";
}

TEST_F(ClientTransportAttach, RefusesWhatCannotBeAttached) {
    EXPECT_FALSE(connect(0));
    EXPECT_FALSE(connect(9));
    set_incarnation(fake_transport(0), 1, 5);
    EXPECT_FALSE(connect(1, 4)) << "an incarnation the transport no longer has";
    EXPECT_FALSE(queues->ensure_client_transport_attached(1, fake_session(0), fake_transport(0), 0,
                                                          false, 0))
        << "a data callback never queues an open";
    EXPECT_EQ(queues->open_ticket(1), 0u);
}

// Scripted races on the per-slot numbers: each row runs its steps and states
// what the slot and the registry hold afterwards.
struct RaceCase {
    const char* name;
    std::function<void(ClientTransportRig&)> steps;
    std::uint64_t attached_generation;
    std::uint32_t active_clients;
    std::uint64_t stale_closes;
    const char* log_line;  // must appear
};

TEST(ClientTransportRaces, TicketsGenerationsAndIncarnations) {
    const RaceCase cases[] = {
        {"two connected callbacks before the drain queue one open",
         [](ClientTransportRig& t) {
             EXPECT_TRUE(t.connect(1));
             EXPECT_TRUE(t.connect(1));
             EXPECT_EQ(t.queues->open_ticket(1), 1u);
             EXPECT_EQ(t.queues->queued_opens(), 1u);
             t.run_executor();
         },
         1, 1, 0, "transport attach queued client=1"},
        {"a cancel before the drain leaves a stale ticket that is skipped",
         [](ClientTransportRig& t) {
             EXPECT_TRUE(t.connect(1));
             t.queues->cancel_pending_client_transport_open(1, fake_session(0), fake_transport(0),
                                                            0);
             EXPECT_EQ(t.queues->open_ticket(1), 2u);
             t.run_executor();
             t.tick();
             EXPECT_TRUE(t.did("vdd-cleanup 1 ticket=1"));
         },
         0, 0, 0, "transport pending attach cancelled client=1"},
        {"a ticket that went stale after the drain took its record is skipped",
         [](ClientTransportRig& t) {
             t.executor_available = false;
             EXPECT_TRUE(t.connect(1));
             EXPECT_TRUE(t.connect(2));
             // Attaching slot 1 cancels slot 2's open, whose record the pass holds.
             t.during_attach = [&t] {
                 t.during_attach = nullptr;
                 t.queues->cancel_pending_client_transport_open(2, nullptr, nullptr, 0);
             };
             t.tick();
             EXPECT_TRUE(t.did("vdd-cleanup 2 ticket=1"));
         },
         1, 1, 0, "deferred attach skipped invalid ticket client=2"},
        {"a new incarnation on one session closes the old attachment before attaching",
         [](ClientTransportRig& t) {
             EXPECT_EQ(t.attach(1, 7), 1u);
             t.set_incarnation(fake_transport(0), 1, 8);
             EXPECT_TRUE(t.connect(1, 8));
             EXPECT_EQ(t.queues->attached_generation(1), 0u) << "quarantined at once";
             t.run_executor();  // waits: the registry still holds generation 1
             EXPECT_EQ(t.queues->attached_generation(1), 0u);
             t.tick();  // the close, then the waiting open
             t.tick();
         },
         2, 1, 0,
         "deferred attach waiting active client=1 atomicGeneration=0 registryGeneration=1"},
        {"a cancel between the attach and its completion closes the new attachment",
         [](ClientTransportRig& t) {
             t.during_attach = [&t] {
                 t.during_attach = nullptr;
                 t.queues->cancel_pending_client_transport_open(1, nullptr, nullptr, 0);
             };
             EXPECT_TRUE(t.connect(1));
             t.run_executor();
             EXPECT_TRUE(t.logged("host.client.closed client=1 generation=1"));
         },
         0, 0, 0, "attach immediately closing cancelled peer client=1 generation=1"},
        {"a close of a generation the slot has left is counted as stale",
         [](ClientTransportRig& t) {
             EXPECT_EQ(t.attach(1), 1u);
             t.queues->queue_client_transport_closed_from_callback(1, fake_session(0),
                                                                   fake_transport(0), 0);
             t.tick();
             EXPECT_EQ(t.attach(1), 2u);
             t.queues->handle_client_transport_closed(1, 1);  // a late duplicate
         },
         2, 1, 1, "close skipped stale generation client=1 expected=1 current=2"},
        {"a new transport for an occupied slot waits for the old close",
         [](ClientTransportRig& t) {
             EXPECT_EQ(t.attach(3), 1u);
             EXPECT_TRUE(t.connect(3, 0, 1, 1));
             t.run_executor();
             EXPECT_EQ(t.queues->attached_generation(3), 1u) << "still the old one";
             t.queues->queue_client_transport_closed_from_callback(3, fake_session(0),
                                                                   fake_transport(0), 0);
             t.tick();
             t.tick();
             ASSERT_TRUE(t.registry.client_snapshot(3));
             EXPECT_EQ(t.registry.client_snapshot(3)->transport, fake_transport(1));
         },
         2, 1, 0, "drain pass budget exhausted"},
        {"a close callback from a transport that is not attached changes nothing",
         [](ClientTransportRig& t) {
             EXPECT_EQ(t.attach(2), 1u);
             t.queues->queue_client_transport_closed_from_callback(2, fake_session(5),
                                                                   fake_transport(5), 0);
             t.tick();
         },
         1, 1, 0, "close ignored stale listener client=2"},
    };
    for (const RaceCase& c : cases) {
        SCOPED_TRACE(c.name);
        ClientTransportRig t;
        c.steps(t);
        std::uint64_t generation = 0;
        for (std::uint32_t slot = 1; slot <= 8; ++slot)
            generation = std::max(generation, t.queues->attached_generation(slot));
        EXPECT_EQ(generation, c.attached_generation);
        EXPECT_EQ(t.registry.active_count(), c.active_clients);
        EXPECT_EQ(t.status_copy().stale_closes, c.stale_closes);
        EXPECT_TRUE(t.logged(c.log_line)) << "missing log: " << c.log_line;
    }
}

}  // namespace
}  // namespace tolm::host::testing
