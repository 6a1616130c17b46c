// Relay grants, endpoints and peers, checked with the client's own reply rules.
#include "backend_fixture.h"
#include "integration/relay/enterprise_relay_backend.h"

namespace tolm::devbackend::testing {
namespace {

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class RelayTest : public BackendTest {
  protected:
    void SetUp() override {
        BackendTest::SetUp();
        if (!backend_) return;
        host_token_ = access_token("host-owner");
        client_token_ = access_token("viewer");
        ASSERT_EQ(post("/computer/register", {{"id", kComputer}}, host_token_).status, 200);
        session_ = backend_->open_relay_session(kComputer);
    }
    std::string path(const std::string& suffix = {}) {
        return "/computer/" + std::string(kComputer) + "/session/relay" + suffix;
    }
    nlohmann::json grant_request(const std::string& role) {
        return {{"sessionToken", session_},
                {"role", role},
                {"reason", "direct_udp_failed"},
                {"protocolVersion", 1}};
    }
    // Requests a grant and checks it the way the transport's relay carrier does.
    integration::EnterpriseRelayGrant grant(const std::string& role, const std::string& token) {
        const auto reply = post(path(), grant_request(role), token);
        EXPECT_EQ(reply.status, 200) << reply.body;
        integration::EnterpriseRelayRequest request;
        request.session_token = session_;
        request.role = role;
        integration::EnterpriseRelayGrant out;
        EXPECT_TRUE(integration::verify_enterprise_relay_grant(reply.json(), request, now_ms(),
                                                               options_.relay_host, out))
            << reply.body;
        return out;
    }
    nlohmann::json identity(const std::string& role, std::int64_t generation) {
        return {{"sessionToken", session_},
                {"role", role},
                {"relayGeneration", generation},
                {"protocolVersion", 1}};
    }

    static constexpr const char* kComputer = "relay-computer-1";
    std::string host_token_, client_token_, session_;
};

TEST_F(RelayTest, HostAndClientFindEachOthersRelayEndpoint) {
    const auto host = grant("host", host_token_);
    const auto client = grant("client", client_token_);
    ASSERT_FALSE(host.ice_servers.empty());

    // Nothing published yet.
    auto poll = post(path("/peer"), identity("client", client.relay_generation), client_token_);
    ASSERT_EQ(poll.status, 200);
    TolmBudEndpoint peer{};
    bool ready = true;
    EXPECT_TRUE(integration::verify_enterprise_relay_peer(poll.json(), now_ms(), peer, ready));
    EXPECT_FALSE(ready);

    auto published = identity("host", host.relay_generation);
    published["address"] = "203.0.113.7";
    published["port"] = 40001;
    const auto accepted = post(path("/endpoint"), published, host_token_);
    ASSERT_EQ(accepted.status, 200) << accepted.body;
    EXPECT_EQ(accepted.json()["enabled"], true);

    poll = post(path("/peer"), identity("client", client.relay_generation), client_token_);
    ASSERT_EQ(poll.status, 200);
    EXPECT_TRUE(integration::verify_enterprise_relay_peer(poll.json(), now_ms(), peer, ready))
        << poll.body;
    EXPECT_TRUE(ready);
    EXPECT_EQ(poll.json()["peerEndpoint"]["port"], 40001);
}

TEST_F(RelayTest, RefusesStrangersUnknownSessionsAndStaleGenerations) {
    const auto host = grant("host", host_token_);
    auto unknown = grant_request("client");
    unknown["sessionToken"] = "rs_unknown";
    auto stale = identity("host", host.relay_generation + 5);
    stale["address"] = "203.0.113.7";
    stale["port"] = 40001;
    expect_statuses({
        {path(), grant_request("host"), "", 401},
        {path(), grant_request("host"), client_token_, 403},  // not this computer's owner
        {path(), unknown, client_token_, 404},
        {"/computer/other-computer/session/relay", grant_request("client"), client_token_, 404},
        {path("/endpoint"), stale, host_token_, 409},
        {path(),
         {{"sessionToken", session_}, {"role", "admin"}, {"protocolVersion", 1}},
         client_token_,
         400},
    });
}

}  // namespace
}  // namespace tolm::devbackend::testing
