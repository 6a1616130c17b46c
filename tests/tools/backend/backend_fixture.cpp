#include "backend_fixture.h"

#include <curl/curl.h>

#include "backend/process.h"
#include "transport/codec/mqtt/mqtt.h"

namespace tolm::devbackend::testing {

namespace {

std::size_t collect(char* data, std::size_t size, std::size_t count, void* sink) {
    static_cast<std::string*>(sink)->append(data, size * count);
    return size * count;
}

const std::uint8_t* bytes_of(const std::string& s) {
    return reinterpret_cast<const std::uint8_t*>(s.data());
}

}  // namespace

HttpReply https_post(const std::string& url, const std::string& body, const std::string& bearer,
                     const std::string& ca_file) {
    HttpReply reply;
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return reply;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    if (!bearer.empty())
        headers = curl_slist_append(headers, ("Authorization: Bearer " + bearer).c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (curl_easy_perform(curl) == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return reply;
}

bool MqttWsClient::open(const DevBackend& backend, std::string& error) {
    integration::WsConnectOptions options;
    options.user_agent = "Pellaro MQTT/1 libcurl-websocket";
    options.headers = {"Sec-WebSocket-Protocol: mqtt"};
    options.protocol = "mqtt";
    options.ca_file = backend.ca_file();
    long status = 0;
    return ws_.connect("wss://127.0.0.1:" + std::to_string(backend.wss_port()) + "/mqtt", options,
                       error, status);
}

std::vector<std::uint8_t> MqttWsClient::next_packet(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        TolmMqttFrame frame{};
        if (tolm_mqtt_read_frame(in_.data(), in_.size(), &frame) == 1) {
            std::vector<std::uint8_t> packet(in_.begin(),
                                             in_.begin() + static_cast<long>(frame.total_size));
            in_.erase(in_.begin(), in_.begin() + static_cast<long>(frame.total_size));
            return packet;
        }
        if (std::chrono::steady_clock::now() >= deadline) return {};
        integration::WsFrame ws_frame;
        std::string error;
        const auto got = ws_.receive(ws_frame, error);
        if (got == integration::WsConnection::Receive::Frame) {
            in_.insert(in_.end(), ws_frame.payload.begin(), ws_frame.payload.end());
        } else if (got == integration::WsConnection::Receive::Nothing) {
            ws_.wait_readable(std::chrono::milliseconds(50));
        } else {
            return {};
        }
    }
}

int MqttWsClient::connect(const std::string& client_id, const std::string& user,
                          const std::string& password) {
    std::vector<std::uint8_t> out(1024);
    const auto size =
        tolm_mqtt_connect(bytes_of(client_id), client_id.size(), bytes_of(user), user.size(),
                          bytes_of(password), password.size(), out.data(), out.size());
    std::string error;
    if (size == 0 ||
        !ws_.send_frame(integration::WsOpcode::Binary, std::span(out.data(), size), error)) {
        return -1;
    }
    const auto packet = next_packet(std::chrono::seconds(10));
    if (packet.size() != 4 || packet[0] != 0x20) return -1;
    return packet[3];
}

int MqttWsClient::subscribe(std::uint16_t packet_id, const std::string& topic) {
    // Built by hand: the client codec refuses wildcard filters, which the
    // broker's refusal is tested with.
    std::vector<std::uint8_t> out = {0x82,
                                     static_cast<std::uint8_t>(5 + topic.size()),
                                     static_cast<std::uint8_t>(packet_id >> 8),
                                     static_cast<std::uint8_t>(packet_id & 0xFF),
                                     static_cast<std::uint8_t>(topic.size() >> 8),
                                     static_cast<std::uint8_t>(topic.size() & 0xFF)};
    if (topic.size() > 100) return -1;
    out.insert(out.end(), topic.begin(), topic.end());
    out.push_back(1);
    std::string error;
    if (!ws_.send_frame(integration::WsOpcode::Binary, out, error)) return -1;
    const auto packet = next_packet(std::chrono::seconds(10));
    if (packet.size() != 5 || packet[0] != 0x90) return -1;
    return packet[4];
}

bool MqttWsClient::publish(std::uint16_t packet_id, const std::string& topic,
                           const std::string& payload) {
    std::vector<std::uint8_t> out(payload.size() + topic.size() + 64);
    const auto size = tolm_mqtt_publish(packet_id, bytes_of(topic), topic.size(), bytes_of(payload),
                                        payload.size(), false, out.data(), out.size());
    std::string error;
    return size != 0 &&
           ws_.send_frame(integration::WsOpcode::Binary, std::span(out.data(), size), error);
}

bool MqttWsClient::next_publication(std::string& topic, std::string& payload,
                                    std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto packet = next_packet(std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()));
        if (packet.empty()) return false;
        if ((packet[0] & 0xF0) != 0x30) continue;  // PUBACKs and the like
        TolmMqttFrame frame{};
        TolmMqttPublication publication{};
        if (tolm_mqtt_read_frame(packet.data(), packet.size(), &frame) != 1 ||
            tolm_mqtt_read_publication(&frame, &publication) != 1) {
            return false;
        }
        topic.assign(reinterpret_cast<const char*>(publication.topic), publication.topic_length);
        payload.assign(reinterpret_cast<const char*>(publication.payload),
                       publication.payload_length);
        std::uint8_t ack[8];
        const auto size = tolm_mqtt_puback(publication.packet_id, ack, sizeof ack);
        std::string error;
        ws_.send_frame(integration::WsOpcode::Binary, std::span(ack, size), error);
        return true;
    }
    return false;
}

void BackendTest::SetUp() {
    if (find_program("mosquitto").empty() || find_program("openssl").empty()) {
        GTEST_SKIP() << "mosquitto or openssl is not installed";
    }
    std::string error;
    backend_ = DevBackend::start(options_, error);
    ASSERT_TRUE(backend_) << error;
}

std::string BackendTest::access_token(const std::string& user) {
    const auto reply = post("/auth/refresh", {{"refreshToken", backend_->create_login(user)}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json().value("access_token", "");
}

nlohmann::json BackendTest::enroll(const std::string& bearer, const nlohmann::json& body,
                                   bool attended) {
    const auto reply =
        post(attended ? "/mqtt/attended/enrollments" : "/mqtt/enrollments", body, bearer);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json();
}

}  // namespace tolm::devbackend::testing
