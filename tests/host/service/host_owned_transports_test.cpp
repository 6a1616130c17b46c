#include "host/service/host_owned_transports.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/security/bud_identity.h"

namespace tolm::host {
namespace {

// A real server transport on loopback with a session facade over it.
HostOwnedClientTransport make_entry(std::uint32_t id, const TolmBudIdentity& identity,
                                    int* contexts_freed) {
    HostOwnedClientTransport entry;
    entry.connection_id = id;
    entry.port = static_cast<std::uint16_t>(48000 + id);
    entry.relay = true;
    entry.binding_id = std::string(32, static_cast<char>(id));
    // A stand-in context: only its freeing is observed.
    static int context_token = 0;
    static int* freed = nullptr;
    freed = contexts_freed;
    entry.context =
        HostTransportContextHandle(reinterpret_cast<HostTransportContext*>(&context_token),
                                   [](HostTransportContext*) { ++*freed; });
    TolmBudTransportConfig config{};
    config.server_mode = 1;
    config.identity = reinterpret_cast<const std::uint8_t*>(&identity);
    config.bind_address = "127.0.0.1";
    TolmBudTransport* transport = nullptr;
    EXPECT_EQ(tolm_bud_transport_create(&config, &transport), 0);
    entry.transport.reset(transport);
    TolmQuicSessionConfig session_config{};
    session_config.role = TOLM_QUIC_ROLE_SERVER;
    session_config.ops = tolm_bud_transport_callbacks(transport);
    TolmQuicSession* session = nullptr;
    EXPECT_EQ(tolm_quic_session_create(&session_config, &session), 0);
    entry.session.reset(session);
    return entry;
}

class HostOwnedTransports : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(tolm_bud_identity_generate(&identity), 0); }

    HostOwnedTransportHooks hooks() {
        HostOwnedTransportHooks h;
        h.detach_client = [this](std::uint32_t id, std::uint64_t generation, TolmQuicSession*,
                                 TolmBudTransport*) {
            actions.push_back("detach " + std::to_string(id) + "/" + std::to_string(generation));
        };
        h.reset_client_clipboard_receivers = [this](std::uint32_t id) {
            actions.push_back("clipboard " + std::to_string(id));
        };
        h.update_status = [this](const std::function<void(HostStatus&)>& edit) { edit(status); };
        return h;
    }

    TolmBudIdentity identity{};
    HostClientSessionRegistry registry;
    HostStatus status;
    std::vector<std::string> actions;
    int contexts_freed = 0;
};

TEST_F(HostOwnedTransports, TeardownOfAnEmptyListStillClearsTheFlagAndAdvances) {
    HostOwnedClientTransports owned(registry, hooks());
    status.reserved_client_port_listeners_ready = true;
    owned.stop_reserved_client_port_listeners();
    EXPECT_FALSE(status.reserved_client_port_listeners_ready);
    EXPECT_EQ(owned.generation(), 1u);
}

TEST_F(HostOwnedTransports, TeardownReleasesOnlyClientsOnThoseTransports) {
    HostOwnedClientTransports owned(registry, hooks());
    HostOwnedClientTransport relay = make_entry(2, identity, &contexts_freed);
    TolmQuicSession* relay_session = relay.session.get();
    ASSERT_TRUE(owned.publish_if_current(std::move(relay), 0));
    ASSERT_TRUE(owned.publish_if_current(make_entry(3, identity, &contexts_freed), 0));
    ASSERT_TRUE(owned.publish_if_current(make_entry(4, identity, &contexts_freed), 0));

    // Slot 2's client is on its relay; slot 3 holds a direct connection; slot
    // 4's client has gone already.
    const auto on_relay = registry.connect(2, relay_session, 48002, nullptr, 0);
    TolmQuicSession* direct = reinterpret_cast<TolmQuicSession*>(&contexts_freed);
    ASSERT_TRUE(registry.connect(3, direct, 48000, nullptr, 0));
    status.input_clients[1].connected = true;

    const auto found = owned.find_newest(2);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->session, relay_session);
    EXPECT_EQ(found->port, 48002);

    owned.stop_reserved_client_port_listeners();
    EXPECT_EQ(owned.size(), 0u);
    EXPECT_FALSE(owned.find_newest(2));
    EXPECT_EQ(actions, (std::vector<std::string>{"detach 2/" + std::to_string(on_relay->generation),
                                                 "clipboard 2"}));
    EXPECT_FALSE(registry.client_snapshot(2));
    EXPECT_TRUE(registry.client_snapshot(3)) << "a direct connection is left alone";
    EXPECT_EQ(status.connected_clients, 1u);
    EXPECT_FALSE(status.input_clients[1].connected);
    EXPECT_EQ(contexts_freed, 3) << "every context goes after its transport";
}

TEST_F(HostOwnedTransports, PublicationAfterATeardownIsRefused) {
    HostOwnedClientTransports owned(registry, hooks());
    const std::uint64_t stamp = owned.generation();
    owned.stop_reserved_client_port_listeners();
    HostOwnedClientTransport late = make_entry(1, identity, &contexts_freed);
    EXPECT_FALSE(owned.publish_if_current(std::move(late), stamp));
    EXPECT_TRUE(late.transport) << "the entry stays with the caller";
    EXPECT_EQ(owned.size(), 0u);
    EXPECT_TRUE(owned.publish_if_current(std::move(late), owned.generation()));
    const auto taken = owned.take(1, owned.find_newest(1)->transport);
    ASSERT_TRUE(taken);
    EXPECT_EQ(owned.size(), 0u);
}

}  // namespace
}  // namespace tolm::host
