#pragma once

#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/backend/backend_client.h"
#include "integration/backend_http/backend_http.h"

namespace tolm::host::testing {

// 2030-01-01T00:00:00Z, the backend clock's "now" in these tests.
inline constexpr std::int64_t kServerNowMs = 1893456000000;

// What the scripted channel saw and what it answers; shared with the test
// because the backend client owns the channel itself.
struct ChannelScript {
    std::mutex mutex;
    std::map<std::string, SignalingChannel::EventHandler> handlers;
    std::vector<std::string> handler_order;
    SignalingChannel::StateHandler state_handler;
    std::atomic<bool> alive{true};
    std::atomic<std::int64_t> epoch{1};
    bool start_result = true;
    int created = 0;
    std::string configured_url, configured_host_id, configured_credential;

    // Commands: accepted unless refuse_commands; answered at once with
    // auto_reply when set.
    bool refuse_commands = false;
    std::optional<std::string> auto_reply;
    std::function<void()> on_command;  // runs after a command is queued
    struct Command {
        std::string event;
        std::string payload;
        std::int32_t ack_id = 0;
        SignalingChannel::AckCallback callback;
    };
    std::vector<Command> commands;
    std::vector<std::int32_t> cancelled;
    std::int32_t next_ack = 0;

    void push(const std::string& event, const std::string& payload) {
        SignalingChannel::EventHandler handler;
        {
            std::lock_guard lock(mutex);
            auto it = handlers.find(event);
            if (it == handlers.end()) return;
            handler = it->second;
        }
        handler(payload);
    }
    void state(integration::WsSignalingState value) {
        if (state_handler) state_handler(value);
    }
};

class FakeSignalingChannel final : public SignalingChannel {
  public:
    explicit FakeSignalingChannel(std::shared_ptr<ChannelScript> script) : s_(std::move(script)) {}

    void configure_host(const std::string& url, const std::string& host_id,
                        const std::string& credential) override {
        s_->configured_url = url;
        s_->configured_host_id = host_id;
        s_->configured_credential = credential;
    }
    void on(const std::string& event, EventHandler handler) override {
        std::lock_guard lock(s_->mutex);
        s_->handler_order.push_back(event);
        s_->handlers[event] = std::move(handler);
    }
    void set_state_handler(StateHandler handler) override {
        s_->state_handler = std::move(handler);
    }
    bool start() override { return s_->start_result; }
    void stop() override {}
    std::int64_t epoch() const override { return s_->epoch.load(); }
    bool broker_alive() const override { return s_->alive.load(); }
    bool emit_with_ack(const std::string& event, const std::string& payload, AckCallback callback,
                       std::int32_t& ack_id) override {
        std::unique_lock lock(s_->mutex);
        if (s_->refuse_commands) return false;
        ack_id = ++s_->next_ack;
        s_->commands.push_back({event, payload, ack_id, callback});
        const auto reply = s_->auto_reply;
        const auto hook = s_->on_command;
        lock.unlock();
        if (hook) hook();
        if (reply) callback(*reply);
        return true;
    }
    void cancel_ack(std::int32_t ack_id) override {
        std::lock_guard lock(s_->mutex);
        s_->cancelled.push_back(ack_id);
    }
    // The backend clock stands still at kServerNowMs.
    std::int64_t authorization_deadline(std::int64_t deadline_ms, bool) const override {
        if (deadline_ms <= kServerNowMs) return 0;
        const auto local = std::chrono::steady_clock::now() +
                           std::chrono::milliseconds(deadline_ms - kServerNowMs);
        return std::chrono::duration_cast<std::chrono::nanoseconds>(local.time_since_epoch())
            .count();
    }

  private:
    std::shared_ptr<ChannelScript> s_;
};

inline std::string base64url(const std::uint8_t* data, std::size_t size) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (std::size_t i = 0; i < size; ++i) {
        bits = (bits << 8) | data[i];
        count += 8;
        while (count >= 6) {
            count -= 6;
            out.push_back(kAlphabet[(bits >> count) & 63u]);
        }
    }
    if (count > 0) out.push_back(kAlphabet[(bits << (6 - count)) & 63u]);
    return out;
}

// A binding id or secret: 32 random bytes, base64url without padding.
inline std::string random_binding_text(BindingBytes* raw = nullptr) {
    BindingBytes bytes{};
    RAND_bytes(bytes.data(), static_cast<int>(bytes.size()));
    if (raw != nullptr) *raw = bytes;
    return base64url(bytes.data(), bytes.size());
}

inline std::string raw_of(const std::string& binding_text) {
    BindingBytes raw{};
    decode_bud_session_binding_base64url(binding_text, &raw);
    return std::string(reinterpret_cast<const char*>(raw.data()), raw.size());
}

// A binding object as the backend pushes it, valid for an hour.
inline nlohmann::json binding_object(const std::string& id, const std::string& secret,
                                     bool disconnect_on_loss = true) {
    return {{"version", 1},
            {"kdf", "HKDF-SHA256"},
            {"bindingId", id},
            {"secret", secret},
            {"expiresAt", "2030-01-01T01:00:00Z"},
            {"disconnectOnMqttLoss", disconnect_on_loss},
            {"permissionsVersion", 1},
            {"permissions",
             {{"input", true}, {"audio", true}, {"clipboard", false}, {"fileTransfer", false}}},
            {"controllerIdentity", {{"version", 1}, {"userId", "42"}}}};
}

inline SessionPermissions full_permissions() {
    SessionPermissions p;
    p.valid = p.input = p.audio = p.clipboard = p.file_transfer = true;
    return p;
}

}  // namespace tolm::host::testing
