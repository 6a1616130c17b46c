// Device identity challenge, registration and remote ID, with a real Ed25519 key.
#include <openssl/evp.h>

#include "backend/routes.h"
#include "backend_fixture.h"

namespace tolm::devbackend::testing {
namespace {

std::string hex(const unsigned char* data, std::size_t size) {
    static const char* const kDigits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(kDigits[data[i] >> 4]);
        out.push_back(kDigits[data[i] & 15]);
    }
    return out;
}

// One device key, as a host's transport identity would hold it.
class DeviceKey {
  public:
    DeviceKey() {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_keygen(ctx, &key_);
        EVP_PKEY_CTX_free(ctx);
    }
    ~DeviceKey() { EVP_PKEY_free(key_); }
    std::string public_hex() const {
        unsigned char raw[32];
        std::size_t size = sizeof raw;
        EVP_PKEY_get_raw_public_key(key_, raw, &size);
        return hex(raw, size);
    }
    std::string sign(const std::string& message) const {
        unsigned char signature[64];
        std::size_t size = sizeof signature;
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
        EVP_DigestSign(ctx, signature, &size,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size());
        EVP_MD_CTX_free(ctx);
        return hex(signature, size);
    }

  private:
    EVP_PKEY* key_ = nullptr;
};

class HostRoutesTest : public BackendTest {
  protected:
    void SetUp() override {
        BackendTest::SetUp();
        if (backend_) token_ = access_token("owner");
    }
    nlohmann::json identity(const DeviceKey& key, const std::string& binding = "linux-box-1") {
        return {{"version", 1}, {"publicKey", key.public_hex()}, {"platformBinding", binding}};
    }
    HttpReply challenge(const std::string& computer_id, const nlohmann::json& device) {
        return post("/computer/identity/challenge",
                    {{"computerId", computer_id},
                     {"controllerOnly", false},
                     {"deviceIdentity", device},
                     {"transferOwnership", true}},
                    token_);
    }
    // A registration document carrying a proof signed with `signer`.
    nlohmann::json proven_document(const std::string& computer_id, const DeviceKey& key,
                                   const DeviceKey& signer) {
        const auto reply = challenge(computer_id, identity(key));
        EXPECT_EQ(reply.status, 200) << reply.body;
        const auto body = reply.json();
        nlohmann::json proof = identity(key);
        proof["challengeId"] = body.value("challengeId", "");
        proof["signature"] = signer.sign(body.value("challenge", ""));
        proof["transferOwnership"] = true;
        return {{"id", computer_id}, {"budFingerprint", "bud-fp"}, {"deviceIdentity", proof}};
    }
    std::string token_;
};

TEST_F(HostRoutesTest, ChallengeHasTheEightLinesTheHostChecks) {
    DeviceKey key;
    const auto reply = challenge("computer-0001", identity(key));
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto body = reply.json();
    const std::string text = body["challenge"];
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    lines.push_back(text.substr(start));
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0], "pellaro-device-identity-v1");
    EXPECT_EQ(lines[1], body["challengeId"]);
    EXPECT_NE(lines[2][0], '0');
    EXPECT_EQ(lines[3], "computer-0001");
    EXPECT_EQ(body["computerId"], "computer-0001");
    EXPECT_EQ(lines[4], key.public_hex());
    EXPECT_EQ(lines[5], "linux-box-1");
    EXPECT_EQ(lines[6], "1");
    EXPECT_EQ(lines[7], std::to_string(body["expiresAt"].get<std::int64_t>()));
}

TEST_F(HostRoutesTest, ProvenRegistrationGetsANineDigitRemoteId) {
    DeviceKey key;
    const auto reply =
        post("/computer/register", proven_document("computer-0002", key, key), token_);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto body = reply.json();
    EXPECT_EQ(body["id"], "computer-0002");
    EXPECT_EQ(body["budFingerprint"], "bud-fp");
    const std::string remote_id = body["remoteId"];
    ASSERT_EQ(remote_id.size(), 9u);
    EXPECT_EQ(remote_id.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(backend_->remote_id("computer-0002"), remote_id);
    // The host asks for its remote ID without a bearer.
    const auto asked = post("/computer/remote-id", {{"computerId", "computer-0002"}});
    ASSERT_EQ(asked.status, 200) << asked.body;
    EXPECT_EQ(asked.json()["remoteId"], remote_id);
    // Registering again keeps it.
    const auto again =
        post("/computer/register", proven_document("computer-0002", key, key), token_);
    EXPECT_EQ(again.json()["remoteId"], remote_id);
}

TEST_F(HostRoutesTest, ForgedOrReusedProofsAreRefused) {
    DeviceKey key, other;
    // Signed with another key.
    EXPECT_EQ(
        post("/computer/register", proven_document("computer-0003", key, other), token_).status,
        403);
    // A proof for one computer does not register another.
    auto document = proven_document("computer-0003", key, key);
    document["id"] = "computer-0004";
    EXPECT_EQ(post("/computer/register", document, token_).status, 403);
    // A challenge answers once.
    document = proven_document("computer-0003", key, key);
    EXPECT_EQ(post("/computer/register", document, token_).status, 200);
    EXPECT_EQ(post("/computer/register", document, token_).status, 403);
    // Once bound to a key, the computer cannot be registered without its proof.
    EXPECT_EQ(post("/computer/register", {{"id", "computer-0003"}}, token_).status, 403);
}

TEST_F(HostRoutesTest, ACopiedIdentityOnAnotherPlatformIsAClone) {
    DeviceKey key;
    ASSERT_EQ(post("/computer/register", proven_document("computer-0005", key, key), token_).status,
              200);
    const auto reply = challenge("computer-0006", identity(key, "another-box"));
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(reply.json()["code"], "DEVICE_CLONE_DETECTED");
}

TEST_F(HostRoutesTest, AttendedHostRegistersUnderItsOwnId) {
    const std::string credential = backend_->make_attended_credential();
    const std::string own_id = attended_host_id(credential);
    const auto reply = post("/computer/attended/register", {{"id", own_id}}, credential);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const std::string remote_id = reply.json()["remoteId"];
    EXPECT_EQ(remote_id.size(), 9u);
    const auto asked = post("/computer/attended/remote-id", {{"computerId", own_id}}, credential);
    EXPECT_EQ(asked.json()["remoteId"], remote_id);
    expect_statuses({
        {"/computer/attended/register", {{"id", "computer-0007"}}, credential, 403},
        {"/computer/attended/remote-id", {{"computerId", "computer-0007"}}, credential, 403},
        {"/computer/register", {{"id", own_id}}, credential, 401},
    });
}

TEST_F(HostRoutesTest, BadRequestsGetClearStatuses) {
    DeviceKey key;
    expect_statuses({
        {"/computer/identity/challenge", {{"computerId", "computer-0008"}}, "", 401},
        {"/computer/identity/challenge",
         {{"computerId", "short"}, {"deviceIdentity", identity(key)}},
         token_,
         400},
        {"/computer/identity/challenge",
         {{"computerId", "computer-0008"},
          {"deviceIdentity", {{"version", 1}, {"publicKey", "XYZ"}, {"platformBinding", "b"}}}},
         token_,
         400},
        {"/computer/register", {{"id", "computer-0008"}}, "", 401},
        {"/computer/register", {{"id", "bad id"}}, token_, 400},
        {"/computer/remote-id", {{"computerId", "computer-unknown"}}, "", 404},
        {"/computer/remote-id", {{"computerId", "computer-0008"}}, "pat_forged", 401},
    });
}

}  // namespace
}  // namespace tolm::devbackend::testing
