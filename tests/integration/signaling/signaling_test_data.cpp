#include "signaling_test_data.h"

#include <chrono>
#include <ctime>

#include "integration/signaling/signaling_envelope.h"
#include "transport/codec/mqtt/mqtt.h"

namespace tolm::integration::testing {

std::int64_t unix_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string iso_utc(std::int64_t ms) {
    const std::time_t seconds = ms / 1000;
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

nlohmann::json enrollment_reply(const std::string& client_id, const std::string& generation,
                                const std::string& region) {
    const std::int64_t now = unix_ms();
    const std::string endpoint = "broker.iot." + region + ".pellaro.test";
    return {
        {"clientId", client_id},
        {"generation", generation},
        {"endpoint", endpoint},
        {"region", region},
        {"url", "wss://" + endpoint + "/mqtt"},
        {"username", "?x-amz-customauthorizer-name=local"},
        {"authorizer", "local"},
        {"topics",
         {{"publish", "pellaro/v1/up/" + client_id}, {"receive", "pellaro/v1/down/" + client_id}}},
        {"protocolVersion", 1},
        {"transport", "mqtt-wss"},
        {"keepaliveSeconds", 30},
        {"watchdogSeconds", 90},
        {"role", "controller"},
        {"credentialSource", "access-token-as-mqtt-password"},
        {"expiresAt", iso_utc(now + 3'600'000)},
        {"serverTimeMs", now}};
}

std::string envelope_text(const std::string& type, const nlohmann::json& payload,
                          const std::string& generation, const std::string& reply_to) {
    const std::int64_t now = unix_ms();
    nlohmann::json doc = {{"version", 1},
                          {"type", type},
                          {"messageId", message_uuid()},
                          {"generation", generation},
                          {"issuedAt", now},
                          {"expiresAt", now + 60000},
                          {"payload", payload}};
    if (!reply_to.empty()) doc["replyTo"] = reply_to;
    return doc.dump();
}

std::vector<std::uint8_t> publish_packet(const std::string& topic, const std::string& payload,
                                         std::uint16_t packet_id) {
    std::vector<std::uint8_t> out(topic.size() + payload.size() + 16);
    out.resize(tolm_mqtt_publish(packet_id, reinterpret_cast<const std::uint8_t*>(topic.data()),
                                 topic.size(),
                                 reinterpret_cast<const std::uint8_t*>(payload.data()),
                                 payload.size(), false, out.data(), out.size()));
    return out;
}

}  // namespace tolm::integration::testing
