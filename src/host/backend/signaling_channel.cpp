#include "host/backend/signaling_channel.h"

#include <utility>

namespace tolm::host {
namespace {

class WsSignalingChannel final : public SignalingChannel {
  public:
    explicit WsSignalingChannel(integration::WsSignalingOptions options)
        : client_(std::move(options)) {}

    void configure_host(const std::string& url, const std::string& host_id,
                        const std::string& login_credential) override {
        client_.configure_host(url, host_id, login_credential);
    }
    void on(const std::string& event_type, EventHandler handler) override {
        client_.on(event_type, std::move(handler));
    }
    void set_state_handler(StateHandler handler) override {
        client_.set_state_handler(std::move(handler));
    }
    bool start() override { return client_.start(); }
    void stop() override { client_.stop(); }
    std::int64_t epoch() const override { return client_.epoch(); }
    bool broker_alive() const override { return client_.broker_alive(); }
    bool emit_with_ack(const std::string& event_type, const std::string& payload_json,
                       AckCallback callback, std::int32_t& ack_id) override {
        return client_.emit_with_ack(event_type, payload_json, std::move(callback), ack_id);
    }
    void cancel_ack(std::int32_t ack_id) override { client_.cancel_ack(ack_id); }
    std::int64_t authorization_deadline(std::int64_t deadline_ms,
                                        bool allow_beyond_credential) const override {
        return client_.authorization_deadline(deadline_ms, allow_beyond_credential);
    }

  private:
    integration::WsSignalingClient client_;
};

}  // namespace

std::unique_ptr<SignalingChannel> make_ws_signaling_channel(
    integration::WsSignalingOptions options) {
    return std::make_unique<WsSignalingChannel>(std::move(options));
}

}  // namespace tolm::host
