#include "host/backend/backend_client_fixture.h"

namespace tolm::host::testing {
namespace {

using Clock = BackendClient::Clock;

TEST_F(BackendClientTest, AuthorizePutsBindingOnTransportAndRefreshKeepsOneEntry) {
    BindingBytes raw_id{};
    const std::string id = random_binding_text(&raw_id);
    const std::string secret = random_binding_text();
    const auto deadline = Clock::now() + std::chrono::minutes(10);
    ASSERT_TRUE(client->authorize_bud_session_binding(id, secret, full_permissions(), {}, "tok",
                                                      deadline, true));
    EXPECT_TRUE(on_transport.contains(raw(raw_id)));
    const auto later = deadline + std::chrono::minutes(10);
    ASSERT_TRUE(client->authorize_bud_session_binding(id, secret, full_permissions(), {}, "tok",
                                                      later, true));
    EXPECT_EQ(client->binding_deadlines.at(id), later);
    EXPECT_EQ(client->binding_secrets.size(), 1u);

    // Another secret for the same id is a conflict; the first one stays.
    EXPECT_FALSE(client->authorize_bud_session_binding(id, random_binding_text(),
                                                       full_permissions(), {}, "tok", later, true));
    EXPECT_EQ(client->binding_secrets.at(id), secret);
    // So is a change of broker independence.
    EXPECT_FALSE(client->authorize_bud_session_binding(id, secret, full_permissions(), {}, "tok",
                                                       later, false));
}

TEST_F(BackendClientTest, AuthorizeRefusals) {
    const auto hour = Clock::now() + std::chrono::hours(1);
    SessionPermissions invalid = full_permissions();
    invalid.valid = false;
    EXPECT_FALSE(client->authorize_bud_session_binding(random_binding_text(), random_binding_text(),
                                                       invalid, {}, "", hour, true));
    EXPECT_FALSE(client->authorize_bud_session_binding(
        random_binding_text(), random_binding_text(), full_permissions(), {}, "",
        Clock::now() - std::chrono::seconds(1), true));
    EXPECT_FALSE(client->authorize_bud_session_binding("not base64url!", random_binding_text(),
                                                       full_permissions(), {}, "", hour, true));
    EXPECT_FALSE(client->authorize_bud_session_binding(random_binding_text(), "short",
                                                       full_permissions(), {}, "", hour, true));

    // MCP sessions need input, and aiMcp when it was given.
    SessionControllerIdentity mcp;
    mcp.mcp_session = true;
    SessionPermissions no_input = full_permissions();
    no_input.input = false;
    SessionPermissions ai_denied = full_permissions();
    ai_denied.has_ai_mcp = true;
    EXPECT_FALSE(client->authorize_bud_session_binding(random_binding_text(), random_binding_text(),
                                                       no_input, mcp, "", hour, true));
    EXPECT_FALSE(client->authorize_bud_session_binding(random_binding_text(), random_binding_text(),
                                                       ai_denied, mcp, "", hour, true));
    EXPECT_TRUE(client->authorize_bud_session_binding(random_binding_text(), random_binding_text(),
                                                      full_permissions(), mcp, "", hour, true));
    EXPECT_TRUE(on_transport.size() == 1u);
}

TEST_F(BackendClientTest, TransportCapacityStoresNothing) {
    transport_result = -2;
    const std::string id = random_binding_text();
    EXPECT_FALSE(client->authorize_bud_session_binding(id, random_binding_text(),
                                                       full_permissions(), {}, "tok",
                                                       Clock::now() + std::chrono::hours(1), true));
    EXPECT_FALSE(authorized(id));
    EXPECT_FALSE(client->revoked_bindings.contains(id));
    transport_result = 0;  // the next snapshot can try again
    EXPECT_TRUE(client->authorize_bud_session_binding(id, random_binding_text(), full_permissions(),
                                                      {}, "tok",
                                                      Clock::now() + std::chrono::hours(1), true));
}

TEST_F(BackendClientTest, RevokedIdStaysOutSuspendedIdMayReturn) {
    const std::string secret = random_binding_text();
    const std::string id = random_binding_text();
    const auto hour = Clock::now() + std::chrono::hours(1);
    ASSERT_TRUE(
        client->authorize_bud_session_binding(id, secret, full_permissions(), {}, "t", hour, true));
    client->suspend_bud_session_bindings();
    EXPECT_FALSE(authorized(id));
    ASSERT_EQ(transport_revocations.size(), 1u);
    EXPECT_EQ(transport_revocations[0].second, 3u);  // lapsed
    EXPECT_TRUE(
        client->authorize_bud_session_binding(id, secret, full_permissions(), {}, "t", hour, true));

    client->revoke_bud_session_binding(id, false);
    EXPECT_EQ(transport_revocations.back().second, 0u);
    EXPECT_FALSE(
        client->authorize_bud_session_binding(id, secret, full_permissions(), {}, "t", hour, true));
    // The mark lasts two hours.
    client->revoked_bindings[id] = Clock::now() - std::chrono::seconds(1);
    EXPECT_TRUE(
        client->authorize_bud_session_binding(id, secret, full_permissions(), {}, "t", hour, true));
}

TEST_F(BackendClientTest, RevokingUnknownIdMarksItAndTellsHostService) {
    BindingBytes raw_id{};
    const std::string id = random_binding_text(&raw_id);
    client->revoke_bud_session_binding(id, false);
    ASSERT_EQ(revoked.size(), 1u);
    EXPECT_EQ(revoked[0].first, raw(raw_id));
    EXPECT_FALSE(client->authorize_bud_session_binding(id, random_binding_text(),
                                                       full_permissions(), {}, "",
                                                       Clock::now() + std::chrono::hours(1), true));
    client->revoke_bud_session_binding("malformed", false);
    EXPECT_EQ(revoked.size(), 1u);
}

TEST_F(BackendClientTest, FullRevocationTableBlocksEveryAuthorization) {
    const auto later = Clock::now() + std::chrono::hours(1);
    for (std::size_t i = 0; i < kRevokedBindingLimit; ++i) {
        client->revoked_bindings["filler-" + std::to_string(i)] = later;
    }
    client->revoke_bud_session_binding(random_binding_text(), false);
    EXPECT_EQ(client->revoked_bindings.size(), kRevokedBindingLimit);
    EXPECT_GT(client->authorizations_blocked_until, Clock::now());
    EXPECT_FALSE(client->authorize_bud_session_binding(random_binding_text(), random_binding_text(),
                                                       full_permissions(), {}, "", later, true));
}

TEST_F(BackendClientTest, SuspensionAtFullRevocationTableDoesNotBlockAuthorizations) {
    const std::string id = authorize();
    const auto later = Clock::now() + std::chrono::hours(1);
    for (std::size_t i = 0; i < kRevokedBindingLimit; ++i) {
        client->revoked_bindings["filler-" + std::to_string(i)] = later;
    }
    client->suspend_bud_session_bindings();
    EXPECT_FALSE(authorized(id));
    EXPECT_LT(client->authorizations_blocked_until, Clock::now());
}

TEST_F(BackendClientTest, ExpiryAndGraceRetirement) {
    const std::string lapsing = authorize();
    const std::string independent = authorize("tok-2", false);
    ASSERT_TRUE(client->independent_grace_deadlines.contains(independent));
    EXPECT_LE(client->independent_grace_deadlines.at(independent),
              Clock::now() + std::chrono::seconds(300));
    EXPECT_EQ(client->next_authorization_deadline(),
              client->independent_grace_deadlines.at(independent));

    client->binding_deadlines[lapsing] = Clock::now() - std::chrono::seconds(1);
    client->expire_bud_session_bindings();
    EXPECT_FALSE(authorized(lapsing));
    EXPECT_TRUE(authorized(independent));
    EXPECT_EQ(transport_revocations.back().second, 3u);

    // A connected session holds no grace deadline; closing it gives 90 s.
    client->mark_broker_independent_binding_connected(raw_of(independent));
    EXPECT_FALSE(client->independent_grace_deadlines.contains(independent));
    int wakes = 0;
    client->set_inbound_wake_callback([&] { ++wakes; });
    client->mark_broker_independent_binding_disconnected(raw_of(independent));
    EXPECT_EQ(wakes, 1);
    EXPECT_LE(client->independent_grace_deadlines.at(independent),
              Clock::now() + std::chrono::seconds(90));
    client->mark_broker_independent_binding_disconnected("short");
    EXPECT_EQ(wakes, 1);

    client->independent_grace_deadlines[independent] = Clock::now() - std::chrono::seconds(1);
    client->expire_bud_session_bindings();
    EXPECT_FALSE(authorized(independent));
    EXPECT_EQ(transport_revocations.back().second, 0u);
    EXPECT_EQ(client->next_authorization_deadline(), Clock::time_point::max());
}

TEST_F(BackendClientTest, ReconcileKeepsListedAndOptionallyIndependent) {
    const std::string unlisted = authorize();
    const std::string independent = authorize("tok-i", false);
    AuthorizedBudBinding listed;
    listed.binding_id = random_binding_text();
    listed.secret = random_binding_text();
    listed.permissions = full_permissions();
    listed.deadline = Clock::now() + std::chrono::hours(1);
    AuthorizedBudBinding bad = listed;
    bad.binding_id = random_binding_text();
    bad.permissions.valid = false;

    client->reconcile_bud_session_bindings({listed, bad}, true);
    EXPECT_FALSE(authorized(unlisted));
    EXPECT_TRUE(authorized(independent));
    EXPECT_TRUE(authorized(listed.binding_id));
    EXPECT_TRUE(client->revoked_bindings.contains(bad.binding_id));

    client->reconcile_bud_session_bindings({}, false);
    EXPECT_TRUE(client->binding_secrets.empty());
    EXPECT_TRUE(on_transport.empty());
}

}  // namespace
}  // namespace tolm::host::testing
