#include "host/service/client_snapshots.h"

#include <gtest/gtest.h>

#include <array>

#include "client_transport_fixture.h"

namespace tolm::host::testing {
namespace {

class ClientSnapshots : public ::testing::Test {
  protected:
    ClientSnapshotSources sources() {
        ClientSnapshotSources s;
        s.registry = &registry;
        s.attached_generation = [this](std::uint32_t id) { return attached[id - 1]; };
        s.primary_transport = fake_transport(0);
        s.primary_session = fake_session(0);
        s.listen_port = 48000;
        s.status_connected = connected;
        return s;
    }
    // Registers the slot and publishes its generation as attached.
    std::uint64_t add(std::uint32_t id, int handle) {
        const auto session =
            registry.connect(id, fake_session(handle), 1000 + id, fake_transport(handle), 0);
        attached[id - 1] = session->generation;
        return session->generation;
    }

    HostClientSessionRegistry registry;
    std::array<std::uint64_t, 8> attached{};
    bool connected = true;
};

TEST_F(ClientSnapshots, KeepOnlySessionsWhoseGenerationIsAttached) {
    add(1, 1);
    add(3, 2);
    add(4, 3);
    attached[2] = 0;   // slot 3's transport just closed
    attached[3] += 1;  // slot 4 has a newer transport than the registry knows
    const auto list = active_client_snapshot(sources());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].connection_id, 1u);

    std::array<HostClientSession, 8> out;
    EXPECT_EQ(active_client_snapshot(sources(), out.data(), out.size()), 1u);
    EXPECT_EQ(out[0].connection_id, 1u);
    EXPECT_EQ(active_client_snapshot(sources(), out.data(), 0), 0u);
}

TEST_F(ClientSnapshots, PrimaryListenerStandsInWhenTheRegistryIsEmpty) {
    const struct {
        const char* name;
        std::uint64_t attached_1;
        bool connected;
        std::size_t capacity;
        std::size_t expected;
    } rows[] = {
        {"attached and connected", 5, true, 8, 1},
        {"connected flag clear", 5, false, 8, 0},
        {"nothing attached on connection 1", 0, true, 8, 0},
        {"capacity 0", 5, true, 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        attached[0] = row.attached_1;
        connected = row.connected;
        std::array<HostClientSession, 8> out;
        const std::size_t n = active_client_snapshot(sources(), out.data(), row.capacity);
        ASSERT_EQ(n, row.expected);
        if (row.capacity != 0) {
            EXPECT_EQ(active_client_snapshot(sources()).size(), row.expected);
        }
        if (n == 0) continue;
        EXPECT_EQ(out[0].connection_id, 1u);
        EXPECT_EQ(out[0].generation, row.attached_1);
        EXPECT_EQ(out[0].port, 48000);
        EXPECT_EQ(out[0].session, fake_session(0));
        EXPECT_EQ(out[0].transport, fake_transport(0));
    }
}

TEST_F(ClientSnapshots, SessionHandlesAreOrderedWithoutDuplicates) {
    add(1, 5);
    add(2, 5);
    add(3, 2);
    const auto handles = active_client_sessions_snapshot(sources());
    ASSERT_EQ(handles.size(), 2u);
    EXPECT_LT(handles[0], handles[1]);
}

void connect_entry(HostStatus& status, std::size_t slot, const char* binding) {
    HostInputClientStatus& entry = status.input_clients[slot];
    entry.connected = true;
    entry.generation = slot + 1;
    entry.identity_fingerprint = binding;
    entry.client_label = "user-" + std::to_string(slot);
    entry.client_detail = "computer-" + std::to_string(slot);
    entry.computer_name = "Desk";
    entry.account_name = "someone@example.com";
}

TEST(ConnectionSecurityEvents, OneEventPerBindingWhenItsFirstClientConnects) {
    HostStatus status;
    connect_entry(status, 1, "aa01");
    record_host_connection_security_event(status, 1);
    connect_entry(status, 2, "aa01");
    record_host_connection_security_event(status, 2);
    ASSERT_EQ(status.security_events.size(), 1u) << "the same binding on a second slot";
    const HostConnectionSecurityEvent& e = status.security_events[0];
    EXPECT_EQ(e.sequence, 1u);
    EXPECT_EQ(e.identity_fingerprint, "aa01");
    EXPECT_EQ(e.client_label, "user-1");
    EXPECT_EQ(e.client_detail, "computer-1");
    EXPECT_FALSE(e.force_notice);

    connect_entry(status, 3, "");
    record_host_connection_security_event(status, 3);
    record_host_connection_security_event(status, 8);
    status.input_clients[4].connected = false;
    status.input_clients[4].identity_fingerprint = "bb02";
    record_host_connection_security_event(status, 4);
    EXPECT_EQ(status.security_events.size(), 1u) << "empty binding, bad slot, not connected";
}

TEST(ConnectionSecurityEvents, KeepsTheNewest64) {
    HostStatus status;
    for (int n = 0; n < 65; ++n) {
        connect_entry(status, 0, n % 2 ? "aa" : "bb");
        record_host_connection_security_event(status, 0);
    }
    ASSERT_EQ(status.security_events.size(), 64u);
    EXPECT_EQ(status.security_events.front().sequence, 2u);
    EXPECT_EQ(status.security_events.back().sequence, 65u);
    EXPECT_EQ(status.security_event_sequence, 65u);
}

}  // namespace
}  // namespace tolm::host::testing
