// The backend's side of the signalling channel: one MQTT service connection
// to the broker that publishes envelopes to clients' receive topics and takes
// the commands clients publish on their publish topics, answering each with an
// "ack" envelope.
#include <mosquitto.h>

#include <chrono>

#include "backend_impl.h"
#include "crypto_util.h"

namespace tolm::devbackend {

namespace {

constexpr const char* kUpPrefix = "pellaro/v1/up/";
constexpr std::int64_t kEnvelopeLifetimeMs = 60000;

void on_connect(struct mosquitto* mosq, void* user, int rc) {
    auto* impl = static_cast<DevBackend::Impl*>(user);
    if (rc != 0) {
        impl->log("service connection refused by the broker (" + std::to_string(rc) + ")");
        return;
    }
    const std::string filter = std::string(kUpPrefix) + "+";
    mosquitto_subscribe(mosq, nullptr, filter.c_str(), 1);
}

void on_subscribe(struct mosquitto*, void* user, int, int, const int*) {
    auto* impl = static_cast<DevBackend::Impl*>(user);
    {
        std::lock_guard lock(impl->mutex);
        impl->service_subscribed = true;
    }
    impl->changed.notify_all();
}

void on_disconnect(struct mosquitto*, void* user, int) {
    auto* impl = static_cast<DevBackend::Impl*>(user);
    std::lock_guard lock(impl->mutex);
    impl->service_subscribed = false;
}

void on_publish(struct mosquitto*, void* user, int mid) {
    auto* impl = static_cast<DevBackend::Impl*>(user);
    {
        std::lock_guard lock(impl->mutex);
        // Confirmations nobody waited for are dropped now and then.
        if (impl->published_mids.size() > 4096) impl->published_mids.clear();
        impl->published_mids.insert(mid);
    }
    impl->changed.notify_all();
}

void on_message(struct mosquitto*, void* user, const struct mosquitto_message* message) {
    if (message == nullptr || message->topic == nullptr) return;
    const std::string payload(static_cast<const char*>(message->payload),
                              static_cast<std::size_t>(message->payloadlen));
    static_cast<DevBackend::Impl*>(user)->on_message(message->topic, payload);
}

}  // namespace

bool DevBackend::Impl::start_service_client(std::string& error) {
    mosquitto_lib_init();
    service_client_id = "pellaro-backend-service-" + random_hex(6);
    mosq = mosquitto_new(service_client_id.c_str(), true, this);
    if (mosq == nullptr) {
        error = "could not create the backend's MQTT connection";
        return false;
    }
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_username_pw_set(mosq, service_user.c_str(), service_password.c_str());
    mosquitto_connect_callback_set(mosq, ::tolm::devbackend::on_connect);
    mosquitto_subscribe_callback_set(mosq, ::tolm::devbackend::on_subscribe);
    mosquitto_disconnect_callback_set(mosq, ::tolm::devbackend::on_disconnect);
    mosquitto_message_callback_set(mosq, ::tolm::devbackend::on_message);
    mosquitto_publish_callback_set(mosq, ::tolm::devbackend::on_publish);
    mosquitto_reconnect_delay_set(mosq, 1, 2, false);
    if (mosquitto_connect_async(mosq, "127.0.0.1", mqtt_port, 30) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(mosq) != MOSQ_ERR_SUCCESS) {
        error = "could not connect the backend to the broker";
        return false;
    }
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(15), [&] { return service_subscribed; })) {
        error = "the backend's MQTT connection was not accepted (see " + dir + "/mosquitto.log)";
        return false;
    }
    return true;
}

void DevBackend::Impl::stop_service_client() {
    if (mosq != nullptr) {
        mosquitto_disconnect(mosq);
        mosquitto_loop_stop(mosq, true);
        mosquitto_destroy(mosq);
        mosq = nullptr;
        mosquitto_lib_cleanup();
    }
}

bool DevBackend::Impl::publish_bytes(const std::string& topic, const std::string& payload,
                                     std::string& error, bool wait_for_broker) {
    if (mosq == nullptr) {
        error = "the backend is not connected to the broker";
        return false;
    }
    int mid = 0;
    const int rc = mosquitto_publish(mosq, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                     payload.data(), 1, false);
    if (rc != MOSQ_ERR_SUCCESS) {
        error = std::string("publish failed: ") + mosquitto_strerror(rc);
        return false;
    }
    std::unique_lock lock(mutex);
    if (wait_for_broker && !changed.wait_for(lock, std::chrono::seconds(5),
                                             [&] { return published_mids.count(mid) != 0; })) {
        error = "the broker did not confirm the publication";
        return false;
    }
    published_mids.erase(mid);
    return true;
}

bool DevBackend::Impl::publish_envelope(const std::string& client_id, const std::string& type,
                                        const nlohmann::json& payload, const std::string& reply_to,
                                        std::string& error, bool wait_for_broker) {
    std::string topic, generation;
    {
        std::lock_guard lock(mutex);
        const auto found = clients.find(client_id);
        if (found == clients.end()) {
            error = "no enrolled client " + client_id;
            return false;
        }
        topic = found->second.receive_topic;
        generation = found->second.generation;
    }
    const std::int64_t now = unix_ms();
    nlohmann::json envelope = {{"version", 1},           {"type", type},
                               {"messageId", uuid_v4()}, {"generation", generation},
                               {"issuedAt", now},        {"expiresAt", now + kEnvelopeLifetimeMs},
                               {"payload", payload}};
    if (!reply_to.empty()) envelope["replyTo"] = reply_to;
    return publish_bytes(topic, envelope.dump(), error, wait_for_broker);
}

void DevBackend::Impl::on_message(const std::string& topic, const std::string& payload) {
    if (topic.rfind(kUpPrefix, 0) != 0) return;
    ReceivedCommand command;
    command.client_id = topic.substr(std::string(kUpPrefix).size());
    std::string generation;
    {
        std::lock_guard lock(mutex);
        const auto found = clients.find(command.client_id);
        if (found == clients.end()) {
            log("command from an unknown client dropped");
            return;
        }
        generation = found->second.generation;
        command.host_id = found->second.host_id;
    }
    const auto envelope = nlohmann::json::parse(payload, nullptr, false);
    if (!envelope.is_object() || envelope.value("version", 0) != 1 ||
        !envelope.contains("generation") || envelope["generation"] != generation ||
        !envelope.contains("payload") || !envelope["payload"].is_object() ||
        !envelope.contains("messageId") || !envelope["messageId"].is_string() ||
        !envelope.contains("type") || !envelope["type"].is_string()) {
        log("malformed envelope from " + command.client_id + " dropped");
        return;
    }
    command.type = envelope["type"].get<std::string>();
    command.message_id = envelope["messageId"].get<std::string>();
    command.payload = envelope["payload"];
    log("command " + command.type + " from " + command.client_id);

    std::function<CommandReply(const ReceivedCommand&)> handler;
    {
        std::lock_guard lock(mutex);
        received.push_back(command);
        const auto found = handlers.find(command.type);
        if (found != handlers.end()) handler = found->second;
    }
    changed.notify_all();
    const CommandReply reply = handler ? handler(command) : default_reply(command);
    if (!reply.send) return;
    nlohmann::json body = nlohmann::json::object();
    if (reply.error_status != 0) {
        body["error"] = {{"statusCode", reply.error_status}, {"message", reply.error_message}};
    } else {
        body["result"] = reply.result;
    }
    std::string error;
    if (!publish_envelope(command.client_id, "ack", body, command.message_id, error)) {
        log("acknowledgement not sent: " + error);
    }
}

}  // namespace tolm::devbackend
