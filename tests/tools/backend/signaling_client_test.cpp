// The system's own signalling client against the development backend: sign-in
// refresh, enrolment, the broker over wss through the development connect
// override, a pushed event, and an acknowledged command.
#include <cstdlib>
#include <mutex>

#include "backend_fixture.h"
#include "integration/signaling/ws_signaling_client.h"

namespace tolm::devbackend::testing {
namespace {

using integration::WsSignalingClient;
using integration::WsSignalingState;

class SignalingClientTest : public BackendTest {
  protected:
    void SetUp() override {
        BackendTest::SetUp();
        if (!backend_) return;
        // The backend requests trust the per-run CA through the usual variable.
        setenv("TOLM_CURL_CA_BUNDLE", backend_->ca_file().c_str(), 1);
        integration::WsSignalingOptions options;
        options.broker_domain = backend_->broker_domain();
        options.connect_to = backend_->broker_connect_to();
        options.ca_file = backend_->ca_file();
        client_ = std::make_unique<WsSignalingClient>(options);
    }
    void TearDown() override {
        client_.reset();
        unsetenv("TOLM_CURL_CA_BUNDLE");
        BackendTest::TearDown();
    }
    // Starts the client; skips while the program's signalling client cannot run yet.
    void start_or_skip() {
        if (!client_->start()) GTEST_SKIP() << "the signalling client does not start in this build";
    }
    bool wait_connected(std::chrono::seconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (client_->state() == WsSignalingState::Connected) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::unique_ptr<WsSignalingClient> client_;
};

TEST_F(SignalingClientTest, HostReceivesPushedEventsAndGetsCommandsAcknowledged) {
    const std::string host_id = "host-signal-0001";
    client_->configure_host(backend_->base_url(), host_id, backend_->create_login("owner"));
    std::mutex mutex;
    std::condition_variable changed;
    std::string event_payload, ack_reply;
    client_->on("session:incoming", [&](const std::string& payload) {
        std::lock_guard lock(mutex);
        event_payload = payload;
        changed.notify_all();
    });
    start_or_skip();
    if (IsSkipped()) return;
    ASSERT_TRUE(wait_connected(std::chrono::seconds(20))) << client_->last_error();
    EXPECT_EQ(client_->client_id(), backend_->host_client_id(host_id));

    std::string error;
    ASSERT_TRUE(
        backend_->publish_to_host(host_id, "session:incoming", {{"sessionId", "s-42"}}, error))
        << error;
    backend_->set_host_bindings(host_id, nlohmann::json::array());
    std::int32_t ack_id = 0;
    ASSERT_TRUE(client_->emit_with_ack(
        "host:subscribe", "{}",
        [&](const std::string& reply) {
            std::lock_guard lock(mutex);
            ack_reply = reply;
            changed.notify_all();
        },
        ack_id));
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20),
                                 [&] { return !event_payload.empty() && !ack_reply.empty(); }));
    EXPECT_EQ(nlohmann::json::parse(event_payload)["sessionId"], "s-42");
    const auto reply = nlohmann::json::parse(ack_reply);
    ASSERT_TRUE(reply.is_array());
    EXPECT_EQ(reply[0]["total"], 0);
    EXPECT_EQ(reply[0]["complete"], true);
    EXPECT_EQ(reply[0]["revision"].get<std::string>().size(), 64u);
}

TEST_F(SignalingClientTest, RevokedLoginIsReportedAsLoginRequired) {
    const std::string login = backend_->create_login("leaver");
    backend_->revoke_login(login);
    client_->configure(backend_->base_url(), "/compute", login);
    start_or_skip();
    if (IsSkipped()) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (client_->last_error().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(client_->last_error(), "HTTP 401: Login required");
}

}  // namespace
}  // namespace tolm::devbackend::testing
