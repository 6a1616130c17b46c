// The signalling client against a scripted broker over wss on loopback, for
// what a real broker does not do on request.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "backend/test_ca.h"
#include "fake_wss_broker.h"
#include "integration/signaling/signaling_envelope.h"
#include "integration/signaling/ws_connection.h"
#include "integration/signaling/ws_signaling_client.h"
#include "integration/support/http_test_server.h"
#include "signaling_test_data.h"
#include "transport/codec/mqtt/mqtt.h"

namespace tolm::integration {
namespace {

using nlohmann::json;
using testing::Bytes;
using testing::eventually;
using testing::FakeWssBroker;
using testing::FakeWssConnection;
using namespace std::chrono_literals;

const std::string kRegion = "us-local-1";
const std::string kEndpoint = "broker.iot." + kRegion + ".pellaro.test";
const std::string kClientId = "pellaro-c-1";
const std::string kDown = "pellaro/v1/down/" + kClientId;
const std::string kUp = "pellaro/v1/up/" + kClientId;

Bytes event_packet(const std::string& type, const json& payload, std::uint16_t packet_id = 3,
                   const std::string& reply_to = {}) {
    return testing::publish_packet(kDown, testing::envelope_text(type, payload, "gen1", reply_to),
                                   packet_id);
}

// Topic and envelope of a PUBLISH the client sent.
json published_envelope(const Bytes& packet, std::string* topic = nullptr) {
    TolmMqttFrame frame{};
    TolmMqttPublication publication{};
    if (tolm_mqtt_read_frame(packet.data(), packet.size(), &frame) != 1 ||
        tolm_mqtt_read_publication(&frame, &publication) != 1) {
        return nullptr;
    }
    if (topic != nullptr)
        topic->assign(reinterpret_cast<const char*>(publication.topic), publication.topic_length);
    return json::parse(
        std::string(reinterpret_cast<const char*>(publication.payload), publication.payload_length),
        nullptr, false);
}

std::uint16_t packet_id_of(const Bytes& packet) {
    TolmMqttFrame frame{};
    TolmMqttPublication publication{};
    if (tolm_mqtt_read_frame(packet.data(), packet.size(), &frame) != 1 ||
        tolm_mqtt_read_publication(&frame, &publication) != 1) {
        return 0;
    }
    return publication.packet_id;
}

bool contains(const Bytes& bytes, const std::string& text) {
    return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

class SignalingFakeBroker : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/pellaro-signal-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
        std::string error;
        if (!devbackend::make_test_certificates(dir_, {kEndpoint}, certs_, error))
            GTEST_SKIP() << "no test certificates: " << error;
        enrolment_ =
            std::make_unique<testing::HttpTestServer>([this](const testing::HttpTestRequest&) {
                std::lock_guard lock(mutex_);
                return reply_;
            });
        reply_ = testing::HttpTestResponse(
            200, testing::enrollment_reply(kClientId, "gen1", kRegion).dump());
    }

    void TearDown() override {
        client_.reset();
        broker_.reset();
        enrolment_.reset();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    void serve(FakeWssBroker::Script script) {
        broker_ =
            std::make_unique<FakeWssBroker>(certs_.cert_file, certs_.key_file, std::move(script));
    }

    void set_reply(int status, const std::string& body) {
        std::lock_guard lock(mutex_);
        reply_ = testing::HttpTestResponse(status, body);
    }

    // A controller client aimed at the scripted broker; records its states.
    WsSignalingClient& make_client(WsSignalingOptions::Timings timings = {}) {
        WsSignalingOptions options;
        options.broker_domain = "pellaro.test";
        options.connect_to = "127.0.0.1:" + std::to_string(broker_->port());
        options.ca_file = certs_.ca_file;
        options.timings = timings;
        client_ = std::make_unique<WsSignalingClient>(options);
        client_->configure("http://127.0.0.1:" + std::to_string(enrolment_->port()) + "/",
                           "/compute", "token-abc");
        client_->set_state_handler([this](WsSignalingState s) {
            std::lock_guard lock(mutex_);
            states_.push_back(s);
        });
        return *client_;
    }

    bool saw(WsSignalingState state) {
        std::lock_guard lock(mutex_);
        return std::find(states_.begin(), states_.end(), state) != states_.end();
    }

    std::vector<WsSignalingState> states() {
        std::lock_guard lock(mutex_);
        return states_;
    }

    std::string dir_;
    devbackend::TestCertificates certs_;
    std::mutex mutex_;
    testing::HttpTestResponse reply_;
    std::vector<WsSignalingState> states_;
    std::unique_ptr<testing::HttpTestServer> enrolment_;
    std::unique_ptr<FakeWssBroker> broker_;
    std::unique_ptr<WsSignalingClient> client_;
};

TEST_F(SignalingFakeBroker, EnrolsConnectsSubscribesAndDisconnectsOnStop) {
    std::atomic<bool> disconnect_seen{false};
    Bytes connect;
    std::string request;
    serve([&](FakeWssConnection& c) {
        connect = c.handshake();
        request = c.request();
        const Bytes last = c.next_packet();
        disconnect_seen = last == Bytes{0xE0, 0x00};
    });
    auto& client = make_client();
    ASSERT_TRUE(client.start());
    EXPECT_TRUE(client.start());  // already running: nothing more
    ASSERT_TRUE(eventually([&] { return client.state() == WsSignalingState::Connected; }));
    EXPECT_EQ(client.client_id(), kClientId);
    EXPECT_EQ(client.namespace_payload(),
              R"({"clientId":"pellaro-c-1","sessionQualitySupported":false,"transport":"mqtt"})");
    EXPECT_TRUE(client.broker_alive());
    EXPECT_GT(client.server_time_upper_ms(), 0);
    client.stop();
    EXPECT_EQ(client.state(), WsSignalingState::Idle);
    broker_.reset();  // joins the script
    EXPECT_TRUE(disconnect_seen);
    EXPECT_NE(request.find("GET /mqtt HTTP/1.1\r\n"), std::string::npos);
    EXPECT_NE(request.find("\r\nHost: " + kEndpoint), std::string::npos);
    EXPECT_NE(request.find("\r\nUser-Agent: Pellaro MQTT/1 libcurl-websocket\r\n"),
              std::string::npos);
    EXPECT_NE(request.find("\r\nSec-WebSocket-Protocol: mqtt\r\n"), std::string::npos);
    EXPECT_TRUE(contains(connect, kClientId));
    EXPECT_TRUE(contains(connect, "?x-amz-customauthorizer-name=local"));
    EXPECT_TRUE(contains(connect, "token-abc"));  // the access token is the password
    const auto requests = enrolment_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/mqtt/enrollments");
    EXPECT_EQ(requests[0].body, R"({"role":"controller"})");
    EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer token-abc");
    EXPECT_EQ(states(), (std::vector<WsSignalingState>{
                            WsSignalingState::Connecting, WsSignalingState::SocketOpen,
                            WsSignalingState::Connected, WsSignalingState::Disconnected,
                            WsSignalingState::Idle}));
}

TEST_F(SignalingFakeBroker, EventsCommandsAndResendsWithDup) {
    std::atomic<bool> done{false};
    Bytes first, second;
    serve([&](FakeWssConnection& c) {
        if (c.handshake().empty()) return;
        c.send_mqtt(event_packet("session:incoming", {{"sessionId", "s1"}}));
        // The command, withheld PUBACK, then its retransmission.
        const auto next_publish = [&c] {
            Bytes packet;
            do {
                packet = c.next_packet();
            } while (!packet.empty() && (packet[0] & 0xF0) != 0x30);
            return packet;
        };
        first = next_publish();
        second = next_publish();
        const std::uint16_t id = packet_id_of(second);
        c.send_mqtt(
            {0x40, 0x02, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)});
        const json sent = published_envelope(first);
        if (sent.is_object())
            c.send_mqtt(event_packet("ack", {{"result", {{"ok", true}}}}, 4, sent["messageId"]));
        eventually([&] { return done.load(); });
    });
    WsSignalingOptions::Timings timings;
    timings.resend_interval = 100ms;
    auto& client = make_client(timings);
    std::mutex got_mutex;
    std::string event, reply;
    client.on("session:incoming", [&](const std::string& p) {
        std::lock_guard lock(got_mutex);
        event = p;
    });
    ASSERT_TRUE(client.start());
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(got_mutex);
        return !event.empty();
    }));
    EXPECT_EQ(event, R"({"sessionId":"s1"})");
    std::int32_t ack = 0;
    ASSERT_TRUE(client.emit_with_ack(
        "session:end", R"({"sessionId":"s1"})",
        [&](const std::string& r) {
            std::lock_guard lock(got_mutex);
            reply = r;
        },
        ack));
    EXPECT_GT(ack, 0);
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(got_mutex);
        return !reply.empty();
    }));
    done = true;
    EXPECT_EQ(reply, R"([{"ok":true}])");
    ASSERT_GT(first.size(), 4u);
    ASSERT_EQ(first.size(), second.size());
    EXPECT_EQ(first[0], 0x32);
    EXPECT_EQ(second[0], 0x3A);  // DUP set, otherwise the same packet
    EXPECT_TRUE(std::equal(first.begin() + 1, first.end(), second.begin() + 1));
    std::string topic;
    const json sent = published_envelope(first, &topic);
    EXPECT_EQ(topic, kUp);
    EXPECT_EQ(sent["type"], "session:end");
    EXPECT_EQ(sent["generation"], "gen1");
}

TEST_F(SignalingFakeBroker, RefusedUpgradeRetriesOnTheCredentialLadder) {
    serve([](FakeWssConnection& c) {
        if (c.read_request()) c.refuse_upgrade(401);
    });
    WsSignalingOptions::Timings timings;
    timings.fast_backoff = std::chrono::hours(1);  // an ordinary failure would wait this long
    timings.slow_backoff = 20ms;
    auto& client = make_client(timings);
    ASSERT_TRUE(client.start());
    EXPECT_TRUE(eventually([&] { return broker_->connections() >= 2; }));
    EXPECT_TRUE(saw(WsSignalingState::Disconnected));
    EXPECT_FALSE(saw(WsSignalingState::SocketOpen));
    EXPECT_EQ(client.last_error(), "");  // an upgrade refusal leaves it alone
}

TEST_F(SignalingFakeBroker, TextFrameEndsTheConnectionAndTheClientReconnects) {
    std::atomic<bool> closed{false};
    serve([&](FakeWssConnection& c) {
        if (c.handshake().empty()) return;
        if (c.index() == 0) {
            c.send_frame(0x81, {'h', 'i'});
            closed = c.wait_closed();
        } else {
            c.wait_closed();
        }
    });
    WsSignalingOptions::Timings timings;
    timings.fast_backoff = 20ms;
    auto& client = make_client(timings);
    ASSERT_TRUE(client.start());
    ASSERT_TRUE(eventually([&] { return broker_->connections() >= 2; }));
    ASSERT_TRUE(eventually([&] { return client.state() == WsSignalingState::Connected; }));
    EXPECT_TRUE(closed);
    const auto seen = states();
    ASSERT_GE(seen.size(), 5u);
    EXPECT_EQ(seen[2], WsSignalingState::Connected);
    EXPECT_EQ(seen[3], WsSignalingState::Disconnected);
    EXPECT_EQ(seen[4], WsSignalingState::Connecting);
}

TEST_F(SignalingFakeBroker, SilentBrokerBeforeSubscribingEndsTheAttempt) {
    std::atomic<bool> closed{false};
    serve([&](FakeWssConnection& c) {
        if (!c.read_request()) return;
        c.accept_upgrade();
        c.next_packet();  // CONNECT, never answered
        closed = c.wait_closed();
    });
    WsSignalingOptions::Timings timings;
    timings.connected_within = 300ms;
    timings.fast_backoff = std::chrono::hours(1);
    auto& client = make_client(timings);
    ASSERT_TRUE(client.start());
    ASSERT_TRUE(eventually([&] { return saw(WsSignalingState::Disconnected); }));
    broker_.reset();
    EXPECT_TRUE(closed);
    EXPECT_FALSE(saw(WsSignalingState::Connected));
}

TEST_F(SignalingFakeBroker, SilentBrokerAfterConnectingIsDropped) {
    std::atomic<bool> pinged{false}, closed{false};
    serve([&](FakeWssConnection& c) {
        if (c.handshake().empty()) return;
        pinged = c.next_packet() == Bytes{0xC0, 0x00};  // PINGREQ, no PINGRESP
        closed = c.wait_closed();
    });
    WsSignalingOptions::Timings timings;
    timings.ping_interval = 50ms;
    timings.broker_silence = 400ms;
    timings.fast_backoff = std::chrono::hours(1);
    auto& client = make_client(timings);
    ASSERT_TRUE(client.start());
    ASSERT_TRUE(eventually([&] { return saw(WsSignalingState::Disconnected); }));
    broker_.reset();
    EXPECT_TRUE(saw(WsSignalingState::Connected));
    EXPECT_TRUE(pinged);
    EXPECT_TRUE(closed);
    EXPECT_FALSE(client.broker_alive());
}

TEST_F(SignalingFakeBroker, MessageSizeLimit) {
    std::atomic<bool> closed{false};
    serve([&](FakeWssConnection& c) {
        if (c.handshake().empty()) return;
        // 131072 bytes of PINGRESPs are one acceptable message.
        Bytes pings;
        for (int i = 0; i < 65536; ++i) pings.insert(pings.end(), {0xD0, 0x00});
        c.send_mqtt(pings);
        c.send_mqtt(event_packet("x", {{"n", 1}}));
        // One byte more is not.
        c.send_mqtt(Bytes(131073, 0xD0));
        closed = c.wait_closed();
    });
    WsSignalingOptions::Timings timings;
    timings.fast_backoff = std::chrono::hours(1);
    auto& client = make_client(timings);
    std::atomic<int> events{0};
    client.on("x", [&](const std::string&) { ++events; });
    ASSERT_TRUE(client.start());
    ASSERT_TRUE(eventually([&] { return saw(WsSignalingState::Disconnected); }));
    broker_.reset();
    EXPECT_EQ(events.load(), 1);
    EXPECT_TRUE(closed);
}

TEST_F(SignalingFakeBroker, WritingToAVanishedPeerIsAnErrorNotASignal) {
    serve([](FakeWssConnection& c) {
        if (c.read_request()) c.accept_upgrade();
    });
    WsConnection ws;
    WsConnectOptions options;
    options.protocol = "mqtt";
    options.ca_file = certs_.ca_file;
    options.connect_to = "127.0.0.1:" + std::to_string(broker_->port());
    std::string error;
    long status = 0;
    ASSERT_TRUE(ws.connect("wss://" + kEndpoint + "/mqtt", options, error, status)) << error;
    broker_.reset();  // closes its end
    bool failed = false;
    for (int i = 0; i < 200 && !failed; ++i) {
        failed = !ws.send_frame(WsOpcode::Binary, Bytes(1000, 1), error);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(failed);
}

TEST_F(SignalingFakeBroker, HandlerMayDestroyTheClient) {
    std::atomic<bool> closed{false};
    serve([&](FakeWssConnection& c) {
        if (c.handshake().empty()) return;
        // Two events in one message: the second must not reach a destroyed client.
        Bytes both = event_packet("x", json::object(), 3);
        const Bytes second = event_packet("x", json::object(), 4);
        both.insert(both.end(), second.begin(), second.end());
        c.send_mqtt(both);
        closed = c.wait_closed();
    });
    auto& client = make_client();
    auto witness = std::make_shared<int>(0);
    std::weak_ptr<int> watch = witness;
    std::atomic<int> calls{0};
    client.on("x", [this, &calls, witness](const std::string&) {
        ++calls;
        client_.reset();  // the owner drops the client from inside its handler
    });
    witness.reset();
    ASSERT_TRUE(client.start());
    // The handler's copy in the client's table goes when the worker lets go.
    ASSERT_TRUE(eventually([&] { return watch.expired(); }));
    broker_.reset();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(closed);
}

TEST_F(SignalingFakeBroker, HandlerMayStopAndStartAgain) {
    serve([&](FakeWssConnection& c) {
        if (c.handshake().empty()) return;
        if (c.index() == 0) c.send_mqtt(event_packet("restart", json::object()));
        c.wait_closed();
    });
    auto& client = make_client();
    std::atomic<bool> restarted{false};
    client.on("restart", [&](const std::string&) {
        client.stop();
        EXPECT_EQ(client.state(), WsSignalingState::Idle);
        restarted = client.start();
    });
    ASSERT_TRUE(client.start());
    ASSERT_TRUE(eventually([&] { return broker_->connections() >= 2; }));
    ASSERT_TRUE(eventually([&] { return client.state() == WsSignalingState::Connected; }));
    EXPECT_TRUE(restarted);
    client.stop();
    EXPECT_EQ(client.state(), WsSignalingState::Idle);
}

TEST_F(SignalingFakeBroker, EnrolmentFailures) {
    struct Case {
        int status;
        std::string body;
        std::string last_error;
        bool retried;  // with the credential ladder at 20 ms and the other at 1 h
    };
    const Case cases[] = {
        {401, R"({"message":"no"})", "HTTP 401: Login required", true},
        {403, R"({"message":"no"})", "HTTP 403: Signaling permission denied", true},
        {403, R"({"code":"CLIENT_LOGIN_REQUIRED"})", "HTTP 403: CLIENT_LOGIN_REQUIRED", false},
        {500, "oops", "Signaling service is temporarily unavailable", false},
        {200, R"({"clientId":"x"})", "Signaling service is temporarily unavailable", false},
    };
    serve([](FakeWssConnection&) {});
    for (const auto& test : cases) {
        set_reply(test.status, test.body);
        const std::size_t before = enrolment_->requests().size();
        WsSignalingOptions::Timings timings;
        timings.fast_backoff = std::chrono::hours(1);
        timings.slow_backoff = 20ms;
        auto& client = make_client(timings);
        ASSERT_TRUE(client.start());
        ASSERT_TRUE(eventually([&] { return !client.last_error().empty(); })) << test.body;
        EXPECT_EQ(client.last_error(), test.last_error);
        if (test.retried) {
            EXPECT_TRUE(eventually([&] { return enrolment_->requests().size() >= before + 2; }))
                << test.status;
        }
        // A retried case flips to enrolling every 20 ms; it rests disconnected in between.
        EXPECT_TRUE(eventually([&] { return client.state() == WsSignalingState::Disconnected; }))
            << test.status;
        client_.reset();
    }
    EXPECT_EQ(broker_->connections(), 0);
}

}  // namespace
}  // namespace tolm::integration
