#include "host/service/host_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "host/backend/fake_signaling_channel.h"
#include "host/backend/host_backend_e2e_fixture.h"
#include "host/service/host_service_rig.h"

namespace tolm::host::testing {
namespace {

using nlohmann::json;

// The backend registers the host over HTTP; the push channel is scripted.
class HostServiceTest : public HostBackendEndToEnd {
  protected:
    void SetUp() override {
        HostBackendEndToEnd::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // Heartbeats over the scripted channel are acknowledged at once.
        script->auto_reply = R"([{"ok":true}])";
        service = std::make_unique<HostService>(
            rig_config(backend->base_url(), backend->create_login("owner")),
            rig_seams([s = script] { return std::make_unique<FakeSignalingChannel>(s); }));
        ASSERT_TRUE(service->start()) << service->status_copy().last_error;
        ASSERT_TRUE(service->start());  // a running host starts once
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
    void TearDown() override {
        service.reset();
        HostBackendEndToEnd::TearDown();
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

    std::shared_ptr<ChannelScript> script = std::make_shared<ChannelScript>();
    std::unique_ptr<HostService> service;
    std::mutex mutex;
    std::vector<std::string> on_transport;
    std::vector<std::pair<std::string, std::uint32_t>> revoked_on_transport;
};

TEST_F(HostServiceTest, PushedBindingReachesTheTransportUntilTheSessionEnds) {
    const std::string id = push_binding();
    ASSERT_TRUE(eventually([&] { return admitted(id); }));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return on_transport.size() == 1u;
    }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(on_transport[0], raw_of(id));
    }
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

TEST_F(HostServiceTest, PushEventsWakeTheHeartbeatWorker) {
    // A channel that comes up, and a push event, each ask for a heartbeat.
    const auto before = service->heartbeat_wake_sequence();
    script->state(integration::WsSignalingState::Connected);
    ASSERT_TRUE(eventually([&] { return service->heartbeat_wake_sequence() > before; }));
    std::size_t heartbeats_before = 0;
    {
        std::lock_guard lock(script->mutex);
        heartbeats_before = script->commands.size();
    }
    script->push("session:approval-request", R"({"requestId":"req-1","remoteId":"123456789"})");
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(script->mutex);
        return script->commands.size() > heartbeats_before;
    }));
    service->stop();
    EXPECT_FALSE(service->running());
    EXPECT_EQ(service->backend_client(), nullptr);
}

}  // namespace
}  // namespace tolm::host::testing
