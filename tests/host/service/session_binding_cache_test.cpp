#include "host/service/session_binding_cache.h"

#include <gtest/gtest.h>

#include <map>

#include "host/service/fake_owned_transports.h"

namespace tolm::host {
namespace {

using Clock = std::chrono::steady_clock;

std::array<std::uint8_t, 32> bytes(std::uint8_t seed) {
    std::array<std::uint8_t, 32> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
    return out;
}

std::string raw(const std::array<std::uint8_t, 32>& id) {
    return std::string(reinterpret_cast<const char*>(id.data()), id.size());
}

SessionPermissions full() {
    SessionPermissions p;
    p.valid = p.input = p.audio = p.clipboard = p.file_transfer = true;
    return p;
}

SessionControllerIdentity who(const char* user, const char* computer = "pc-1", bool mcp = false) {
    SessionControllerIdentity identity;
    identity.user_id = user;
    identity.client_computer_id = computer;
    identity.mcp_session = mcp;
    return identity;
}

// A cache over two plain host-owned transports and one relay, with the
// transport's binding calls recorded per transport.
class SessionBindingCacheTest : public ::testing::Test {
  protected:
    void SetUp() override {
        owned.add(false, "", plain_a());
        owned.add(true, raw(bytes(50)), relay());
        owned.add(false, "", plain_b());
        SessionBindingCacheHooks hooks;
        hooks.owned = &owned;
        hooks.revoke_terminal_owner = [this](const std::string& id) {
            terminal_revokes.push_back(id);
        };
        hooks.transport_calls.authorize = [this](TolmBudTransport* t, const std::uint8_t* id,
                                                 const std::uint8_t* secret) {
            authorized[t].push_back(std::string(reinterpret_cast<const char*>(id), 32) +
                                    std::string(reinterpret_cast<const char*>(secret), 32));
            return transport_result;
        };
        hooks.transport_calls.revoke = [this](TolmBudTransport* t, const std::uint8_t* id,
                                              std::uint32_t reason) {
            revoked[t].push_back({std::string(reinterpret_cast<const char*>(id), 32), reason});
            return 0;
        };
        hooks.now = [this] { return now; };
        cache = std::make_unique<SessionBindingCache>(hooks);
    }

    void hand_over(std::uint8_t id_seed, std::uint8_t secret_seed,
                   const SessionControllerIdentity& identity = {},
                   SessionPermissions permissions = full()) {
        const auto id = bytes(id_seed);
        const auto secret = bytes(secret_seed);
        cache->authorize_bud_session_binding(id.data(), secret.data(), permissions, identity,
                                             now + std::chrono::minutes(10));
    }

    TolmBudTransport* plain_a() { return reinterpret_cast<TolmBudTransport*>(&markers[0]); }
    TolmBudTransport* relay() { return reinterpret_cast<TolmBudTransport*>(&markers[1]); }
    TolmBudTransport* plain_b() { return reinterpret_cast<TolmBudTransport*>(&markers[2]); }

    int markers[3] = {};
    int transport_result = 0;
    Clock::time_point now = Clock::time_point(std::chrono::hours(100));
    testing::FakeOwnedTransports owned;
    std::map<TolmBudTransport*, std::vector<std::string>> authorized;
    std::map<TolmBudTransport*, std::vector<std::pair<std::string, std::uint32_t>>> revoked;
    std::vector<std::string> terminal_revokes;
    std::unique_ptr<SessionBindingCache> cache;
};

TEST_F(SessionBindingCacheTest, FullCacheRefusesUntilARevocationFreesRoom) {
    for (std::uint8_t i = 0; i < kMaxCachedSessionBindings; ++i) hand_over(100 + i, i);
    EXPECT_EQ(cache->size(), 32u);
    hand_over(200, 1);
    EXPECT_EQ(cache->size(), 32u);
    EXPECT_FALSE(cache->lease(raw(bytes(200))).has_value());
    EXPECT_EQ(authorized[plain_a()].size(), 32u);  // the refused one reached no transport

    const auto first = bytes(100);
    cache->revoke_bud_session_binding(first.data(), false);
    EXPECT_FALSE(cache->lease(raw(first)).has_value());
    hand_over(200, 1);
    EXPECT_EQ(cache->size(), 32u);
    EXPECT_TRUE(cache->lease(raw(bytes(200))).has_value());
}

TEST_F(SessionBindingCacheTest, HandOverAgainAndConflictingSecrets) {
    hand_over(1, 2);
    SessionPermissions audio_only;
    audio_only.valid = audio_only.audio = true;
    hand_over(1, 2, {}, audio_only);  // same secret: lease updated, authorised again
    EXPECT_EQ(authorized[plain_a()].size(), 2u);
    EXPECT_EQ(authorized[plain_b()].size(), 2u);
    EXPECT_FALSE(cache->lease(raw(bytes(1)))->permissions.input);

    hand_over(1, 3);  // another secret for a known id: nothing changes
    EXPECT_EQ(authorized[plain_a()].size(), 2u);
    EXPECT_FALSE(cache->lease(raw(bytes(1)))->permissions.input);
    EXPECT_EQ(cache->size(), 1u);

    // A transport that refuses keeps the binding cached for the others.
    transport_result = -2;
    hand_over(4, 5);
    EXPECT_EQ(cache->size(), 2u);
    EXPECT_TRUE(cache->lease(raw(bytes(4))).has_value());

    // Missing halves do nothing.
    const auto id = bytes(9);
    cache->authorize_bud_session_binding(id.data(), nullptr, full(), {}, now);
    cache->authorize_bud_session_binding(nullptr, id.data(), full(), {}, now);
    EXPECT_EQ(cache->size(), 2u);
}

TEST_F(SessionBindingCacheTest, ControllerIdentityOfALiveBinding) {
    const struct {
        const char* name;
        SessionControllerIdentity first, second;
        bool second_accepted;
    } rows[] = {
        {"first had no user: any later identity", who(""), who("u-2", "pc-9", true), true},
        {"same user, computer and flag; other fields may change", who("u-1"),
         [] {
             auto w = who("u-1");
             w.user_email = "new@example.test";
             return w;
         }(),
         true},
        {"other user", who("u-1"), who("u-2"), false},
        {"other computer", who("u-1", "pc-1"), who("u-1", "pc-2"), false},
        {"MCP flag differs", who("u-1"), who("u-1", "pc-1", true), false},
    };
    std::uint8_t seed = 10;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ++seed;
        hand_over(seed, seed, row.first);
        const std::size_t before = authorized[plain_a()].size();
        auto second = row.second;
        second.client_computer_name = "renamed";
        hand_over(seed, seed, second);
        const auto lease = cache->lease(raw(bytes(seed)));
        ASSERT_TRUE(lease.has_value());
        EXPECT_EQ(lease->controller_identity.client_computer_name,
                  row.second_accepted ? "renamed" : "");
        EXPECT_EQ(authorized[plain_a()].size(), before + (row.second_accepted ? 1 : 0));
    }
}

TEST_F(SessionBindingCacheTest, RelaysGetOnlyTheirOwnBinding) {
    hand_over(7, 8);
    EXPECT_TRUE(authorized[relay()].empty());
    hand_over(50, 51);  // the relay's binding
    ASSERT_EQ(authorized[relay()].size(), 1u);
    EXPECT_EQ(authorized[relay()][0], raw(bytes(50)) + raw(bytes(51)));
    EXPECT_EQ(authorized[plain_a()].size(), 2u);
}

TEST_F(SessionBindingCacheTest, RevocationReachesEveryTransportAndTheTerminals) {
    hand_over(1, 2);
    const auto unknown = bytes(30);
    cache->revoke_bud_session_binding(unknown.data(), true);  // not cached: still revoked
    for (auto* t : {plain_a(), relay(), plain_b()}) {
        ASSERT_EQ(revoked[t].size(), 1u);
        EXPECT_EQ(revoked[t][0], std::make_pair(raw(unknown), 3u));
    }
    ASSERT_EQ(terminal_revokes.size(), 1u);
    EXPECT_EQ(terminal_revokes[0], raw(unknown));
    EXPECT_EQ(cache->size(), 1u);

    const auto id = bytes(1);
    cache->revoke_bud_session_binding(id.data(), false);  // a local disconnect: reason 0
    EXPECT_EQ(revoked[plain_b()].back(), std::make_pair(raw(id), 0u));
    EXPECT_EQ(cache->size(), 0u);
    EXPECT_FALSE(cache->lease(raw(id)).has_value());
}

TEST_F(SessionBindingCacheTest, RelayTestFollowsTheLease) {
    SessionPermissions mcp_without_input;
    mcp_without_input.valid = true;
    hand_over(1, 1);
    hand_over(2, 2, who("u", "pc", true), mcp_without_input);
    SessionPermissions invalid;
    hand_over(3, 3, {}, invalid);
    EXPECT_TRUE(cache->enterprise_relay_binding_authorized(raw(bytes(1))));
    EXPECT_FALSE(cache->enterprise_relay_binding_authorized(raw(bytes(2))));
    EXPECT_FALSE(cache->enterprise_relay_binding_authorized(raw(bytes(3))));
    EXPECT_FALSE(cache->enterprise_relay_binding_authorized(raw(bytes(4))));

    now += std::chrono::minutes(10);  // at the expiry: no longer
    EXPECT_FALSE(cache->enterprise_relay_binding_authorized(raw(bytes(1))));
    EXPECT_TRUE(cache->lease(raw(bytes(1))).has_value());  // the lease outlives its expiry

    now -= std::chrono::minutes(5);
    cache->clear_bud_session_bindings();
    EXPECT_FALSE(cache->enterprise_relay_binding_authorized(raw(bytes(1))));
    EXPECT_EQ(cache->size(), 0u);
    EXPECT_TRUE(revoked.empty());  // clearing tells no transport
}

TEST(SessionPermissionLease, CapabilitiesByPermission) {
    const auto now = Clock::time_point(std::chrono::hours(1));
    SessionPermissions input_only;
    input_only.valid = input_only.input = true;
    SessionPermissions terminal_stated_off = input_only;
    terminal_stated_off.has_remote_terminal = true;
    SessionPermissions ai_stated_on;
    ai_stated_on.valid = ai_stated_on.has_ai_mcp = ai_stated_on.ai_mcp = true;
    const struct {
        const char* name;
        SessionPermissions permissions;
        bool mcp;
        int capability;
        bool expected;
    } rows[] = {
        {"view with valid permissions", input_only, false, 0, true},
        {"keyboard needs input", input_only, false, 5, true},
        {"audio not granted", input_only, false, 2, false},
        {"terminal not stated: input decides", input_only, false, 9, true},
        {"terminal stated off", terminal_stated_off, false, 9, false},
        {"AI stated on but no input", ai_stated_on, false, 10, false},
        {"AI not stated: input decides", input_only, false, 10, true},
        {"unknown capability", input_only, false, 11, false},
        {"MCP controller without input cannot even view", ai_stated_on, true, 0, false},
        {"MCP controller with input, AI not stated", input_only, true, 0, true},
        {"invalid permissions", SessionPermissions{}, false, 0, false},
    };
    for (const auto& row : rows) {
        SessionPermissionLease lease{row.permissions, now + std::chrono::seconds(1), {}};
        lease.controller_identity.mcp_session = row.mcp;
        EXPECT_EQ(lease.allows(static_cast<SessionCapability>(row.capability), now), row.expected)
            << row.name;
    }
    SessionPermissionLease expired{input_only, now, {}};
    EXPECT_FALSE(expired.allows(SessionCapability::view, now));
}

}  // namespace
}  // namespace tolm::host
