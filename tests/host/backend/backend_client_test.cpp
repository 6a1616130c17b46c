#include "host/backend/backend_client_fixture.h"

namespace tolm::host::testing {
namespace {

TEST_F(BackendClientTest, NoBackendUrlMeansNoPushChannel) {
    config.backend_url.clear();
    auto offline = make_client();
    const int before = script->created;
    EXPECT_FALSE(offline->ws_heartbeat_ready());
    EXPECT_EQ(script->created, before);
    EXPECT_EQ(offline->signaling, nullptr);
}

TEST_F(BackendClientTest, FailedStartIsNotRetried) {
    script->start_result = false;
    auto failing = make_client();
    const int before = script->created;
    EXPECT_FALSE(failing->ws_heartbeat_ready());
    EXPECT_FALSE(failing->ws_heartbeat_ready());
    EXPECT_EQ(script->created, before + 1);
    EXPECT_EQ(failing->signaling, nullptr);
    EXPECT_FALSE(failing->push_channel_ready());
}

TEST_F(BackendClientTest, DirectMcpFence) {
    std::vector<std::string> events;
    client->set_push_event_callback(
        [&](const std::string& event, const std::string&) { events.push_back(event); });
    for (std::uint64_t expected : {2u, 4u, 6u}) {
        client->invalidate_direct_mcp_fence();
        EXPECT_EQ(client->direct_mcp_fence_counter.load(), expected);
    }
    EXPECT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], "mcp.direct.invalidated");
    EXPECT_EQ(client->direct_mcp_fence(), 0u);  // even: disarmed
    client->direct_mcp_fence_counter = 7;
    EXPECT_EQ(client->direct_mcp_fence(), 7u);
    EXPECT_TRUE(client->direct_mcp_fence_valid(7));
    EXPECT_FALSE(client->direct_mcp_fence_valid(6));
    script->alive = false;
    EXPECT_FALSE(client->direct_mcp_fence_valid(7));
    EXPECT_EQ(client->direct_mcp_fence(), 0u);
    client->invalidate_direct_mcp_fence();
    EXPECT_EQ(client->direct_mcp_fence_counter.load(), 8u);
}

TEST(MqttAcknowledgement, Evaluation) {
    struct Case {
        const char* ack;
        bool ok;
        const char* text;  // response on success, error otherwise
    };
    const Case cases[] = {
        {"[]", false, "Invalid MQTT command acknowledgement"},
        {R"({"statusCode":200})", false, "Invalid MQTT command acknowledgement"},
        {"[5]", false, "Invalid MQTT command acknowledgement"},
        {"not json", false, "Invalid MQTT command acknowledgement"},
        {R"([{"statusCode":403,"message":"not yours"}])", false, "HTTP 403: not yours"},
        {R"([{"error":"x"}])", false, "HTTP 500: MQTT command rejected"},
        {R"([{"statusCode":404}])", false, "HTTP 404: MQTT command rejected"},
        {R"([{"b":1,"a":2}])", true, R"({"a":2,"b":1})"},
        {R"([{"statusCode":201,"page":1},"extra"])", true, R"({"page":1,"statusCode":201})"},
    };
    for (const auto& c : cases) {
        std::string response = "unchanged";
        std::string error = "unchanged";
        EXPECT_EQ(evaluate_mqtt_acknowledgement(c.ack, response, error), c.ok) << c.ack;
        EXPECT_EQ(c.ok ? response : error, c.text) << c.ack;
        if (c.ok) {
            EXPECT_TRUE(error.empty());
        }
    }
}

TEST_F(BackendClientTest, CommandRefusedOrCutShort) {
    std::string response, error;
    script->refuse_commands = true;
    EXPECT_FALSE(mqtt_command(*client->signaling, "heartbeat", "{}", response, error, {}));
    EXPECT_EQ(error, "MQTT command could not be queued");
    script->refuse_commands = false;

    // The epoch changes while the command waits.
    script->on_command = [this] { ++script->epoch; };
    EXPECT_FALSE(mqtt_command(*client->signaling, "heartbeat", "{}", response, error, {}));
    EXPECT_EQ(error, "MQTT command was interrupted or timed out");
    ASSERT_EQ(script->cancelled.size(), 1u);
    EXPECT_EQ(script->cancelled[0], script->commands.back().ack_id);
}

TEST_F(BackendClientTest, HeartbeatCountsAndInterrupt) {
    script->auto_reply = R"([{"ok":true}])";
    std::string response, error;
    ASSERT_TRUE(client->send_ws_heartbeat(R"({"beat":1})", response, status, error));
    EXPECT_EQ(response, R"({"ok":true})");
    EXPECT_EQ(status.mqtt_heartbeats_sent, 1u);
    EXPECT_EQ(status.heartbeat_transport, "mqtt");
    EXPECT_EQ(script->commands.back().event, "heartbeat");

    // No acknowledgement; the interrupt ends the wait at its next check.
    script->auto_reply.reset();
    script->on_command = [this] { client->heartbeat_interrupt = true; };
    EXPECT_FALSE(client->send_ws_heartbeat("{}", response, status, error));
    EXPECT_EQ(error, "MQTT command was interrupted or timed out");
    EXPECT_FALSE(client->heartbeat_interrupt.load());
    EXPECT_EQ(status.mqtt_heartbeat_failures, 1u);
}

TEST_F(BackendClientTest, HeartbeatWaitKeepsDrainingTheInbox) {
    // A pushed document queued during the wait is drained by the wait itself.
    client->stash_ws_response(R"({"_mqttSnapshot":true,"budSessionBindings":[]})", false);
    script->auto_reply = R"([{}])";
    std::string response, error;
    ASSERT_TRUE(client->send_ws_heartbeat("{}", response, status, error));
    EXPECT_TRUE(client->inbox.empty());
    EXPECT_FALSE(client->authoritative_sync_required.load());
}

TEST(EncoderPlan, HasCandidate) {
    HostEncoderBackendPlan plan;
    plan.candidates = {"nvenc-h264", "mediafoundation"};
    EXPECT_FALSE(encoder_plan_has_candidate(plan, "nvenc"));  // unsupported kind
    plan.kind = HostBackendPlanKind::supported;
    EXPECT_TRUE(encoder_plan_has_candidate(plan, "nvenc"));
    EXPECT_TRUE(encoder_plan_has_candidate(plan, "foundation"));
    EXPECT_FALSE(encoder_plan_has_candidate(plan, "amf"));
    EXPECT_FALSE(encoder_plan_has_candidate(plan, ""));
    EXPECT_FALSE(encoder_plan_has_candidate(plan, nullptr));
    plan.candidates.clear();
    EXPECT_FALSE(encoder_plan_has_candidate(plan, "nvenc"));
}

TEST_F(BackendClientTest, ApprovalDecision) {
    std::string error;
    config.backend_url = "https://backend.test";
    auto fresh = make_client();
    const int before = script->created;
    EXPECT_FALSE(fresh->decide_session_approval("", true, error));
    EXPECT_EQ(error, "connection approval request is unavailable");
    EXPECT_EQ(script->created, before);  // failed before any set-up

    script->alive = false;
    EXPECT_FALSE(client->decide_session_approval("req-1", true, error));
    EXPECT_EQ(error, "MQTT signaling is not connected");
    EXPECT_TRUE(script->commands.empty());
    script->alive = true;

    script->on_command = [this] { client->heartbeat_stop_requested = true; };
    EXPECT_FALSE(client->decide_session_approval("req-1", true, error));
    EXPECT_EQ(error, "MQTT command was interrupted or timed out");
    script->on_command = {};
    client->heartbeat_stop_requested = false;

    script->auto_reply = R"([{"statusCode":200}])";
    EXPECT_TRUE(client->decide_session_approval("req-1", false, error));
    EXPECT_EQ(script->commands.back().event, "session:approval:decision");
    EXPECT_EQ(script->commands.back().payload, R"({"allow":false,"requestId":"req-1"})");
}

}  // namespace
}  // namespace tolm::host::testing
