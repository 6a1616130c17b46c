#include "host/backend/backend_client_fixture.h"

namespace tolm::host::testing {
namespace {

using integration::WsSignalingState;
using nlohmann::json;

json list_element(const std::string& id, const std::string& secret, const std::string& token,
                  bool disconnect_on_loss = true) {
    return {{"binding", binding_object(id, secret, disconnect_on_loss)}, {"sessionToken", token}};
}

class PushEventsTest : public BackendClientTest {
  protected:
    // An incoming session carrying its binding; returns the binding id.
    std::string push_incoming(const std::string& token = "tok") {
        const std::string id = random_binding_text();
        script->push("session:incoming",
                     json{{"budSessionBinding", binding_object(id, random_binding_text())},
                          {"sessionToken", token}}
                         .dump());
        return id;
    }
};

TEST_F(PushEventsTest, HandlersAreInstalledInOrder) {
    const std::vector<std::string> expected = {"session:incoming",   "session:approval-request",
                                               "session:end",        "relay:requested",
                                               "mcp.direct.connect", "mcp.direct.wake",
                                               "mcp.direct.call",    "wake:request",
                                               "route:candidates",   "p2p:peer",
                                               "auth.revoked",       "signaling:resync-required"};
    EXPECT_EQ(script->handler_order, expected);
    EXPECT_EQ(script->configured_url, "https://backend.test");
    EXPECT_EQ(script->configured_host_id, "host-test-0001");
    EXPECT_EQ(script->configured_credential, "login-credential");
}

TEST_F(PushEventsTest, IncomingSessionWaitsForSnapshotButRearmsPreflight) {
    std::vector<std::string> forwarded;
    client->set_push_event_callback(
        [&](const std::string& event, const std::string&) { forwarded.push_back(event); });
    status.route_preflight_attempts = 5;
    const std::string early = push_incoming();
    client->drain_ws_inbound(status);
    EXPECT_EQ(status.route_preflight_attempts, 0u);
    EXPECT_FALSE(authorized(early));
    EXPECT_EQ(forwarded, std::vector<std::string>{"session:incoming"});

    apply_snapshot(json::array());
    const std::string id = push_incoming("session-42");
    client->drain_ws_inbound(status);
    ASSERT_TRUE(authorized(id));
    EXPECT_EQ(client->binding_session_tokens.at(id), "session-42");
    EXPECT_EQ(last_identity.user_id, "42");
    EXPECT_TRUE(on_transport.contains(raw_of(id)));
}

TEST_F(PushEventsTest, SessionEndRevokesEvenBeforeFirstSnapshot) {
    const std::string id = authorize();
    script->push("session:end", json{{"budSessionBindingId", id}}.dump());
    client->drain_ws_inbound(status);
    EXPECT_FALSE(authorized(id));
    EXPECT_TRUE(client->revoked_bindings.contains(id));
}

TEST_F(PushEventsTest, SnapshotListReconcilesBindings) {
    const std::string stale = authorize("stale");
    const std::string a = random_binding_text();
    const std::string b = random_binding_text();
    apply_snapshot(json::array({list_element(a, random_binding_text(), "ta"),
                                list_element(b, random_binding_text(), "tb", false)}));
    EXPECT_FALSE(authorized(stale));
    EXPECT_TRUE(authorized(a));
    EXPECT_TRUE(authorized(b));
    EXPECT_TRUE(client->broker_independent_bindings.contains(b));
    EXPECT_FALSE(client->authoritative_sync_required.load());

    // An empty list revokes every binding, broker-independent ones included.
    apply_snapshot(json::array());
    EXPECT_TRUE(client->binding_secrets.empty());
}

TEST_F(PushEventsTest, SnapshotWithoutListBreaksSyncAndKeepsIndependentOnes) {
    const std::string bound = authorize("t1");
    const std::string independent = authorize("t2", false);
    apply_snapshot(json());
    EXPECT_TRUE(client->authoritative_sync_required.load());
    EXPECT_EQ(client->synced_epoch, 0u);
    EXPECT_FALSE(authorized(bound));
    EXPECT_TRUE(authorized(independent));
}

TEST_F(PushEventsTest, BadListIsRefusedAsAWhole) {
    const std::string kept = random_binding_text();
    apply_snapshot(json::array({list_element(kept, random_binding_text(), "k")}));
    ASSERT_TRUE(authorized(kept));

    json too_long = json::array();
    for (int i = 0; i < 65; ++i) {
        too_long.push_back(list_element(random_binding_text(), random_binding_text(), "t"));
    }
    const std::string dup = random_binding_text();
    json repeated = json::array({list_element(dup, random_binding_text(), "t1"),
                                 list_element(dup, random_binding_text(), "t2")});
    json bad_token = json::array({list_element(random_binding_text(), random_binding_text(), "")});
    json not_array = json::object();
    for (const json& list : {too_long, repeated, bad_token, not_array}) {
        apply_snapshot(json::array(
            {list_element(kept,
                          client->binding_secrets.count(kept) ? client->binding_secrets.at(kept)
                                                              : random_binding_text(),
                          "k")}));
        apply_snapshot(list);
        EXPECT_TRUE(client->authoritative_sync_required.load()) << list.dump().substr(0, 80);
        EXPECT_TRUE(client->binding_secrets.empty()) << list.dump().substr(0, 80);
        EXPECT_FALSE(authorized(dup));
        client->revoked_bindings.clear();
    }
}

TEST_F(PushEventsTest, DocumentsOfAnOlderEpochAreDropped) {
    apply_snapshot(json::array());
    const std::string id = push_incoming();
    ++script->epoch;
    client->drain_ws_inbound(status);
    EXPECT_FALSE(authorized(id));
}

TEST_F(PushEventsTest, InboxOverflowDiscardsEverythingAndForcesResync) {
    int invalidations = 0;
    client->set_push_event_callback([&](const std::string& event, const std::string&) {
        if (event == "mcp.direct.invalidated") ++invalidations;
    });
    apply_snapshot(json::array());
    for (std::size_t i = 0; i < kInboxLimit; ++i) {
        client->stash_ws_response(R"({"n":1})", false);
    }
    EXPECT_EQ(client->inbox.size(), kInboxLimit);
    client->stash_ws_response(R"({"n":2})", false);
    EXPECT_TRUE(client->inbox.empty());
    EXPECT_TRUE(client->resync_needed.load());
    EXPECT_TRUE(client->authoritative_sync_required.load());
    EXPECT_EQ(invalidations, 1);
    client->stash_ws_response("[1,2]", false);  // not an object: dropped
    EXPECT_TRUE(client->inbox.empty());
}

TEST_F(PushEventsTest, SnapshotArmsFenceOnlyFromTheCurrentValue) {
    client->direct_mcp_fence_counter = 6;
    client->stash_ws_response(
        R"({"_mqttSnapshot":true,"budSessionBindings":[],"_directMcpFence":6})", false);
    client->drain_ws_inbound(status);
    EXPECT_EQ(client->direct_mcp_fence_counter.load(), 7u);
    EXPECT_EQ(client->direct_mcp_fence(), 7u);

    client->direct_mcp_fence_counter = 8;
    client->stash_ws_response(
        R"({"_mqttSnapshot":true,"budSessionBindings":[],"_directMcpFence":6})", false);
    client->drain_ws_inbound(status);
    EXPECT_EQ(client->direct_mcp_fence_counter.load(), 8u);
}

TEST_F(PushEventsTest, RelayRequestsNeedAMatchingLiveBinding) {
    std::vector<integration::EnterpriseRelayRequest> requests;
    client->set_enterprise_relay_request_callback(
        [&](const integration::EnterpriseRelayRequest& r) { requests.push_back(r); });
    apply_snapshot(json::array());
    const std::string id = authorize("relay-token");
    const json good = {{"protocolVersion", 1},
                       {"sessionBindingId", id},
                       {"sessionToken", "relay-token"},
                       {"connectionIndex", 1}};
    std::vector<json> entries = {good};
    for (const auto& [name, value] :
         std::vector<std::pair<std::string, json>>{{"connectionIndex", 0},
                                                   {"connectionIndex", 33},
                                                   {"protocolVersion", 2},
                                                   {"sessionToken", "other"},
                                                   {"sessionBindingId", random_binding_text()}}) {
        json bad = good;
        bad[name] = value;
        entries.push_back(bad);
    }
    for (const auto& entry : entries) script->push("relay:requested", entry.dump());
    client->drain_ws_inbound(status);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].session_binding, id);
    EXPECT_EQ(requests[0].session_token, "relay-token");
    EXPECT_EQ(requests[0].role, "host");
    EXPECT_EQ(requests[0].computer_id, "host-test-0001");
    EXPECT_EQ(requests[0].backend_base, "https://backend.test");
}

TEST_F(PushEventsTest, NestedBindingTakesDeadlineFromTheFirstBindingMember) {
    apply_snapshot(json::array());
    const std::string id = random_binding_text();
    script->push(
        "p2p:peer",
        json{{"budSessionBinding", "not an object"},
             {"peerEndpoint", {{"budSessionBinding", binding_object(id, random_binding_text())}}}}
            .dump());
    client->drain_ws_inbound(status);
    EXPECT_FALSE(authorized(id));

    const std::string nested = random_binding_text();
    script->push("route:candidates",
                 json{{"clientEndpoint", 5},
                      {"peerClientEndpoint",
                       {{"budSessionBinding", binding_object(nested, random_binding_text())}}}}
                     .dump());
    client->drain_ws_inbound(status);
    EXPECT_TRUE(authorized(nested));
}

TEST_F(PushEventsTest, ApprovalsAndListenerRequestIgnoreWrongTypes) {
    int listener_requests = 0;
    client->set_open_reserved_listeners_callback([&] { ++listener_requests; });
    apply_snapshot(json::array());
    script->push(
        "session:approval-request",
        R"({"requestId":17,"remoteId":"123456789","openReservedClientPortListeners":"true"})");
    client->drain_ws_inbound(status);
    EXPECT_TRUE(status.pending_connection_approval_id.empty());
    EXPECT_EQ(listener_requests, 0);

    script->push(
        "session:approval-request",
        R"({"requestId":"req-1","remoteId":"123456789","openReservedClientPortListeners":true})");
    client->drain_ws_inbound(status);
    EXPECT_EQ(status.pending_connection_approval_id, "req-1");
    EXPECT_EQ(status.pending_connection_remote_id, "123456789");
    EXPECT_EQ(listener_requests, 1);

    script->push("session:approval-request", R"({"pendingApproval":{"requestId":"req-2"}})");
    client->drain_ws_inbound(status);
    EXPECT_EQ(status.pending_connection_approval_id, "req-2");
    EXPECT_TRUE(status.pending_connection_remote_id.empty());
}

TEST_F(PushEventsTest, RevokedLoginRevokesEverythingAndStaysRevoked) {
    status.backend_session_flag = 1;
    apply_snapshot(json::array());
    authorize("t1");
    authorize("t2", false);
    script->push("auth.revoked", "{}");
    client->drain_ws_inbound(status);
    EXPECT_TRUE(client->binding_secrets.empty());
    EXPECT_EQ(status.backend_session_flag, 0);
    EXPECT_EQ(status.last_backend_error, "HTTP 401: Login session was revoked");
    EXPECT_EQ(client->direct_mcp_fence_counter.load() % 2, 0u);
}

TEST_F(PushEventsTest, LostBrokerSuspendsBrokerBoundBindings) {
    apply_snapshot(json::array());
    const std::string bound = authorize("t1");
    const std::string independent = authorize("t2", false);
    script->alive = false;
    client->drain_ws_inbound(status);
    EXPECT_FALSE(authorized(bound));
    EXPECT_FALSE(client->revoked_bindings.contains(bound));  // may come back
    EXPECT_TRUE(authorized(independent));
    EXPECT_TRUE(client->authoritative_sync_required.load());
}

TEST_F(PushEventsTest, StateChangesDriveResyncAndWakeups) {
    int ready = 0;
    int wakes = 0;
    client->set_push_channel_ready_callback([&] { ++ready; });
    apply_snapshot(json::array());
    client->set_inbound_wake_callback([&] { ++wakes; });
    client->direct_mcp_fence_counter = 7;
    script->state(WsSignalingState::Disconnected);
    EXPECT_EQ(client->direct_mcp_fence_counter.load(), 8u);
    EXPECT_TRUE(client->resync_needed.load());
    script->state(WsSignalingState::Connected);
    EXPECT_EQ(ready, 1);
    EXPECT_TRUE(client->authoritative_sync_required.load());
    script->state(WsSignalingState::SocketOpen);
    EXPECT_EQ(wakes, 3);
    script->push("signaling:resync-required", "{}");
    EXPECT_EQ(ready, 2);
}

}  // namespace
}  // namespace tolm::host::testing
