#include "host/service/host_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "host/backend/fake_signaling_channel.h"

namespace tolm::host::testing {
namespace {

using nlohmann::json;

// Waits for the worker to reach a condition; bounded so a fault fails the
// test instead of hanging it.
template <typename Condition>
bool eventually(Condition condition) {
    for (int i = 0; i < 2000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

class HostServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        config.backend_url = "https://backend.test";
        config.host_id = "host-test-0001";
        service = std::make_unique<HostService>(
            config, [s = script] { return std::make_unique<FakeSignalingChannel>(s); });
        // These cases script the push channel only; the backend is not there.
        service->set_registration_enabled(false);
        ASSERT_TRUE(service->start());
        ASSERT_FALSE(service->start());
        BackendClient& client = *service->backend_client();
        client.transport_calls.authorize = [this](TolmBudTransport*, const std::uint8_t* id,
                                                  const std::uint8_t*) {
            std::lock_guard lock(mutex);
            on_transport.emplace_back(reinterpret_cast<const char*>(id), 32);
            return 0;
        };
        client.transport_calls.revoke = [this](TolmBudTransport*, const std::uint8_t* id,
                                               std::uint32_t reason) {
            std::lock_guard lock(mutex);
            revoked_on_transport.push_back(
                {std::string(reinterpret_cast<const char*>(id), 32), reason});
            return 0;
        };
        // The backend's first word after subscribing: an empty authoritative list.
        script->state(integration::WsSignalingState::Connected);
        client.stash_ws_response(R"({"_mqttSnapshot":true,"budSessionBindings":[]})", false);
        ASSERT_TRUE(eventually([&] { return client.synced_epoch != 0; }));
    }

    std::string push_binding() {
        const std::string id = random_binding_text();
        script->push("session:incoming",
                     json{{"budSessionBinding", binding_object(id, random_binding_text())},
                          {"sessionToken", "tok-" + id.substr(0, 6)}}
                         .dump());
        return id;
    }

    bool admitted(const std::string& id) {
        const auto ids = service->admitted_bindings();
        return std::find(ids.begin(), ids.end(), raw_of(id)) != ids.end();
    }

    HostConfig config;
    std::shared_ptr<ChannelScript> script = std::make_shared<ChannelScript>();
    std::unique_ptr<HostService> service;
    std::mutex mutex;
    std::vector<std::string> on_transport;
    std::vector<std::pair<std::string, std::uint32_t>> revoked_on_transport;
    int transport_marker = 0;
};

TEST_F(HostServiceTest, PushedBindingReachesALaterTransport) {
    const std::string id = push_binding();
    ASSERT_TRUE(eventually([&] { return admitted(id); }));
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(on_transport.empty());  // no transport yet
    }
    service->set_transport(reinterpret_cast<TolmBudTransport*>(&transport_marker));
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(on_transport.size(), 1u);
        EXPECT_EQ(on_transport[0], raw_of(id));
    }
    // Bindings pushed now go straight to the transport.
    const std::string second = push_binding();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return on_transport.size() == 2u;
    }));

    script->push("session:end", json{{"budSessionBindingId", id}}.dump());
    ASSERT_TRUE(eventually([&] { return !admitted(id); }));
    EXPECT_TRUE(admitted(second));
}

TEST_F(HostServiceTest, DisconnectAllRevokesOnTransportAtOnce) {
    service->set_transport(reinterpret_cast<TolmBudTransport*>(&transport_marker));
    const std::string a = push_binding();
    const std::string b = push_binding();
    ASSERT_TRUE(eventually([&] { return admitted(a) && admitted(b); }));
    const auto raw_ids = service->disconnect_all_local_sessions();
    EXPECT_EQ(raw_ids.size(), 2u);
    {
        std::lock_guard lock(mutex);
        ASSERT_GE(revoked_on_transport.size(), 2u);
        for (const auto& [id, reason] : revoked_on_transport) EXPECT_EQ(reason, 0u);
    }
    ASSERT_TRUE(eventually([&] { return service->admitted_bindings().empty(); }));
}

TEST_F(HostServiceTest, DisconnectOneClientQueuesItsSessionEnd) {
    script->auto_reply = R"([{"ok":true}])";
    const std::string id = push_binding();
    ASSERT_TRUE(eventually([&] { return admitted(id); }));
    EXPECT_TRUE(service->disconnect_client(raw_of(id), 0));
    EXPECT_FALSE(admitted(id));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(script->mutex);
        return std::any_of(script->commands.begin(), script->commands.end(),
                           [](const auto& c) { return c.event == "session:end"; });
    }));
}

TEST_F(HostServiceTest, ApprovalNeedsThePendingRequest) {
    std::string error;
    EXPECT_FALSE(service->decide_session_approval(true, error, ""));
    EXPECT_EQ(error, "no connection request is waiting for approval");

    script->push("session:approval-request", R"({"requestId":"req-9","remoteId":"123456789"})");
    ASSERT_TRUE(eventually(
        [&] { return service->status_copy().pending_connection_approval_id == "req-9"; }));
    EXPECT_FALSE(service->decide_session_approval(true, error, "987654321"));
    EXPECT_EQ(error, "the connection request is no longer pending");

    script->auto_reply = R"([{"ok":true}])";
    ASSERT_TRUE(service->decide_session_approval(true, error, "123456789")) << error;
    EXPECT_TRUE(service->status_copy().pending_connection_approval_id.empty());
}

TEST_F(HostServiceTest, ConnectedChannelForcesAHeartbeatPass) {
    std::atomic<int> passes{0};
    service->set_heartbeat_step([&](BackendClient& client, HostStatus&, std::string&) {
        if (client.route_refresh_requests.load() & 1u) ++passes;
        client.route_refresh_requests = 0;
        return true;
    });
    script->state(integration::WsSignalingState::Connected);
    ASSERT_TRUE(eventually([&] { return passes.load() >= 1; }));
    service->stop();
    EXPECT_FALSE(service->running());
    EXPECT_EQ(service->backend_client(), nullptr);
}

}  // namespace
}  // namespace tolm::host::testing
