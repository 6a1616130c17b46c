// A fresh device against the local development backend over loopback: the
// backend runs for the test, the device has a transport identity to prove.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "app/settings/device_identity/device_identity.h"
#include "app/settings/temp_state_dir.h"
#include "backend/dev_backend.h"
#include "backend/process.h"
#include "host/backend/backend_client.h"

namespace tolm::host {

class HostBackendEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        if (devbackend::find_program("mosquitto").empty() ||
            devbackend::find_program("openssl").empty())
            GTEST_SKIP() << "mosquitto or openssl is not installed";
        std::string error;
        backend = devbackend::DevBackend::start(devbackend::DevBackendOptions{}, error);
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
        return std::make_unique<BackendClient>(config, signaling_factory());
    }

    // The push channel to the local backend's broker.
    SignalingChannelFactory signaling_factory() const {
        integration::WsSignalingOptions options;
        options.broker_domain = backend->broker_domain();
        options.connect_to = backend->broker_connect_to();
        options.ca_file = backend->ca_file();
        return [options] { return make_ws_signaling_channel(options); };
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
    std::unique_ptr<devbackend::DevBackend> backend;
    std::string bud_fingerprint;
};

}  // namespace tolm::host
