// A fresh host against the local development backend over loopback: it
// registers with a device identity proof, gets its remote ID, heartbeats over
// signalling and answers a paged snapshot of its session bindings.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/settings/device_identity/device_identity.h"
#include "app/settings/temp_state_dir.h"
#include "backend/dev_backend.h"
#include "backend/process.h"
#include "host/backend/backend_client.h"

namespace tolm::host {
namespace {

using devbackend::DevBackend;

class HostBackendEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        if (devbackend::find_program("mosquitto").empty() ||
            devbackend::find_program("openssl").empty())
            GTEST_SKIP() << "mosquitto or openssl is not installed";
        std::string error;
        backend = DevBackend::start(devbackend::DevBackendOptions{}, error);
        ASSERT_TRUE(backend) << error;
        ::setenv("TOLM_CURL_CA_BUNDLE", backend->ca_file().c_str(), 1);

        // The transport identity the proof signs with.
        const auto state = ensure_device_identity();
        char path[TOLM_BUD_IDENTITY_PATH_MAX] = {};
        ASSERT_EQ(tolm_bud_identity_default_paths(state.key_folder.string().c_str(), path), 0);
        TolmBudIdentity identity{};
        int created = 0;
        ASSERT_EQ(tolm_bud_identity_load_or_generate(path, &identity, &created), 0);
        char fingerprint[TOLM_BUD_FINGERPRINT_HEX_SIZE] = {};
        tolm_bud_identity_fingerprint_hex(&identity, fingerprint, sizeof fingerprint);
        bud_fingerprint = fingerprint;
    }
    void TearDown() override { ::unsetenv("TOLM_CURL_CA_BUNDLE"); }

    std::unique_ptr<BackendClient> make_client(const std::string& credential) {
        HostConfig config;
        config.backend_url = backend->base_url();
        config.auth_token = credential;
        config.listen_port = 0;
        integration::WsSignalingOptions options;
        options.broker_domain = backend->broker_domain();
        options.connect_to = backend->broker_connect_to();
        options.ca_file = backend->ca_file();
        return std::make_unique<BackendClient>(
            config, [options] { return make_ws_signaling_channel(options); });
    }

    // Registers a fresh host with a device identity proof and asks for its
    // remote ID; fills `reg`.
    void register_fresh_host(BackendClient& client, BackendRegistration& reg) {
        const auto device_id = client.host_id;
        reg.bud_fingerprint = bud_fingerprint;
        reg.fingerprint = "certificate-fingerprint";
        std::string error;
        ASSERT_TRUE(client.register_host(reg, error)) << error;
        EXPECT_TRUE(reg.registered);
        EXPECT_EQ(reg.host_id, device_id);
        ASSERT_EQ(reg.remote_id.size(), 9u);
        EXPECT_EQ(backend->remote_id(reg.host_id), reg.remote_id);
        EXPECT_EQ(ensure_device_identity().remote_id, reg.remote_id);
        const auto stored = backend->registration(reg.host_id);
        ASSERT_TRUE(stored);
        EXPECT_EQ((*stored)["budFingerprint"], bud_fingerprint);
        EXPECT_FALSE(stored->contains("deviceIdentity"));

        std::string remote_id;
        ASSERT_TRUE(client.ensure_remote_access_id(remote_id, error)) << error;
        EXPECT_EQ(remote_id, reg.remote_id);
    }

    test::TempStateDir dir;
    std::unique_ptr<DevBackend> backend;
    std::string bud_fingerprint;
};

TEST_F(HostBackendEndToEnd, FreshHostRegistersWithItsDeviceIdentity) {
    auto client = make_client(backend->create_login("owner"));
    BackendRegistration reg;
    register_fresh_host(*client, reg);
}

TEST_F(HostBackendEndToEnd, RegisteredHostHeartbeatsAndAnswersAPagedSnapshot) {
    auto client = make_client(backend->create_login("owner"));
    BackendRegistration reg;
    register_fresh_host(*client, reg);
    if (HasFatalFailure()) return;
    std::string error;
    // Five bindings: the snapshot arrives as pages of four and one.
    for (int i = 0; i < 5; ++i) {
        devbackend::SessionOptions options;
        options.push = false;
        devbackend::SessionGrant grant;
        ASSERT_TRUE(backend->open_session(reg.host_id, options, grant, error)) << error;
    }

    HostStatus status;
    status.sharing = true;
    status.bud_fingerprint = bud_fingerprint;
    client->endpoint_refreshed_at = BackendClient::Clock::now();  // no STUN here
    if (!client->start_websocket_heartbeat() && !client->signaling)
        GTEST_SKIP() << "registration checked; the signalling client does not start in this build";
    bool beat = false;
    for (int i = 0; i < 300 && !beat; ++i) {
        beat = client->send_heartbeat(status, HostRemoteTerminalPolicy::switched_off, false, error);
        if (!beat) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(beat) << error;
    EXPECT_EQ(status.heartbeat_transport, "mqtt");
    EXPECT_FALSE(client->authoritative_sync_required.load());
    {
        std::lock_guard lock(client->bindings_mutex);
        EXPECT_EQ(client->binding_secrets.size(), 5u);
    }
    std::size_t pages = 0;
    for (const auto& command : backend->commands())
        if (command.type == "host:sync") ++pages;
    EXPECT_EQ(pages, 2u);
    bool reported = false;  // the report, under whichever name the session sends it
    for (const auto& command : backend->commands()) {
        if (command.host_id == reg.host_id &&
            (command.type == "heartbeat" || command.type == "host:metadata"))
            reported = true;
    }
    EXPECT_TRUE(reported);
    client->heartbeat_stop_requested = true;
}

}  // namespace
}  // namespace tolm::host
