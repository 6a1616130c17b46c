#include "host/backend/backend_client.h"

#include <openssl/crypto.h>

#include <condition_variable>
#include <utility>

#include "app/settings/device_identity/device_identity.h"
#include "base/log/event_log.h"
#include "base/runtime_timer/runtime_trace.h"
#include "integration/backend_http/backend_http.h"

namespace tolm::host {
namespace {

constexpr auto kCommandWait = std::chrono::seconds(20);
constexpr auto kCommandPoll = std::chrono::milliseconds(100);

void wipe(std::string& secret) {
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
}

}  // namespace

void backend_trace_log(const std::string& line) {
    if (app::debug_trace_enabled()) event_log(line);
}

BackendClient::BackendClient(const HostConfig& host_config, SignalingChannelFactory channel_factory)
    : config(host_config),
      signaling_factory(std::move(channel_factory)),
      transport_calls(default_bud_binding_transport_calls()) {
    for (auto* table : {&binding_deadlines, &revoked_bindings, &independent_grace_deadlines}) {
        table->max_load_factor(1.0f);
    }
    binding_secrets.max_load_factor(1.0f);
    binding_session_tokens.max_load_factor(1.0f);
    broker_independent_bindings.max_load_factor(1.0f);
    if (!signaling_factory) {
        signaling_factory = [] { return make_ws_signaling_channel(); };
    }
    host_id = !config.host_id.empty() ? config.host_id : ensure_device_identity().device_id;
}

BackendClient::~BackendClient() {
    if (signaling) signaling->stop();
    {
        std::lock_guard lock(bindings_mutex);
        for (auto& [id, secret] : binding_secrets) wipe(secret);
        binding_secrets.clear();
    }
    signaling.reset();
}

void BackendClient::set_open_reserved_listeners_callback(std::function<void()> callback) {
    open_reserved_listeners_callback = std::move(callback);
}

void BackendClient::set_inbound_wake_callback(std::function<void()> callback) {
    inbound_wake_callback = std::move(callback);
}

void BackendClient::set_push_event_callback(
    std::function<void(const std::string&, const std::string&)> callback) {
    push_event_callback = std::move(callback);
}

void BackendClient::set_push_channel_ready_callback(std::function<void()> callback) {
    push_channel_ready_callback = std::move(callback);
}

void BackendClient::set_enterprise_relay_request_callback(
    std::function<void(const integration::EnterpriseRelayRequest&)> callback) {
    enterprise_relay_request_callback = std::move(callback);
}

void BackendClient::set_bud_session_binding_callbacks(BindingAuthorizedCallback authorized,
                                                      BindingRevokedCallback revoked) {
    std::lock_guard lock(bindings_mutex);
    binding_authorized_callback = std::move(authorized);
    binding_revoked_callback = std::move(revoked);
}

void BackendClient::set_transport(TolmBudTransport* value) {
    std::lock_guard lock(bindings_mutex);
    transport = value;
}

bool BackendClient::start_websocket_heartbeat() {
    return ws_heartbeat_ready();
}

bool BackendClient::ws_heartbeat_ready() {
    if (config.backend_url.empty()) return false;
    if (!push_setup_claimed.exchange(true)) {
        signaling.reset();
        signaling = signaling_factory();
        if (signaling) {
            signaling->configure_host(config.backend_url, host_id, config.auth_token);
            install_signaling_handlers();
        }
        if (signaling && signaling->start()) {
            push_started = true;
            backend_trace_log("BackendClient: MQTT signaling starting");
        } else {
            signaling.reset();
            backend_trace_log("BackendClient: WebSocket heartbeat transport failed to start");
        }
    }
    return push_channel_ready();
}

bool BackendClient::push_channel_ready() const {
    return push_started.load() && signaling && signaling->broker_alive();
}

std::uint64_t BackendClient::direct_mcp_fence() const {
    const std::uint64_t value = direct_mcp_fence_counter.load();
    if ((value & 1u) == 0 || !push_channel_ready()) return 0;
    return direct_mcp_fence_counter.load() == value ? value : 0;
}

bool BackendClient::direct_mcp_fence_valid(std::uint64_t fence) const {
    if ((fence & 1u) == 0 || fence != direct_mcp_fence_counter.load()) return false;
    if (!push_channel_ready()) return false;
    return direct_mcp_fence_counter.load() == fence;
}

void BackendClient::invalidate_direct_mcp_fence() {
    std::uint64_t value = direct_mcp_fence_counter.load();
    while (
        !direct_mcp_fence_counter.compare_exchange_weak(value, (value & ~std::uint64_t{1}) + 2)) {
    }
    if (push_event_callback) push_event_callback("mcp.direct.invalidated", "");
}

bool evaluate_mqtt_acknowledgement(const std::string& ack, std::string& response,
                                   std::string& error) {
    const auto parsed = nlohmann::json::parse(ack, nullptr, false);
    if (!parsed.is_array() || parsed.empty() || !parsed.front().is_object()) {
        error = "Invalid MQTT command acknowledgement";
        return false;
    }
    const nlohmann::json& first = parsed.front();
    const std::int64_t status = json_int_value(first, "statusCode", 200);
    const bool has_error = first.contains("error");
    if (status < 400 && !has_error) {
        response = first.dump();
        error.clear();
        return true;
    }
    const std::int64_t code = status < 400 ? 500 : status;
    const std::string message = json_string_value(first, "message", "");
    error = "HTTP " + std::to_string(code) + ": " +
            (message.empty() ? std::string("MQTT command rejected") : message);
    return false;
}

bool mqtt_command(SignalingChannel& signaling, const std::string& event, const std::string& payload,
                  std::string& response, std::string& error,
                  const BackendClient::KeepGoing& keep_going) {
    struct Acknowledgement {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        std::string text;
    };
    auto ack = std::make_shared<Acknowledgement>();
    const std::int64_t epoch = signaling.epoch();
    std::int32_t ack_id = 0;
    auto on_ack = [ack](const std::string& text) {
        {
            std::lock_guard lock(ack->mutex);
            ack->text = text;
            ack->done = true;
        }
        ack->cv.notify_one();
    };
    if (!signaling.broker_alive() || !signaling.emit_with_ack(event, payload, on_ack, ack_id)) {
        error = "MQTT command could not be queued";
        return false;
    }
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + kCommandWait;
    for (;;) {
        if (!signaling.broker_alive() || signaling.epoch() != epoch || Clock::now() >= deadline ||
            (keep_going && !keep_going())) {
            break;
        }
        std::unique_lock lock(ack->mutex);
        if (ack->done) {
            const std::string text = ack->text;
            lock.unlock();
            return evaluate_mqtt_acknowledgement(text, response, error);
        }
        ack->cv.wait_until(lock, std::min(Clock::now() + kCommandPoll, deadline));
    }
    signaling.cancel_ack(ack_id);
    error = "MQTT command was interrupted or timed out";
    return false;
}

bool BackendClient::send_ws_heartbeat(const std::string& payload, std::string& response,
                                      HostStatus& status, std::string& error) {
    if (!signaling) {
        ++status.mqtt_heartbeat_failures;
        error = "MQTT signaling is not connected";
        return false;
    }
    const bool ok = mqtt_command(*signaling, "heartbeat", payload, response, error, [&] {
        drain_ws_inbound(status);
        if (heartbeat_stop_requested.load()) return false;
        return !heartbeat_interrupt.exchange(false);
    });
    if (ok) {
        ++status.mqtt_heartbeats_sent;
        status.heartbeat_transport = "mqtt";
    } else {
        ++status.mqtt_heartbeat_failures;
    }
    return ok;
}

bool encoder_plan_has_candidate(const HostEncoderBackendPlan& plan, const char* text) {
    if (text == nullptr || *text == '\0') return false;
    if (plan.kind == HostBackendPlanKind::unsupported || plan.candidates.empty()) {
        return false;
    }
    for (const auto& name : plan.candidates) {
        if (name.find(text) != std::string::npos) return true;
    }
    return false;
}

}  // namespace tolm::host
