#include "host/backend/device_identity_proof.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <memory>

#include "app/settings/device_identity/device_identity.h"
#include "app/settings/temp_state_dir.h"

namespace tolm::integration {
namespace {

using nlohmann::json;

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string challenge_text(const std::string& id, const std::string& number,
                           const std::string& computer, const std::string& key,
                           const std::string& binding, std::int64_t expires) {
    return "pellaro-device-identity-v1\n" + id + "\n" + number + "\n" + computer + "\n" + key +
           "\n" + binding + "\n1\n" + std::to_string(expires);
}

TEST(DeviceChallenge, ShapeOfTheEightLines) {
    const std::int64_t now = 1'800'000'000'000;
    const std::int64_t exp = now + 60000;
    const auto check = [&](const std::string& text, std::int64_t expires = 0) {
        return validate_device_registration_challenge(text, "challenge-1", "host-0001", "ab",
                                                      "bind", expires ? expires : exp, now);
    };
    const auto good = challenge_text("challenge-1", "7", "host-0001", "ab", "bind", exp);
    EXPECT_EQ(check(good), ChallengeCheck::valid);
    EXPECT_EQ(
        check(challenge_text("challenge-1", "1234567890123456789", "host-0001", "ab", "bind", exp)),
        ChallengeCheck::valid);
    const std::string invalid[] = {
        good + "\n",
        good.substr(0, good.rfind('\n')),
        challenge_text("challenge-1", "0", "host-0001", "ab", "bind", exp),
        challenge_text("challenge-1", "07", "host-0001", "ab", "bind", exp),
        challenge_text("challenge-1", "12345678901234567890", "host-0001", "ab", "bind", exp),
        challenge_text("challenge-2", "7", "host-0001", "ab", "bind", exp),
        challenge_text("challenge-1", "7", "host-0002", "ab", "bind", exp),
        challenge_text("challenge-1", "7", "host-0001", "ab", "bind", exp + 1),
        std::string(good).replace(0, 6, "tolmxx"),
        "",
        std::string(5000, 'a'),
    };
    for (const auto& text : invalid) EXPECT_EQ(check(text), ChallengeCheck::invalid) << text;
}

TEST(DeviceChallenge, ClockWindowEdges) {
    const std::int64_t now = 1'800'000'000'000;
    const struct {
        std::int64_t expires;
        ChallengeCheck result;
    } cases[] = {
        {now + 180000, ChallengeCheck::valid},
        {now + 180001, ChallengeCheck::clock_out_of_range},
        {now - 30000, ChallengeCheck::valid},
        {now - 30001, ChallengeCheck::clock_out_of_range},
    };
    for (const auto& c : cases) {
        const auto text = challenge_text("challenge-1", "7", "host-0001", "ab", "bind", c.expires);
        EXPECT_EQ(validate_device_registration_challenge(text, "challenge-1", "host-0001", "ab",
                                                         "bind", c.expires, now),
                  c.result);
    }
}

TEST(DeviceChallenge, BaseUrlTrimsTrailingSlashes) {
    EXPECT_EQ(device_registration_base_url("https://b.test///"), "https://b.test");
    EXPECT_EQ(device_registration_base_url("https://b.test"), "https://b.test");
    EXPECT_EQ(device_registration_base_url("/"), "/");
    EXPECT_EQ(device_registration_base_url("//"), "/");
}

bool verify(const std::string& public_hex, const std::string& message, const std::string& sig_hex) {
    const auto bytes = [](const std::string& hex) {
        std::vector<unsigned char> out;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        return out;
    };
    const auto key_bytes = bytes(public_hex);
    const auto sig = bytes(sig_hex);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key_bytes.data(), key_bytes.size()),
        &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    return key && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), sig.data(), sig.size(),
                            reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

// A device with a fresh state folder and a transport identity in its key folder.
class DeviceProof : public ::testing::Test {
  protected:
    void SetUp() override {
        state = ensure_device_identity();
        char path[TOLM_BUD_IDENTITY_PATH_MAX] = {};
        ASSERT_EQ(tolm_bud_identity_default_paths(state.key_folder.string().c_str(), path), 0);
        int created = 0;
        ASSERT_EQ(tolm_bud_identity_load_or_generate(path, &identity, &created), 0);
        public_hex = device_identity_hex(identity.public_key, sizeof identity.public_key);
    }

    // A backend that answers the challenge request as told and records it.
    BackendPost backend(std::function<json(const json&)> answer) {
        return [this, answer](const std::string& url, const std::string& body,
                              const std::string& bearer, std::string& reply, std::string& error) {
            urls.push_back(url);
            requests.push_back(json::parse(body));
            EXPECT_EQ(bearer, "sign-in-token");
            const auto out = answer(requests.back());
            if (out.contains("__error")) {
                error = out["__error"];
                reply = out.value("__body", "");
                return false;
            }
            reply = out.dump();
            return true;
        };
    }

    json honest_answer(const json& request, const std::string& computer) {
        const auto exp = now_ms() + 60000;
        const auto& device = request["deviceIdentity"];
        last_challenge = challenge_text("challenge-abc", "42", computer, device["publicKey"],
                                        device["platformBinding"], exp);
        return {{"challengeId", "challenge-abc"},
                {"challenge", last_challenge},
                {"computerId", computer},
                {"expiresAt", exp}};
    }

    bool prove(const BackendPost& post, const std::string& remote_access_id = "") {
        return append_device_identity_proof("https://backend.test//", "sign-in-token",
                                            state.device_id, false, remote_access_id, document,
                                            proven, proved, error, post);
    }

    test::TempStateDir dir;
    DeviceIdentityState state;
    TolmBudIdentity identity{};
    std::string public_hex;
    std::vector<std::string> urls;
    std::vector<json> requests;
    std::string last_challenge;
    json document{{"id", "x"}};
    std::string proven, error;
    bool proved = false;
};

TEST_F(DeviceProof, SignsTheChallengeWithTheTransportKey) {
    ASSERT_TRUE(prove(backend([&](const json& r) { return honest_answer(r, "canonical-7"); })))
        << error;
    EXPECT_EQ(urls, std::vector<std::string>{"https://backend.test/computer/identity/challenge"});
    EXPECT_EQ(requests[0]["computerId"], state.device_id);
    EXPECT_EQ(requests[0]["transferOwnership"], true);
    EXPECT_FALSE(requests[0].contains("previousRemoteId"));
    EXPECT_TRUE(proved);
    EXPECT_EQ(proven, "canonical-7");
    EXPECT_EQ(document["id"], "canonical-7");
    const auto& proof = document["deviceIdentity"];
    EXPECT_EQ(proof["publicKey"], public_hex);
    EXPECT_EQ(proof["challengeId"], "challenge-abc");
    EXPECT_TRUE(verify(public_hex, last_challenge, proof["signature"]));
}

TEST_F(DeviceProof, ReplyWithoutComputerIdUsesTheRequestedOne) {
    ASSERT_TRUE(prove(backend([&](const json& r) {
        auto answer = honest_answer(r, state.device_id);
        answer.erase("computerId");
        return answer;
    }))) << error;
    EXPECT_EQ(proven, state.device_id);
}

TEST_F(DeviceProof, RefusedChallenges) {
    const struct {
        const char* name;
        std::function<void(json&)> spoil;
        const char* error;
    } cases[] = {
        {"id 7 chars", [](json& a) { a["challengeId"] = "1234567"; },
         "Invalid device identity challenge"},
        {"id 129", [](json& a) { a["challengeId"] = std::string(129, 'c'); },
         "Invalid device identity challenge"},
        {"attended id", [](json& a) { a["computerId"] = "attended-12345678"; },
         "Invalid device identity challenge"},
        {"expires text",
         [](json& a) { a["expiresAt"] = std::to_string(a["expiresAt"].get<std::int64_t>()); },
         "Invalid device identity challenge"},
        {"expires fraction", [](json& a) { a["expiresAt"] = 1.5; },
         "Invalid device identity challenge"},
        {"expires negative", [](json& a) { a["expiresAt"] = -5; },
         "Invalid device identity challenge"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        document = json::object();
        EXPECT_FALSE(prove(backend([&](const json& r) {
            auto answer = honest_answer(r, "canonical-7");
            c.spoil(answer);
            return answer;
        })));
        EXPECT_EQ(error, c.error);
        EXPECT_FALSE(proved);
        EXPECT_FALSE(document.contains("deviceIdentity"));
    }
}

TEST_F(DeviceProof, ChallengeOutsideTheClockWindow) {
    EXPECT_FALSE(prove(backend([&](const json& r) {
        const auto exp = now_ms() + 3'600'000;
        const auto& device = r["deviceIdentity"];
        return json{
            {"challengeId", "challenge-abc"},
            {"challenge", challenge_text("challenge-abc", "42", "canonical-7", device["publicKey"],
                                         device["platformBinding"], exp)},
            {"computerId", "canonical-7"},
            {"expiresAt", exp}};
    })));
    EXPECT_EQ(error, "DEVICE_CLOCK_OUT_OF_SYNC");
}

TEST_F(DeviceProof, BackendFailures) {
    EXPECT_TRUE(prove(backend([](const json&) { return json{{"__error", "HTTP 404"}}; })));
    EXPECT_TRUE(error.empty());
    EXPECT_FALSE(proved);
    EXPECT_TRUE(prove(backend([](const json&) { return json{{"__error", "HTTP 405: no"}}; })));
    EXPECT_FALSE(prove(backend([](const json&) { return json{{"__error", "HTTP 500: boom"}}; })));
    EXPECT_EQ(error, "HTTP 500: boom");

    // A reported clone forks the identity; every later proof asks for a sign-in.
    EXPECT_FALSE(prove(backend([](const json&) {
        return json{{"__error", "HTTP 409: conflict"},
                    {"__body", R"({"code":"DEVICE_CLONE_DETECTED"})"}};
    })));
    EXPECT_EQ(error.rfind("DEVICE_CLONE_DETECTED: ", 0), 0u);
    const auto forked = ensure_device_identity();
    EXPECT_TRUE(forked.sign_in_pending);
    EXPECT_NE(forked.device_id, state.device_id);
    const auto calls = urls.size();
    EXPECT_FALSE(append_device_identity_proof("https://b.test", "sign-in-token", forked.device_id,
                                              false, "", document, proven, proved, error,
                                              backend([](const json&) { return json{}; })));
    EXPECT_EQ(urls.size(), calls);  // refused before any request
}

TEST_F(DeviceProof, NoProofWithoutSignedInCredentialOrForAnotherId) {
    const auto never = [](const std::string&, const std::string&, const std::string&, std::string&,
                          std::string&) -> bool {
        ADD_FAILURE() << "no request expected";
        return false;
    };
    for (const std::string& credential : {std::string(), "rizurovu-r1:" + std::string(64, 'f')}) {
        EXPECT_TRUE(append_device_identity_proof("https://b.test", credential, state.device_id,
                                                 false, "", document, proven, proved, error,
                                                 never));
        EXPECT_FALSE(proved);
    }
    EXPECT_TRUE(append_device_identity_proof("https://b.test", "sign-in-token", "another-host-1",
                                             false, "", document, proven, proved, error, never));
    EXPECT_EQ(proven, "another-host-1");
    EXPECT_FALSE(proved);
}

TEST_F(DeviceProof, PreviousRemoteIdChoice) {
    remember_device_remote_id("987654321");
    const auto answer = [&](const json& r) { return honest_answer(r, "canonical-7"); };
    ASSERT_TRUE(prove(backend(answer), "12345678"));  // eight: not sent
    EXPECT_EQ(requests.back()["previousRemoteId"], "987654321");
    ASSERT_TRUE(prove(backend(answer), "123456789"));
    EXPECT_EQ(requests.back()["previousRemoteId"], "123456789");
}

TEST(RemoteAccessId, RequestAndReplyChecks) {
    host::HostConfig config;
    std::string remote, error;
    EXPECT_FALSE(host::request_remote_access_id(config, "host-1", remote, error, nullptr));
    EXPECT_EQ(error, "backend URL is unavailable");

    config.backend_url = "https://b.test/";
    config.auth_token = "sign-in-token";
    std::string seen_url, seen_bearer, seen_body;
    std::string answer = R"({"remoteId":"12345678"})";
    const BackendPost post = [&](const std::string& url, const std::string& body,
                                 const std::string& bearer, std::string& reply, std::string&) {
        seen_url = url, seen_body = body, seen_bearer = bearer, reply = answer;
        return true;
    };
    EXPECT_FALSE(host::request_remote_access_id(config, "host-1", remote, error, post));
    EXPECT_EQ(error, "server did not return a Pellaro ID");
    EXPECT_EQ(remote, "12345678");
    EXPECT_EQ(seen_url, "https://b.test/computer/remote-id");
    EXPECT_EQ(seen_body, R"({"computerId":"host-1"})");
    EXPECT_EQ(seen_bearer, "");

    answer = R"({"remote_id":123456789})";
    config.auth_token = "rizurovu-r1:" + std::string(64, '0');
    EXPECT_TRUE(host::request_remote_access_id(config, "host-1", remote, error, post));
    EXPECT_EQ(remote, "123456789");
    EXPECT_EQ(seen_url, "https://b.test/computer/attended/remote-id");
    EXPECT_EQ(seen_bearer, config.auth_token);
}

}  // namespace
}  // namespace tolm::integration
