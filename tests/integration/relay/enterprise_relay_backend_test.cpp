#include "integration/relay/enterprise_relay_backend.h"

#include <gtest/gtest.h>

namespace tolm::integration {
namespace {

constexpr std::int64_t kNow = 1893456000000;  // 2030-01-01T00:00:00Z
const std::string kHost = "turn.cloudflare.com";

EnterpriseRelayRequest relay_request() {
    EnterpriseRelayRequest request;
    request.backend_base = "https://api.example/";
    request.access_token = "token";
    request.computer_id = "pc 1";
    request.session_token = "sess";
    request.role = "host";
    return request;
}

nlohmann::json grant_reply() {
    return {{"enabled", true},
            {"provider", "cloudflare-turn"},
            {"role", "host"},
            {"sessionToken", "sess"},
            {"relayGeneration", 3},
            {"credentialTtlSeconds", 600},
            {"expiresAt", "2030-01-01T01:00:00Z"},
            {"iceServers",
             {{{"urls",
                {"stun:stun.cloudflare.com:3478", "turn:" + kHost + ":3478?transport=udp",
                 "turns:" + kHost + ":5349?transport=tcp"}},
               {"username", "u"},
               {"credential", "c"}}}}};
}

bool verify(const nlohmann::json& reply) {
    EnterpriseRelayGrant grant;
    return verify_enterprise_relay_grant(reply, relay_request(), kNow, kHost, grant);
}

TEST(EnterpriseRelayBackendTest, GoodGrantIsFilled) {
    EnterpriseRelayGrant grant;
    ASSERT_TRUE(verify_enterprise_relay_grant(grant_reply(), relay_request(), kNow, kHost, grant));
    EXPECT_TRUE(grant.enabled);
    EXPECT_EQ(grant.relay_generation, 3);
    EXPECT_EQ(grant.expires_at_ms, kNow + 3600000);
    ASSERT_EQ(grant.ice_servers.size(), 1u);
    EXPECT_EQ(grant.ice_servers[0].urls.size(), 2u);  // the stun: URL is ignored
    EXPECT_TRUE(enterprise_relay_grant_current(relay_request(), grant, kNow));
    EXPECT_FALSE(enterprise_relay_grant_current(relay_request(), grant, kNow + 3600000));
}

TEST(EnterpriseRelayBackendTest, GrantRulesTable) {
    struct Case {
        const char* key;
        nlohmann::json value;
        bool ok;
    } cases[] = {
        {"credentialTtlSeconds", 0, false},
        {"credentialTtlSeconds", 7201, false},
        {"credentialTtlSeconds", 7200, true},
        {"relayGeneration", -1, false},
        {"relayGeneration", 1.5, false},
        {"relayGeneration", 0, false},  // passes the check, but the grant is not current
        {"expiresAt", "2030-01-01T02:00:00Z", true},
        {"expiresAt", "2030-01-01T02:02:00Z", false},
        {"expiresAt", "2029-12-31T23:59:59Z", false},
        {"expiresAt", "2030-01-01T01:00:00.123Z", false},
        {"expiresAt", "2030-01-01T01:00:00.12Z", true},
        {"expiresAt", "2030-01-01T01:00:00", false},
        {"enabled", "true", false},
        {"provider", "other", false},
        {"role", "client", false},
    };
    for (const auto& c : cases) {
        auto reply = grant_reply();
        reply[c.key] = c.value;
        EXPECT_EQ(verify(reply), c.ok) << c.key << "=" << c.value.dump();
    }
}

TEST(EnterpriseRelayBackendTest, IceServerRules) {
    auto nine_entries = grant_reply();
    for (int i = 0; i < 8; ++i) nine_entries["iceServers"].push_back(nine_entries["iceServers"][0]);
    EXPECT_FALSE(verify(nine_entries));
    auto nine_urls = grant_reply();
    for (int i = 0; i < 6; ++i) nine_urls["iceServers"][0]["urls"].push_back("stun:x");
    EXPECT_FALSE(verify(nine_urls));
    auto only_stun = grant_reply();
    only_stun["iceServers"][0]["urls"] = {"stun:stun.cloudflare.com:3478"};
    EXPECT_FALSE(verify(only_stun));
    for (const std::string& bad : std::vector<std::string>{
             "turn:evil.example:3478?transport=udp", "turn:" + kHost + ":3479?transport=udp",
             "turns:" + kHost + ":5349?transport=udp"}) {
        auto reply = grant_reply();
        reply["iceServers"][0]["urls"].push_back(bad);
        EXPECT_FALSE(verify(reply)) << bad;
    }
    auto spaced = grant_reply();
    spaced["iceServers"][0]["credential"] = "has space";
    EXPECT_FALSE(verify(spaced));
}

TEST(EnterpriseRelayBackendTest, PeerRepliesAndEndpoints) {
    TolmBudEndpoint peer{};
    bool ready = true;
    EXPECT_TRUE(
        verify_enterprise_relay_peer({{"enabled", true}, {"ready", false}}, kNow, peer, ready));
    EXPECT_FALSE(ready);
    nlohmann::json good = {{"enabled", true},
                           {"ready", true},
                           {"peerGeneration", 2},
                           {"peerEndpoint", {{"address", "203.0.113.7"}, {"port", 40000}}},
                           {"expiresAt", "2030-01-01T00:30:00Z"}};
    ASSERT_TRUE(verify_enterprise_relay_peer(good, kNow, peer, ready));
    EXPECT_TRUE(ready);
    EXPECT_EQ(enterprise_relay_endpoint_port(peer), 40000);
    auto zero_port = good;
    zero_port["peerEndpoint"]["port"] = 0;
    EXPECT_FALSE(verify_enterprise_relay_peer(zero_port, kNow, peer, ready));

    struct Case {
        const char* address;
        bool ok;
    } cases[] = {{"203.0.113.7", true},  {"10.1.2.3", false},  {"100.64.0.1", false},
                 {"172.20.0.1", false},  {"192.0.0.9", false}, {"198.18.0.1", false},
                 {"224.0.0.1", false},   {"8.8.8.8 ", false},  {"127.0.0.1", false},
                 {"169.254.1.1", false}, {"1.2.3", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(enterprise_relay_public_endpoint(c.address, 1000, nullptr), c.ok) << c.address;
    }
}

TEST(EnterpriseRelayBackendTest, RequestsAreCheckedBeforeAnythingIsSent) {
    EXPECT_EQ(enterprise_relay_url("https://api.example//", "pc 1", "/peer"),
              "https://api.example/computer/pc%201/session/relay/peer");
    EnterpriseRelayGrant grant;
    std::string error;
    for (const char* base : {"http://api.example", "https://api.example/?x=1"}) {
        auto request = relay_request();
        request.backend_base = base;
        EXPECT_FALSE(request_enterprise_relay(request, grant, error));
        EXPECT_EQ(error, "Enterprise relay request is unavailable or cancelled.") << base;
    }
    TolmBudEndpoint own{};
    ASSERT_EQ(tolm_bud_endpoint_from_ipv4("10.0.0.1", 5000, &own), 0);
    auto request = relay_request();
    // A grant that is not current fails first, whatever the endpoint.
    EXPECT_FALSE(publish_enterprise_relay_endpoint(request, EnterpriseRelayGrant{}, own, error));
    EXPECT_EQ(error, "Enterprise relay authorization expired.");
    // A current grant with a private endpoint fails before any request.
    EnterpriseRelayGrant current;
    current.enabled = true;
    current.provider = "cloudflare-turn";
    current.session_token = request.session_token;
    current.role = request.role;
    current.relay_generation = 1;
    current.expires_at_ms = INT64_MAX;
    EXPECT_FALSE(publish_enterprise_relay_endpoint(request, current, own, error));
    EXPECT_EQ(error, "Enterprise relay endpoint is invalid.");
}

}  // namespace
}  // namespace tolm::integration
