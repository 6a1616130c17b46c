#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/backend/backend_client.h"
#include "host/backend/fake_signaling_channel.h"

namespace tolm::host::testing {

// A backend client on a scripted push channel with a recording transport.
class BackendClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        config.backend_url = "https://backend.test";
        config.host_id = "host-test-0001";
        config.auth_token = "login-credential";
        client = make_client();
        client->set_bud_session_binding_callbacks(
            [this](const BindingBytes& id, const BindingBytes&, const SessionPermissions&,
                   const SessionControllerIdentity& identity, BackendClient::Clock::time_point) {
                authorized_ids.push_back(raw(id));
                last_identity = identity;
            },
            [this](const BindingBytes& id, bool lapsed) {
                revoked.push_back({raw(id), lapsed});
            });
        client->transport_calls.authorize = [this](TolmBudTransport*, const std::uint8_t* id,
                                                   const std::uint8_t*) {
            if (transport_result != 0) return transport_result;
            on_transport[std::string(reinterpret_cast<const char*>(id), 32)] = true;
            return 0;
        };
        client->transport_calls.revoke = [this](TolmBudTransport*, const std::uint8_t* id,
                                                std::uint32_t reason) {
            const std::string key(reinterpret_cast<const char*>(id), 32);
            transport_revocations.push_back({key, reason});
            return on_transport.erase(key) > 0 ? 0 : -6;
        };
        client->set_transport(reinterpret_cast<TolmBudTransport*>(&transport_marker));
        ASSERT_TRUE(client->ws_heartbeat_ready());
    }

    std::unique_ptr<BackendClient> make_client() {
        return std::make_unique<BackendClient>(config, [s = script] {
            ++s->created;
            return std::make_unique<FakeSignalingChannel>(s);
        });
    }

    static std::string raw(const BindingBytes& id) {
        return std::string(reinterpret_cast<const char*>(id.data()), id.size());
    }

    // Pushes an authoritative snapshot of the current epoch and drains it.
    void apply_snapshot(const nlohmann::json& bindings) {
        nlohmann::json snapshot = {{"_mqttSnapshot", true}};
        if (!bindings.is_null()) snapshot["budSessionBindings"] = bindings;
        client->stash_ws_response(snapshot.dump(), false);
        client->drain_ws_inbound(status);
    }

    // Authorizes one binding directly; returns its id text.
    std::string authorize(const std::string& session_token = "session-token",
                          bool disconnect_on_loss = true) {
        const std::string id = random_binding_text();
        EXPECT_TRUE(client->authorize_bud_session_binding(
            id, random_binding_text(), full_permissions(), {}, session_token,
            BackendClient::Clock::now() + std::chrono::hours(1), disconnect_on_loss));
        return id;
    }

    bool authorized(const std::string& id) {
        std::lock_guard lock(client->bindings_mutex);
        return client->binding_secrets.contains(id);
    }

    HostConfig config;
    std::shared_ptr<ChannelScript> script = std::make_shared<ChannelScript>();
    std::unique_ptr<BackendClient> client;
    HostStatus status;
    int transport_marker = 0;
    int transport_result = 0;
    std::map<std::string, bool> on_transport;  // raw ids stored on the transport
    std::vector<std::pair<std::string, std::uint32_t>> transport_revocations;
    std::vector<std::string> authorized_ids;
    SessionControllerIdentity last_identity;
    std::vector<std::pair<std::string, bool>> revoked;
};

}  // namespace tolm::host::testing
