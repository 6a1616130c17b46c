#pragma once

// Starts one development backend per test and talks to it over HTTPS (libcurl)
// and over MQTT on its secure WebSocket listener.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backend/dev_backend.h"
#include "integration/signaling/ws_connection.h"

namespace tolm::devbackend::testing {

struct HttpReply {
    long status = 0;
    std::string body;
    nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

HttpReply https_post(const std::string& url, const std::string& body, const std::string& bearer,
                     const std::string& ca_file);

// One MQTT 3.1.1 session over wss, driven packet by packet.
class MqttWsClient {
  public:
    // Connects to the broker's listener (by address, the certificate also names it).
    bool open(const DevBackend& backend, std::string& error);
    // Sends CONNECT and returns the CONNACK return code, or -1.
    int connect(const std::string& client_id, const std::string& user, const std::string& password);
    // Sends SUBSCRIBE and returns the granted code (1 for QoS 1, 0x80 refused), or -1.
    int subscribe(std::uint16_t packet_id, const std::string& topic);
    bool publish(std::uint16_t packet_id, const std::string& topic, const std::string& payload);
    // The next complete MQTT packet, empty on time-out or failure.
    std::vector<std::uint8_t> next_packet(std::chrono::milliseconds timeout);
    // The payload of the next QoS 1 publication (answering it with PUBACK), or nothing.
    bool next_publication(std::string& topic, std::string& payload,
                          std::chrono::milliseconds timeout);

  private:
    integration::WsConnection ws_;
    std::vector<std::uint8_t> in_;
};

// One request and the status the backend must answer it with.
struct StatusCase {
    std::string path;
    nlohmann::json body;
    std::string bearer;
    long status;
};

class BackendTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override { backend_.reset(); }

    HttpReply post(const std::string& path, const nlohmann::json& body,
                   const std::string& bearer = {}) {
        return https_post(backend_->base_url() + path, body.dump(), bearer, backend_->ca_file());
    }
    void expect_statuses(const std::vector<StatusCase>& cases) {
        for (const auto& c : cases) {
            EXPECT_EQ(post(c.path, c.body, c.bearer).status, c.status)
                << c.path << " " << c.body.dump();
        }
    }
    // Access token through "/auth/refresh" for a fresh login of `user`.
    std::string access_token(const std::string& user);
    // Enrols and returns the reply; fails the test on a non-200 status.
    nlohmann::json enroll(const std::string& bearer, const nlohmann::json& body,
                          bool attended = false);

    DevBackendOptions options_;
    std::unique_ptr<DevBackend> backend_;
};

}  // namespace tolm::devbackend::testing
