#include <gtest/gtest.h>

#include <chrono>

#include "app/settings/device_identity/device_identity.h"
#include "app/settings/temp_state_dir.h"
#include "host/backend/backend_client.h"
#include "host/backend/device_identity_proof.h"

namespace tolm::host {
namespace {

using nlohmann::json;

// A fresh device (state folder and transport identity) and a scripted backend.
class HostRegistration : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto state = ensure_device_identity();
        char path[TOLM_BUD_IDENTITY_PATH_MAX] = {};
        ASSERT_EQ(tolm_bud_identity_default_paths(state.key_folder.string().c_str(), path), 0);
        int created = 0;
        TolmBudIdentity identity{};
        ASSERT_EQ(tolm_bud_identity_load_or_generate(path, &identity, &created), 0);
        char fingerprint[TOLM_BUD_FINGERPRINT_HEX_SIZE] = {};
        tolm_bud_identity_fingerprint_hex(&identity, fingerprint, sizeof fingerprint);
        bud_fingerprint = fingerprint;
        config.backend_url = "https://backend.test/";
        config.auth_token = "sign-in-token";
        config.video_codec = "hevc";
        config.computer_tier = 9;
    }

    std::unique_ptr<BackendClient> client() {
        auto c = std::make_unique<BackendClient>(config, [] { return nullptr; });
        c->backend_post = [this](const std::string& url, const std::string& body,
                                 const std::string& bearer, std::string& reply,
                                 std::string& error) {
            posts.push_back({url, json::parse(body), bearer});
            if (url.ends_with("/computer/identity/challenge"))
                return challenge(posts.back().body, reply);
            reply = register_reply.dump();
            if (register_error.empty()) return true;
            error = register_error;
            return false;
        };
        return c;
    }

    bool challenge(const json& request, std::string& reply) {
        const auto exp = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count() +
                         60000;
        const auto& device = request["deviceIdentity"];
        const std::string text = "pellaro-device-identity-v1\nchallenge-1\n5\n" + canonical_id +
                                 "\n" + device["publicKey"].get<std::string>() + "\n" +
                                 device["platformBinding"].get<std::string>() + "\n1\n" +
                                 std::to_string(exp);
        reply = json{
            {"challengeId", "challenge-1"},
            {"challenge", text},
            {"computerId", canonical_id},
            {"expiresAt",
             exp}}.dump();
        return true;
    }

    BackendRegistration registration() {
        BackendRegistration reg;
        reg.bud_fingerprint = bud_fingerprint;
        reg.fingerprint = "cert-fingerprint";
        return reg;
    }

    struct Post {
        std::string url;
        json body;
        std::string bearer;
    };
    test::TempStateDir dir;
    HostConfig config;
    std::string bud_fingerprint;
    std::string canonical_id = "canonical-host-7";
    json register_reply;
    std::string register_error;
    std::vector<Post> posts;
    std::string error;
};

TEST_F(HostRegistration, FreshHostProvesIdentityAndAdoptsTheConfirmedId) {
    register_reply = {{"id", canonical_id},
                      {"budFingerprint", bud_fingerprint},
                      {"remoteId", 123456789},
                      {"publicIP", "203.0.113.9"},
                      {"publicPort", 41000}};
    auto backend = client();
    auto reg = registration();
    ASSERT_TRUE(backend->register_host(reg, error)) << error;
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[1].url, "https://backend.test/computer/register");
    EXPECT_EQ(posts[1].bearer, "sign-in-token");
    const auto& doc = posts[1].body;
    EXPECT_EQ(doc["id"], canonical_id);
    EXPECT_TRUE(doc["deviceIdentity"].contains("signature"));
    EXPECT_EQ(doc["codec"], "hevc");
    EXPECT_EQ(doc["codecAlias"], "h265");
    EXPECT_EQ(doc["tier"], 4);
    EXPECT_EQ(doc["status"], "STREAMING");
    EXPECT_EQ(doc["publicPort"], 0);
    EXPECT_EQ(doc["udpPunchHole"], false);
    EXPECT_EQ(doc["encoderBackends"], doc["mediaCapabilities"]["encoderBackends"]);
    EXPECT_TRUE(doc.contains("nvencPreset"));  // the automatic plan starts with NVENC
    EXPECT_EQ(doc["relayProtocolVersion"], 1);
    EXPECT_EQ(doc.size(), 62u + 13u + 9u + 1u);  // fixed, NVENC, runtime, proof

    EXPECT_TRUE(reg.registered);
    EXPECT_EQ(reg.host_id, canonical_id);
    EXPECT_EQ(backend->host_id, canonical_id);
    EXPECT_EQ(reg.remote_id, "123456789");
    EXPECT_EQ(reg.public_address, "203.0.113.9");
    EXPECT_EQ(reg.public_port, 41000);
    EXPECT_NE(backend->endpoint_refreshed_at, BackendClient::Clock::time_point{});
    const auto remembered = ensure_device_identity();
    EXPECT_EQ(remembered.device_id, canonical_id);
    EXPECT_EQ(remembered.remote_id, "123456789");
}

TEST_F(HostRegistration, ReplyMustConfirmTheProvenIdentity) {
    register_reply = {{"id", canonical_id}, {"budFingerprint", "another"}};
    auto backend = client();
    auto reg = registration();
    EXPECT_FALSE(backend->register_host(reg, error));
    EXPECT_EQ(error, "Server returned a different device identity after registration");
    EXPECT_FALSE(reg.registered);

    register_reply = json::object();
    register_error = "HTTP 503: busy";
    EXPECT_FALSE(backend->register_host(reg, error));
    EXPECT_EQ(error, "HTTP 503: busy");
}

TEST_F(HostRegistration, ProvisionedIdMustBeKept) {
    config.host_id = "provisioned-1";
    config.require_provisioned_host_id = true;
    register_reply = {{"id", "other-id-22"}};
    auto backend = client();
    auto reg = registration();
    EXPECT_FALSE(backend->register_host(reg, error));
    EXPECT_EQ(error, "Server did not confirm the provisioned host ID");
    ASSERT_EQ(posts.size(), 1u);  // not this device's id: no proof
}

TEST_F(HostRegistration, AttendedHostUsesItsOwnPathsWithoutProof) {
    config.auth_token = "rizurovu-r1:" + std::string(64, '1');
    config.host_id = "attended-host-01";
    register_reply = {{"id", "attended-host-01"}, {"remoteId", "987654321"}};
    auto backend = client();
    auto reg = registration();
    ASSERT_TRUE(backend->register_host(reg, error)) << error;
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].url, "https://backend.test/computer/attended/register");
    EXPECT_FALSE(posts[0].body.contains("deviceIdentity"));
    EXPECT_FALSE(posts[0].body["productCapabilities"].contains("remoteTerminalStatus"));
    EXPECT_EQ(reg.remote_id, "987654321");
}

TEST_F(HostRegistration, NoBackendSendsNothing) {
    config.backend_url.clear();
    auto backend = client();
    auto reg = registration();
    EXPECT_TRUE(backend->register_host(reg, error));
    EXPECT_TRUE(reg.registered);
    EXPECT_TRUE(posts.empty());
}

}  // namespace
}  // namespace tolm::host
