// The signalling client's packet handling, commands and queue, driven without
// a broker through its shared state.
#include "integration/signaling/ws_signaling_client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "integration/signaling/ws_signaling_client_impl.h"
#include "transport/codec/mqtt/mqtt.h"

namespace tolm::integration {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Impl = WsSignalingClient::Impl;
using nlohmann::json;

constexpr std::int64_t kServerMs = 1'700'000'000'000;
const std::string kClient = "pellaro-c1";
const std::string kDown = "pellaro/v1/down/pellaro-c1";
const std::string kUp = "pellaro/v1/up/pellaro-c1";

// A client that has enrolled and opened its socket; `connect` completes the
// MQTT handshake.
std::shared_ptr<Impl> socket_open_client() {
    auto c = std::make_shared<Impl>(WsSignalingOptions{});
    c->configured = true;
    c->running = true;
    c->enrolled_client_id = kClient;
    c->generation = "gen1";
    c->publish_topic = kUp;
    c->receive_topic = kDown;
    c->clock =
        MqttClock::from_enrollment(kServerMs, kServerMs + 3'600'000, signaling_steady_ms(), 0);
    c->state = WsSignalingState::SocketOpen;
    return c;
}

Bytes packet(std::uint8_t first, const Bytes& body) {
    Bytes out{first, static_cast<std::uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::shared_ptr<Impl> connected_client() {
    auto c = socket_open_client();
    EXPECT_TRUE(c->handle_ws_message(packet(0x20, {0, 0})));
    EXPECT_TRUE(c->handle_ws_message(packet(0x90, {0, 1, 1})));
    EXPECT_EQ(c->state.load(), WsSignalingState::Connected);
    c->outbound.clear();
    return c;
}

Bytes publish(const std::string& topic, const std::string& payload, std::uint16_t id = 7) {
    Bytes out(topic.size() + payload.size() + 16);
    out.resize(tolm_mqtt_publish(id, signaling_bytes(topic), topic.size(), signaling_bytes(payload),
                                 payload.size(), false, out.data(), out.size()));
    return out;
}

// An inbound envelope valid now on the client's clock.
json envelope(const std::string& type, json payload = json::object()) {
    return {{"version", 1},
            {"type", type},
            {"messageId", message_uuid()},
            {"generation", "gen1"},
            {"issuedAt", kServerMs},
            {"expiresAt", kServerMs + 60000},
            {"payload", std::move(payload)}};
}

bool deliver(Impl& c, const json& doc, std::uint16_t id = 7) {
    return c.handle_ws_message(publish(kDown, doc.dump(), id));
}

// The envelope carried by a queued PUBLISH.
json queued_envelope(const WsSignalingClient::OutboundFrame& frame) {
    TolmMqttFrame f{};
    TolmMqttPublication p{};
    EXPECT_EQ(tolm_mqtt_read_frame(frame.bytes.data(), frame.bytes.size(), &f), 1);
    EXPECT_EQ(tolm_mqtt_read_publication(&f, &p), 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.topic), p.topic_length), kUp);
    return json::parse(std::string(reinterpret_cast<const char*>(p.payload), p.payload_length));
}

TEST(WsSignalingClient, StartBeforeConfigureIsRefused) {
    WsSignalingClient client;
    EXPECT_FALSE(client.start());
    EXPECT_EQ(client.state(), WsSignalingState::Idle);
}

TEST(WsSignalingSession, HandshakeSubscribesAndDescribesTheSession) {
    auto c = socket_open_client();
    std::vector<WsSignalingState> seen;
    c->state_handler = [&](WsSignalingState s) { seen.push_back(s); };
    ASSERT_TRUE(c->handle_ws_message(packet(0x20, {0, 0})));
    ASSERT_EQ(c->outbound.size(), 1u);
    const Bytes subscribe = c->outbound.front().bytes;
    EXPECT_EQ(subscribe[0], 0x82);
    EXPECT_EQ(subscribe[2], 0x00);
    EXPECT_EQ(subscribe[3], 0x01);      // packet id 1
    EXPECT_EQ(subscribe.back(), 0x01);  // QoS 1
    c->last_error = "HTTP 401: Login required";
    ASSERT_TRUE(c->handle_ws_message(packet(0x90, {0, 1, 1})));
    EXPECT_EQ(seen, std::vector<WsSignalingState>{WsSignalingState::Connected});
    EXPECT_EQ(c->session_description,
              R"({"clientId":"pellaro-c1","sessionQualitySupported":false,"transport":"mqtt"})");
    EXPECT_TRUE(c->last_error.empty());
}

TEST(WsSignalingSession, RefusedPacketsEndTheConnection) {
    enum class Phase { Open, ConnackSeen, Connected };
    struct Case {
        const char* name;
        Phase phase;
        Bytes bytes;
    };
    const Case cases[] = {
        {"second CONNACK", Phase::ConnackSeen, packet(0x20, {0, 0})},
        {"CONNACK refusing", Phase::Open, packet(0x20, {0, 5})},
        {"SUBACK before CONNACK", Phase::Open, packet(0x90, {0, 1, 1})},
        {"SUBACK granting failure", Phase::ConnackSeen, packet(0x90, {0, 1, 0x80})},
        {"SUBACK of another id", Phase::ConnackSeen, packet(0x90, {0, 2, 1})},
        {"publication before SUBACK", Phase::ConnackSeen, publish(kDown, "{}")},
        {"short PUBACK", Phase::Connected, packet(0x40, {1})},
        {"PUBACK of id 0", Phase::Connected, packet(0x40, {0, 0})},
        {"PINGRESP with a body", Phase::Connected, packet(0xD0, {1})},
        {"publication on another topic", Phase::Connected, publish("pellaro/v1/down/x", "{}")},
        {"bad remaining length", Phase::Connected, Bytes{0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
    };
    for (const auto& test : cases) {
        auto c = test.phase == Phase::Connected ? connected_client() : socket_open_client();
        if (test.phase == Phase::ConnackSeen) {
            ASSERT_TRUE(c->handle_ws_message(packet(0x20, {0, 0}))) << test.name;
        }
        const auto epoch = c->epoch.load();
        EXPECT_FALSE(c->handle_ws_message(test.bytes)) << test.name;
        EXPECT_EQ(c->state.load(), WsSignalingState::Disconnected) << test.name;
        EXPECT_GT(c->epoch.load(), epoch) << test.name;
    }
}

TEST(WsSignalingSession, PacketsSplitAcrossMessagesAreJoined) {
    auto c = connected_client();
    const Bytes whole = publish(kDown, envelope("x").dump());
    int calls = 0;
    c->handlers["x"] = [&](const std::string&) { ++calls; };
    ASSERT_TRUE(c->handle_ws_message(Bytes(whole.begin(), whole.begin() + 5)));
    EXPECT_EQ(calls, 0);
    ASSERT_TRUE(c->handle_ws_message(Bytes(whole.begin() + 5, whole.end())));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(c->rx_buffer.empty());
    EXPECT_FALSE(c->handle_ws_message(Bytes(131073)));
}

TEST(WsSignalingSession, InvalidEnvelopesEndTheConnection) {
    struct Case {
        const char* name;
        std::function<void(json&)> edit;
    };
    const Case cases[] = {
        {"payload is an array", [](json& e) { e["payload"] = json::array(); }},
        {"earlier generation", [](json& e) { e["generation"] = "gen0"; }},
        {"missing version", [](json& e) { e.erase("version"); }},
        {"version 2", [](json& e) { e["version"] = 2; }},
        {"issuedAt not an integer", [](json& e) { e["issuedAt"] = 1.5; }},
        {"no expiresAt", [](json& e) { e.erase("expiresAt"); }},
        {"bad messageId", [](json& e) { e["messageId"] = "not-a-uuid"; }},
    };
    for (const auto& test : cases) {
        auto c = connected_client();
        int calls = 0;
        c->handlers["x"] = [&](const std::string&) { ++calls; };
        json doc = envelope("x");
        test.edit(doc);
        EXPECT_FALSE(deliver(*c, doc)) << test.name;
        EXPECT_EQ(c->state.load(), WsSignalingState::Disconnected) << test.name;
        EXPECT_EQ(calls, 0) << test.name;
    }
    auto c = connected_client();
    EXPECT_FALSE(c->handle_ws_message(publish(kDown, "not json")));
}

TEST(WsSignalingSession, DispatchesOnceAndAcknowledgesEveryDelivery) {
    auto c = connected_client();
    std::vector<std::string> got;
    c->handlers["session:incoming"] = [&](const std::string& p) { got.push_back(p); };
    const json doc = envelope("session:incoming", {{"b", 2}, {"a", 1}});
    ASSERT_TRUE(deliver(*c, doc, 9));
    ASSERT_TRUE(deliver(*c, doc, 10));
    EXPECT_EQ(got, std::vector<std::string>{R"({"a":1,"b":2})"});
    ASSERT_EQ(c->outbound.size(), 2u);
    EXPECT_EQ(c->outbound[0].bytes, (Bytes{0x40, 0x02, 0x00, 0x09}));
    EXPECT_EQ(c->outbound[1].bytes, (Bytes{0x40, 0x02, 0x00, 0x0A}));
    EXPECT_EQ(c->state.load(), WsSignalingState::Connected);
}

TEST(WsSignalingSession, SilentlyDroppedEnvelopesKeepTheConnection) {
    auto c = connected_client();
    int calls = 0;
    for (const char* type : {"mcp.direct.call", "x"})
        c->handlers[type] = [&](const std::string&) { ++calls; };
    json stale = envelope("x");
    stale["issuedAt"] = kServerMs - 200000;
    stale["expiresAt"] = kServerMs - 140000;
    json long_lived = envelope("x");
    long_lived["expiresAt"] = kServerMs + 90001;
    const json cases[] = {
        stale,
        long_lived,
        envelope("mcp.direct.call", {{"tool", "t"}}),
        envelope("mcp.direct.call", {{"generation", "gen0"}}),
        envelope("ack", {{"result", 1}}),
    };
    for (const auto& doc : cases) EXPECT_TRUE(deliver(*c, doc)) << doc.dump();
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(c->state.load(), WsSignalingState::Connected);
    ASSERT_TRUE(deliver(*c, envelope("mcp.direct.call", {{"generation", "gen1"}})));
    EXPECT_EQ(calls, 1);
}

TEST(WsSignalingSession, SessionEndWithoutHandlerIsNotRecorded) {
    auto c = connected_client();
    const json doc = envelope("session:end", {{"sessionId", "s"}});
    ASSERT_TRUE(deliver(*c, doc));
    std::string got;
    c->handlers["session:end"] = [&](const std::string& p) { got = p; };
    ASSERT_TRUE(deliver(*c, doc));
    EXPECT_EQ(got, R"({"sessionId":"s"})");
}

TEST(WsSignalingSession, RevokedLoginRunsItsHandlerThenDisconnects) {
    auto c = connected_client();
    WsSignalingState state_in_handler = WsSignalingState::Idle;
    c->handlers["auth.revoked"] = [&](const std::string&) { state_in_handler = c->state.load(); };
    EXPECT_FALSE(deliver(*c, envelope("auth.revoked")));
    EXPECT_EQ(state_in_handler, WsSignalingState::Connected);
    EXPECT_EQ(c->state.load(), WsSignalingState::Disconnected);
}

TEST(WsSignalingSession, FullDuplicateTableEndsTheConnection) {
    auto c = connected_client();
    for (int i = 0; i < 1024; ++i) c->seen_messages.emplace(message_uuid(), kServerMs + 60000);
    EXPECT_FALSE(deliver(*c, envelope("x")));
    // Expired entries make room again.
    auto d = connected_client();
    for (int i = 0; i < 1024; ++i) d->seen_messages.emplace(message_uuid(), kServerMs - 1);
    EXPECT_TRUE(deliver(*d, envelope("x")));
    EXPECT_EQ(d->seen_messages.size(), 1u);
}

TEST(WsSignalingCommands, AcknowledgementsReachTheirCallbacks) {
    struct Case {
        json reply;
        std::string expected;
    };
    const Case cases[] = {
        {{{"result", {{"ok", true}}}}, R"([{"ok":true}])"},
        {{{"error", "x"}}, R"(["x"])"},
        {json::object(), "[null]"},
    };
    for (const auto& test : cases) {
        auto c = connected_client();
        std::vector<std::string> replies;
        std::int32_t ack = 0;
        ASSERT_TRUE(c->queue_mqtt_command(
            "session:end", R"({"sessionId":"s"})",
            [&](const std::string& r) { replies.push_back(r); }, ack));
        EXPECT_EQ(ack, 1);
        const json sent = queued_envelope(c->outbound.back());
        json reply = envelope("ack", test.reply);
        reply["replyTo"] = sent["messageId"];
        ASSERT_TRUE(deliver(*c, reply));
        // A second ack for the same request finds nothing.
        reply["messageId"] = message_uuid();
        ASSERT_TRUE(deliver(*c, reply));
        EXPECT_EQ(replies, std::vector<std::string>{test.expected});
        EXPECT_TRUE(c->acks.empty());
        EXPECT_TRUE(c->pending_requests.empty());
    }
}

TEST(WsSignalingCommands, EnvelopeFormAndRewrites) {
    auto c = connected_client();
    std::int32_t ack = 0;
    ASSERT_TRUE(c->queue_mqtt_command(
        "heartbeat", R"({"hostname":"h","label":"l","ipv6Candidates":["::1"]})", nullptr, ack));
    ASSERT_TRUE(c->queue_mqtt_command("host:subscribe", R"({"full":true})", nullptr, ack));
    ASSERT_TRUE(c->queue_mqtt_command("custom:event", "", nullptr, ack));
    ASSERT_EQ(c->outbound.size(), 3u);
    const json heartbeat = queued_envelope(c->outbound[0]);
    EXPECT_EQ(heartbeat["type"], "host:metadata");
    EXPECT_EQ(heartbeat["payload"].dump(),
              R"({"metadata":{"hostname":"h","ipv6Candidates":["::1"]}})");
    EXPECT_EQ(heartbeat["version"], 1);
    EXPECT_EQ(heartbeat["generation"], "gen1");
    EXPECT_EQ(heartbeat["expiresAt"].get<std::int64_t>(),
              heartbeat["issuedAt"].get<std::int64_t>() + 60000);
    EXPECT_GE(heartbeat["issuedAt"].get<std::int64_t>(), kServerMs);
    EXPECT_TRUE(is_message_id(heartbeat["messageId"].get<std::string>()));
    EXPECT_EQ(c->outbound[0].expires_at_ms, heartbeat["expiresAt"].get<std::int64_t>());
    EXPECT_EQ(c->outbound[0].packet_id, 2);
    EXPECT_EQ(c->outbound[0].bytes[0], 0x32);
    const json sync = queued_envelope(c->outbound[1]);
    EXPECT_EQ(sync["type"], "host:sync");
    EXPECT_EQ(sync["payload"], json::object());
    EXPECT_EQ(queued_envelope(c->outbound[2])["payload"], json::object());
}

TEST(WsSignalingCommands, RefusedCommandsQueueNothing) {
    auto c = connected_client();
    std::int32_t ack = 99;
    for (const char* type : {"ping", "auth:refresh", "route:quality", "session:quality"}) {
        EXPECT_FALSE(c->queue_mqtt_command(type, "{}", nullptr, ack)) << type;
        EXPECT_EQ(ack, 0);
    }
    for (const char* payload : {"[1]", "nope", "3"})
        EXPECT_FALSE(c->queue_mqtt_command("x", payload, nullptr, ack)) << payload;
    // 4096 bytes of envelope are allowed, 4097 are not.
    ASSERT_TRUE(c->queue_mqtt_command("x", R"({"p":""})", nullptr, ack));
    const std::size_t room = 4096 - queued_envelope(c->outbound.back()).dump().size();
    c->outbound.clear();
    EXPECT_TRUE(
        c->queue_mqtt_command("x", json{{"p", std::string(room, 'a')}}.dump(), nullptr, ack));
    EXPECT_FALSE(
        c->queue_mqtt_command("x", json{{"p", std::string(room + 1, 'a')}}.dump(), nullptr, ack));
    EXPECT_EQ(c->outbound.size(), 1u);
}

TEST(WsSignalingCommands, JoinIsAnsweredLocally) {
    auto c = connected_client();
    std::string reply;
    std::int32_t ack = 5;
    EXPECT_TRUE(c->queue_mqtt_command(
        "join", "{}", [&](const std::string& r) { reply = r; }, ack));
    EXPECT_EQ(reply, R"([{"status":"OK"}])");
    EXPECT_EQ(ack, 0);
    EXPECT_TRUE(c->outbound.empty());
    auto open = socket_open_client();
    EXPECT_FALSE(open->queue_mqtt_command("join", "{}", nullptr, ack));
}

TEST(WsSignalingCommands, PendingAcknowledgementsAreBounded) {
    auto c = connected_client();
    std::int32_t ack = 0;
    int accepted = 0;
    for (int i = 0; i < 70; ++i) {
        if (c->queue_mqtt_command(
                "x", "{}", [](const std::string&) {}, ack))
            ++accepted;
        c->outbound.clear();  // as if sent
    }
    EXPECT_EQ(accepted, 63);
    EXPECT_EQ(c->acks.size(), 63u);
}

TEST(WsSignalingCommands, PacketIdsWrapPastZero) {
    auto c = connected_client();
    c->next_packet_id = 65533;
    std::vector<std::uint16_t> ids;
    std::int32_t ack = 0;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(c->queue_mqtt_command("x", "{}", nullptr, ack));
        ids.push_back(c->outbound.back().packet_id);
    }
    EXPECT_EQ(ids, (std::vector<std::uint16_t>{65534, 65535, 1, 2}));
}

TEST(WsSignalingCommands, DisconnectDropsQueuedCommandsUncalled) {
    auto c = connected_client();
    auto witness = std::make_shared<int>(0);
    int calls = 0;
    std::int32_t ack = 0;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(c->queue_mqtt_command(
            "x", "{}", [&calls, witness](const std::string&) { ++calls; }, ack));
    }
    EXPECT_EQ(witness.use_count(), 4);
    c->set_state(WsSignalingState::Disconnected);
    EXPECT_TRUE(c->outbound.empty());
    EXPECT_TRUE(c->pending_requests.empty());
    EXPECT_EQ(witness.use_count(), 1);  // callbacks destroyed
    EXPECT_EQ(calls, 0);
}

TEST(WsSignalingCommands, CancelDropsTheFrameAndTheCallback) {
    auto c = connected_client();
    std::int32_t first = 0, second = 0;
    ASSERT_TRUE(c->queue_mqtt_command(
        "x", "{}", [](const std::string&) {}, first));
    ASSERT_TRUE(c->queue_mqtt_command(
        "y", "{}", [](const std::string&) {}, second));
    c->cancel_ack(first);
    ASSERT_EQ(c->outbound.size(), 1u);
    EXPECT_EQ(c->outbound.front().ack_id, second);
    EXPECT_EQ(c->acks.count(first), 0u);
    EXPECT_EQ(c->pending_requests.size(), 1u);
}

TEST(WsSignalingCommands, CommandsNeedAValidCredentialWindow) {
    auto c = connected_client();
    c->clock.valid_until_ms = signaling_steady_ms() - 1;
    std::int32_t ack = 0;
    EXPECT_FALSE(c->queue_mqtt_command("x", "{}", nullptr, ack));
}

TEST(WsSignalingQueue, RawPacketLimits) {
    auto c = connected_client();
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(c->send_raw(Bytes(10), false));
    EXPECT_FALSE(c->send_raw(Bytes(10), false));
    c->outbound.clear();
    EXPECT_FALSE(c->send_raw(Bytes(1048577), false));
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(c->send_raw(Bytes(1048576), false));
    EXPECT_FALSE(c->send_raw(Bytes(1), false));
    c->outbound.clear();
    c->set_state(WsSignalingState::SocketOpen);
    EXPECT_FALSE(c->send_raw(Bytes(1), true));
    EXPECT_TRUE(c->send_raw(Bytes(1), false));
    c->running = false;
    EXPECT_FALSE(c->send_raw(Bytes(1), false));
}

TEST(WsSignalingQueue, BrokerAliveNeedsRecentActivity) {
    auto c = connected_client();
    EXPECT_TRUE(c->broker_alive());
    c->last_broker_activity_ms = signaling_steady_ms() - 90000;
    EXPECT_FALSE(c->broker_alive());
    c->last_broker_activity_ms = signaling_steady_ms();
    c->set_state(WsSignalingState::SocketOpen);
    EXPECT_FALSE(c->broker_alive());
}

TEST(WsSignalingBackoff, LaddersDoubleUpToTheirCapsAndReset) {
    const WsSignalingOptions::Timings timings;
    WsSignalingBackoff backoff(timings);
    using ms = std::chrono::milliseconds;
    std::vector<long> got;
    for (bool refused : {false, false, false, true, true, true, true, true, false})
        got.push_back(backoff.next(refused).count());
    EXPECT_EQ(got,
              (std::vector<long>{1000, 2000, 4000, 60000, 120000, 240000, 300000, 300000, 8000}));
    for (int i = 0; i < 10; ++i) backoff.next(false);
    EXPECT_EQ(backoff.next(false), ms(60000));
    backoff.reset();
    EXPECT_EQ(backoff.next(false), ms(1000));
    EXPECT_EQ(backoff.next(true), ms(60000));
    EXPECT_EQ(WsSignalingBackoff::jitter(ms(1000), 0), ms(800));
    EXPECT_EQ(WsSignalingBackoff::jitter(ms(1000), 40), ms(1200));
    EXPECT_EQ(WsSignalingBackoff::jitter(ms(1000), 41), ms(800));
}

}  // namespace
}  // namespace tolm::integration
