// The signalling client end to end against the local development backend:
// HTTPS enrolment, mosquitto over wss with the run's test CA, events, commands
// with acknowledgements, and a broker restart.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "backend/dev_backend.h"
#include "backend/process.h"
#include "fake_wss_broker.h"
#include "integration/signaling/ws_signaling_client.h"

namespace tolm::integration {
namespace {

using nlohmann::json;
using testing::eventually;

const std::string kHostId = "host-e2e-0001";

// Collects what reaches a handler or callback on the worker thread.
class Inbox {
  public:
    std::function<void(const std::string&)> sink() {
        return [this](const std::string& text) {
            std::lock_guard lock(mutex_);
            texts_.push_back(text);
        };
    }
    std::vector<std::string> texts() {
        std::lock_guard lock(mutex_);
        return texts_;
    }
    std::size_t size() { return texts().size(); }

  private:
    std::mutex mutex_;
    std::vector<std::string> texts_;
};

class SignalingDevBackend : public ::testing::Test {
  protected:
    void SetUp() override {
        if (devbackend::find_program("mosquitto").empty() ||
            devbackend::find_program("openssl").empty()) {
            GTEST_SKIP() << "mosquitto or openssl is not installed";
        }
        std::string error;
        backend_ = devbackend::DevBackend::start(devbackend::DevBackendOptions{}, error);
        ASSERT_TRUE(backend_) << error;
        // The backend's HTTPS certificate comes from the run's CA too.
        ::setenv("TOLM_CURL_CA_BUNDLE", backend_->ca_file().c_str(), 1);
    }

    void TearDown() override {
        client_.reset();
        backend_.reset();
        ::unsetenv("TOLM_CURL_CA_BUNDLE");
    }

    WsSignalingClient& make_client() {
        WsSignalingOptions options;
        options.broker_domain = backend_->broker_domain();
        options.connect_to = backend_->broker_connect_to();
        client_ = std::make_unique<WsSignalingClient>(options);
        return *client_;
    }

    bool connected() {
        return eventually([&] { return client_->state() == WsSignalingState::Connected; });
    }

    std::unique_ptr<devbackend::DevBackend> backend_;
    std::unique_ptr<WsSignalingClient> client_;
};

TEST_F(SignalingDevBackend, HostReceivesEventsAndGetsAcknowledgements) {
    auto& client = make_client();
    client.configure_host(backend_->base_url(), kHostId, backend_->create_login("alice"));
    Inbox events, replies;
    client.on("session:incoming", events.sink());
    ASSERT_TRUE(client.start());
    ASSERT_TRUE(connected()) << client.last_error();
    EXPECT_EQ(client.client_id(), backend_->host_client_id(kHostId));
    EXPECT_EQ(client.client_id().rfind("pellaro-h-", 0), 0u);

    std::string error;
    ASSERT_TRUE(
        backend_->publish_to_host(kHostId, "session:incoming", {{"sessionId", "s1"}}, error))
        << error;
    ASSERT_TRUE(eventually([&] { return events.size() == 1; }));
    EXPECT_EQ(events.texts()[0], R"({"sessionId":"s1"})");

    std::int32_t ack = 0;
    ASSERT_TRUE(client.emit_with_ack("test:echo", R"({"sessionId":"s1"})", replies.sink(), ack));
    ASSERT_TRUE(eventually([&] { return replies.size() == 1; }));
    EXPECT_EQ(replies.texts()[0], R"([{"ok":true}])");
    const auto command = backend_->wait_for_command("test:echo", std::chrono::seconds(5));
    ASSERT_TRUE(command);
    EXPECT_EQ(command->payload, json({{"sessionId", "s1"}}));
    EXPECT_EQ(command->host_id, kHostId);

    ASSERT_TRUE(client.emit("heartbeat", R"({"hostname":"pc","label":"dropped"})"));
    ASSERT_TRUE(eventually([&] { return backend_->host_metadata(kHostId).has_value(); }));
    EXPECT_EQ(*backend_->host_metadata(kHostId), json({{"hostname", "pc"}}));
}

TEST_F(SignalingDevBackend, CommandErrorsReachTheCallback) {
    auto& client = make_client();
    client.configure(backend_->base_url(), "/compute", backend_->create_login("bob"));
    backend_->set_command_handler("route:offer", [](const devbackend::ReceivedCommand&) {
        devbackend::CommandReply reply;
        reply.error_status = 404;
        reply.error_message = "No such session";
        return reply;
    });
    ASSERT_TRUE(client.start());
    ASSERT_TRUE(connected()) << client.last_error();
    Inbox replies;
    std::int32_t ack = 0;
    ASSERT_TRUE(client.emit_with_ack("route:offer", "{}", replies.sink(), ack));
    ASSERT_TRUE(eventually([&] { return replies.size() == 1; }));
    const json reply = json::parse(replies.texts()[0]);
    ASSERT_TRUE(reply.is_array());
    EXPECT_EQ(reply[0]["statusCode"], 404);
}

TEST_F(SignalingDevBackend, SurvivesABrokerRestart) {
    auto& client = make_client();
    client.configure_host(backend_->base_url(), kHostId, backend_->create_login("carol"));
    Inbox events;
    client.on("wake:request", events.sink());
    ASSERT_TRUE(client.start());
    ASSERT_TRUE(connected()) << client.last_error();
    const auto epoch = client.epoch();

    ASSERT_TRUE(backend_->stop_broker());
    ASSERT_TRUE(eventually([&] { return client.state() != WsSignalingState::Connected; }));
    EXPECT_FALSE(client.broker_alive());
    std::string error;
    ASSERT_TRUE(backend_->start_broker(error)) << error;
    ASSERT_TRUE(connected()) << client.last_error();
    EXPECT_GT(client.epoch(), epoch);
    EXPECT_EQ(client.last_error(), "");

    ASSERT_TRUE(backend_->publish_to_host(kHostId, "wake:request", {{"mac", "x"}}, error)) << error;
    EXPECT_TRUE(eventually([&] { return events.size() == 1; }));
}

TEST_F(SignalingDevBackend, RevokedLoginIsReportedAsLoginRequired) {
    auto& client = make_client();
    const std::string login = backend_->create_login("dave");
    backend_->revoke_login(login);
    client.configure(backend_->base_url(), "/compute", login);
    ASSERT_TRUE(client.start());
    ASSERT_TRUE(eventually([&] { return !client.last_error().empty(); }));
    // The refresh is refused: a sign-in refusal, retried on the slow ladder.
    EXPECT_EQ(client.last_error(), "HTTP 401: Login required");
    EXPECT_TRUE(eventually([&] { return client.state() == WsSignalingState::Disconnected; }));
    client.stop();
    EXPECT_EQ(client.state(), WsSignalingState::Idle);
}

}  // namespace
}  // namespace tolm::integration
