#include "host/session/host_client_session_registry.h"

#include <gtest/gtest.h>

#include <array>

namespace tolm::host {
namespace {

TolmQuicSession* session(int n) {
    static std::array<std::uint64_t, 8> storage{};
    return reinterpret_cast<TolmQuicSession*>(&storage[static_cast<std::size_t>(n)]);
}
TolmBudTransport* transport(int n) {
    static std::array<std::uint64_t, 8> storage{};
    return reinterpret_cast<TolmBudTransport*>(&storage[static_cast<std::size_t>(n)]);
}

TEST(HostClientSessionRegistry, ConnectKeepsOrRefusesAnOccupiedSlot) {
    HostClientSessionRegistry registry;
    const struct {
        const char* name;
        std::uint32_t id;
        std::uint64_t incarnation;
        bool accepted;
        std::uint64_t generation;
        std::uint64_t rejected;
    } rows[] = {
        {"free slot gets the first generation", 2, 7, true, 1, 0},
        {"same incarnation keeps the generation", 2, 7, true, 1, 0},
        {"no incarnation keeps the generation", 2, 0, true, 1, 0},
        {"another incarnation is refused", 2, 8, false, 0, 1},
        {"another slot gets the next generation", 3, 0, true, 2, 1},
        {"id 0 is ignored", 0, 0, false, 0, 1},
        {"id 9 is ignored", 9, 0, false, 0, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto result =
            registry.connect(row.id, session(1), 4000, transport(1), row.incarnation);
        ASSERT_EQ(result.has_value(), row.accepted);
        if (result) {
            EXPECT_TRUE(result->active);
            EXPECT_EQ(result->connection_id, row.id);
            EXPECT_EQ(result->generation, row.generation);
        }
        EXPECT_EQ(registry.rejected_count(), row.rejected);
    }
    EXPECT_EQ(registry.active_count(), 2u);
}

TEST(HostClientSessionRegistry, DisconnectOnlyTheGenerationAsked) {
    HostClientSessionRegistry registry;
    const auto first = registry.connect(1, session(1), 1, transport(1), 0);
    ASSERT_TRUE(first);
    EXPECT_FALSE(registry.disconnect(1, first->generation + 1));
    EXPECT_TRUE(registry.set_authenticated_binding(1, "binding", first->generation));
    EXPECT_FALSE(registry.set_authenticated_binding(1, "other", first->generation + 1));
    EXPECT_EQ(registry.client_snapshot(1)->authenticated_binding_id, "binding");
    EXPECT_TRUE(registry.disconnect(1, first->generation));
    EXPECT_FALSE(registry.client_snapshot(1));
    EXPECT_FALSE(registry.disconnect(1, 0));
    const auto second = registry.connect(1, session(2), 1, transport(2), 0);
    EXPECT_EQ(second->generation, first->generation + 1) << "generations never repeat";
    EXPECT_TRUE(second->authenticated_binding_id.empty());
    EXPECT_TRUE(registry.disconnect(1, 0)) << "0 removes whatever is registered";
}

TEST(HostClientSessionRegistry, SnapshotsAreInSlotOrder) {
    HostClientSessionRegistry registry;
    registry.connect(5, session(1), 1, transport(1), 0);
    registry.connect(2, session(2), 1, transport(2), 0);
    const auto all = registry.active_clients_snapshot();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].connection_id, 2u);
    EXPECT_EQ(all[1].connection_id, 5u);
    std::array<HostClientSession, 1> one;
    EXPECT_EQ(registry.active_clients_snapshot(one.data(), one.size()), 1u);
    EXPECT_EQ(one[0].connection_id, 2u);
    registry.clear();
    EXPECT_EQ(registry.active_count(), 0u);
}

TEST(HostClientSessionRegistry, ReceiverQualityCountsDropsSinceTheLastReport) {
    HostClientSessionRegistry registry;
    registry.connect(1, session(1), 1, transport(1), 0);
    registry.note_receiver_quality(1, 3, 10, 2, 0, 5, 16000, 800);
    registry.note_receiver_quality(1, 1, 11, 2, 0, 9, 16000, 800);
    auto s = registry.client_snapshot(1);
    EXPECT_EQ(s->presented_frames, 4u);
    EXPECT_EQ(s->drop_total, 9u);
    EXPECT_EQ(s->drop_increase, 4u);
    registry.note_receiver_quality(1, 1, 12, 2, 0, 2, 16000, 800);
    EXPECT_EQ(registry.client_snapshot(1)->drop_increase, 0u) << "a restarted counter";
    registry.note_receive(1, 100, true);
    registry.note_receive(1, 50, false);
    EXPECT_EQ(registry.client_snapshot(1)->last_receive_us, 100u) << "never goes back";
}

}  // namespace
}  // namespace tolm::host
