// The MQTT session of the signalling client: inbound packets, envelope checks,
// dispatch to handlers and acknowledgement callbacks, and outbound commands.
#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "integration/signaling/ws_signaling_client_impl.h"
#include "transport/codec/mqtt/mqtt.h"

namespace tolm::integration {
namespace {

constexpr std::array<const char*, 59> kHeartbeatKeys = {
    "hostname",
    "appVersion",
    "build",
    "displayCount",
    "protocolVersion",
    "transportVersion",
    "maxClients",
    "maxPlayers",
    "guestAccess",
    "os",
    "address",
    "lanAddresses",
    "networkInfo",
    "port",
    "localPort",
    "publicAddress",
    "publicPort",
    "externalAddress",
    "externalPort",
    "natType",
    "codec",
    "videoCodec",
    "mediaCapabilities",
    "productCapabilities",
    "width",
    "height",
    "fps",
    "captureBackend",
    "encoderBackend",
    "audioBackend",
    "inputBackend",
    "captureReady",
    "encoderReady",
    "audioReady",
    "inputReady",
    "quicConnected",
    "connectedClients",
    "activeSessions",
    "sessionCount",
    "activeSessionDetails",
    "activeSessionPorts",
    "lastError",
    "reservedClientPortListenersReady",
    "supportedVideoCodecs",
    "codecAliases",
    "encoderBackends",
    "decoderBackends",
    "rendererBackends",
    "preferredCodec",
    "hardwareEncode",
    "hardwareDecode",
    "yuv444",
    "allowClientRecording",
    "enableClientRecording",
    "remoteTerminal",
    "enableRemoteTerminal",
    "remotePrinter",
    "enableRemotePrinter",
    "ipv6Candidates",
};

bool is_direct_mcp(const std::string& type) {
    return type == "mcp.direct.connect" || type == "mcp.direct.wake" || type == "mcp.direct.call";
}

}  // namespace

std::vector<std::uint8_t> signaling_packet(
    std::size_t capacity, const std::function<std::uint64_t(std::uint8_t*, std::uint64_t)>& write) {
    std::vector<std::uint8_t> out(capacity);
    out.resize(write(out.data(), out.size()));
    return out;
}

const std::uint8_t* signaling_bytes(const std::string& text) {
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

nlohmann::json heartbeat_metadata_payload(const nlohmann::json& caller) {
    nlohmann::json metadata = nlohmann::json::object();
    for (const char* key : kHeartbeatKeys) {
        if (auto it = caller.find(key); it != caller.end()) metadata[key] = *it;
    }
    return {{"metadata", metadata}};
}

void WsSignalingClient::Impl::note_broker_activity() {
    last_broker_activity_ms.store(std::max<std::int64_t>(signaling_steady_ms(), 1));
}

bool WsSignalingClient::Impl::handle_ws_message(const std::vector<std::uint8_t>& message) {
    if (rx_buffer.size() + message.size() > kSignalingMaxPacket) {
        set_state(WsSignalingState::Disconnected);
        return false;
    }
    rx_buffer.insert(rx_buffer.end(), message.begin(), message.end());
    for (;;) {
        if (stopping()) return true;
        TolmMqttFrame frame{};
        const int read = tolm_mqtt_read_frame(rx_buffer.data(), rx_buffer.size(), &frame);
        if (read == 0) return true;
        if (read < 0) {
            set_state(WsSignalingState::Disconnected);
            return false;
        }
        const std::uint8_t first = frame.first_byte;
        std::vector<std::uint8_t> body(frame.body, frame.body + frame.body_length);
        rx_buffer.erase(rx_buffer.begin(),
                        rx_buffer.begin() + static_cast<std::ptrdiff_t>(frame.total_size));
        if (!handle_mqtt_packet(first, body)) {
            if (stopping()) return true;
            set_state(WsSignalingState::Disconnected);
            return false;
        }
    }
}

bool WsSignalingClient::Impl::handle_mqtt_packet(std::uint8_t first_byte,
                                                 const std::vector<std::uint8_t>& body) {
    switch (first_byte) {
        case TOLM_MQTT_CONNACK: {
            if (connack_seen || body != std::vector<std::uint8_t>{0x00, 0x00}) return false;
            connack_seen = true;
            note_broker_activity();
            std::string topic;
            {
                std::lock_guard lock(state_mutex);
                topic = receive_topic;
            }
            auto packet =
                signaling_packet(topic.size() + 16, [&](std::uint8_t* out, std::uint64_t n) {
                    return tolm_mqtt_subscribe(1, signaling_bytes(topic), topic.size(), out, n);
                });
            return !packet.empty() && send_raw(std::move(packet), false);
        }
        case TOLM_MQTT_SUBACK: {
            if (!connack_seen || body != std::vector<std::uint8_t>{0x00, 0x01, 0x01}) return false;
            note_broker_activity();
            {
                std::lock_guard lock(state_mutex);
                session_description = nlohmann::json{
                    {"clientId", enrolled_client_id},
                    {"sessionQualitySupported", false},
                    {"transport", "mqtt"}}.dump();
                last_error.clear();
            }
            set_state(WsSignalingState::Connected);
            return true;
        }
        case TOLM_MQTT_PUBACK: {
            if (body.size() != 2) return false;
            const auto id = static_cast<std::uint16_t>((body[0] << 8) | body[1]);
            if (id == 0) return false;
            note_broker_activity();
            acked_packet_ids.insert(id);
            return true;
        }
        case TOLM_MQTT_PINGRESP:
            if (!body.empty()) return false;
            note_broker_activity();
            return true;
        default:
            return handle_publish(first_byte, body);
    }
}

bool WsSignalingClient::Impl::handle_publish(std::uint8_t first_byte,
                                             const std::vector<std::uint8_t>& body) {
    if (state.load() != WsSignalingState::Connected) return false;
    // The codec reads a whole frame; give it the header it expects.
    std::vector<std::uint8_t> packet{first_byte};
    std::uint64_t remaining = body.size();
    do {
        std::uint8_t digit = remaining % 128;
        remaining /= 128;
        if (remaining > 0) digit |= 0x80;
        packet.push_back(digit);
    } while (remaining > 0);
    packet.insert(packet.end(), body.begin(), body.end());
    TolmMqttFrame frame{};
    TolmMqttPublication publication{};
    if (tolm_mqtt_read_frame(packet.data(), packet.size(), &frame) != 1 ||
        tolm_mqtt_read_publication(&frame, &publication) != 1) {
        return false;
    }
    const std::string topic(reinterpret_cast<const char*>(publication.topic),
                            publication.topic_length);
    if (topic != receive_topic) return false;
    auto puback = signaling_packet(4, [&](std::uint8_t* out, std::uint64_t n) {
        return tolm_mqtt_puback(publication.packet_id, out, n);
    });
    if (puback.empty() || !send_raw(std::move(puback), false)) return false;
    note_broker_activity();

    const std::string_view text(reinterpret_cast<const char*>(publication.payload),
                                publication.payload_length);
    auto envelope = parse_envelope(text, generation, false);
    if (!envelope) return false;
    const std::int64_t now = signaling_steady_ms();
    std::int64_t upper = 0;
    {
        std::lock_guard lock(state_mutex);
        if (!clock.envelope(envelope->issued_at, envelope->expires_at, now)) return true;
        upper = clock.upper_ms(now);
    }
    if (!is_message_id(envelope->message_id)) return false;
    const std::string& type = envelope->type;
    if (is_direct_mcp(type)) {
        auto it = envelope->payload.find("generation");
        if (it == envelope->payload.end() || !it->is_string() ||
            it->get_ref<const std::string&>().empty() ||
            it->get_ref<const std::string&>() != generation) {
            return true;
        }
    }
    // A full table is swept too: it may hold entries the expiry mark has not seen.
    if (seen_earliest_expiry <= upper || seen_messages.size() >= kSignalingMaxSeenMessages) {
        seen_earliest_expiry = INT64_MAX;
        std::erase_if(seen_messages, [this, upper](const auto& entry) {
            if (entry.second <= upper) return true;
            seen_earliest_expiry = std::min(seen_earliest_expiry, entry.second);
            return false;
        });
    }
    if (seen_messages.count(envelope->message_id) != 0) return true;
    EventHandler handler;
    {
        std::lock_guard lock(state_mutex);
        if (auto it = handlers.find(type); it != handlers.end()) handler = it->second;
    }
    if (type == "session:end" && !handler) return true;
    if (seen_messages.size() >= kSignalingMaxSeenMessages) return false;
    seen_messages.emplace(envelope->message_id, envelope->expires_at);
    seen_earliest_expiry = std::min(seen_earliest_expiry, envelope->expires_at);

    if (type == "ack") {
        AckCallback callback;
        {
            std::lock_guard lock(ack_mutex);
            if (auto it = pending_requests.find(envelope->reply_to); it != pending_requests.end()) {
                if (auto ack = acks.find(it->second); ack != acks.end()) {
                    callback = std::move(ack->second);
                    acks.erase(ack);
                }
                pending_requests.erase(it);
            }
        }
        if (callback && !stopping()) {
            const auto& payload = envelope->payload;
            nlohmann::json reply = nlohmann::json::array();
            if (auto error = payload.find("error"); error != payload.end()) {
                reply.push_back(*error);
            } else if (auto result = payload.find("result"); result != payload.end()) {
                reply.push_back(*result);
            } else {
                reply.push_back(nullptr);
            }
            callback(reply.dump());
        }
        return true;
    }
    if (handler && !stopping()) handler(envelope->payload.dump());
    if (type == "auth.revoked") {
        if (stopping()) return true;
        set_state(WsSignalingState::Disconnected);
        return false;
    }
    return true;
}

bool WsSignalingClient::Impl::queue_mqtt_command(const std::string& event_type,
                                                 const std::string& payload_json,
                                                 AckCallback callback, std::int32_t& ack_id) {
    ack_id = 0;
    if (state.load() != WsSignalingState::Connected) return false;
    if (event_type == "join") {
        if (callback) callback(R"([{"status":"OK"}])");
        return true;
    }
    if (event_type == "ping" || event_type == "auth:refresh" || event_type == "route:quality" ||
        event_type == "session:quality") {
        return false;
    }
    nlohmann::json payload = nlohmann::json::object();
    if (!payload_json.empty()) {
        payload = nlohmann::json::parse(payload_json, nullptr, false);
        if (payload.is_discarded() || !payload.is_object()) return false;
    }
    std::string type = event_type;
    if (type == "host:subscribe") {
        type = "host:sync";
        payload = nlohmann::json::object();
    } else if (type == "heartbeat") {
        type = "host:metadata";
        payload = heartbeat_metadata_payload(payload);
    }
    const std::int64_t now = signaling_steady_ms();
    std::int32_t id = 0;
    {
        std::scoped_lock lock(state_mutex, queue_mutex, ack_mutex);
        if (state.load() != WsSignalingState::Connected || stop_requested.load() ||
            outbound.size() >= kSignalingMaxQueuedFrames ||
            acks.size() >= kSignalingMaxPendingAcks || !clock.in_window(now)) {
            return false;
        }
        auto envelope = build_envelope(type, payload, generation, clock.lower_ms(now));
        if (!envelope) return false;
        std::uint16_t packet_id = static_cast<std::uint16_t>(next_packet_id.fetch_add(1) + 1);
        if (packet_id == 0) packet_id = static_cast<std::uint16_t>(next_packet_id.fetch_add(1) + 1);
        auto packet = signaling_packet(
            publish_topic.size() + envelope->text.size() + 16,
            [&](std::uint8_t* out, std::uint64_t n) {
                return tolm_mqtt_publish(packet_id, signaling_bytes(publish_topic),
                                         publish_topic.size(), signaling_bytes(envelope->text),
                                         envelope->text.size(), false, out, n);
            });
        if (packet.empty()) return false;
        if (callback) {
            id = next_ack_id.fetch_add(1) + 1;
            acks.emplace(id, std::move(callback));
            pending_requests[envelope->message_id] = id;
        }
        OutboundFrame frame;
        frame.bytes = std::move(packet);
        frame.ack_id = id;
        frame.epoch = epoch.load();
        frame.packet_id = packet_id;
        frame.expires_at_ms = envelope->expires_at;
        outbound.push_back(std::move(frame));
    }
    ack_id = id;
    wake_from_outside();
    return true;
}

}  // namespace tolm::integration
