#include "integration/signaling/ws_signaling_client.h"

#include <atomic>
#include <mutex>

namespace tolm::integration {

struct WsSignalingClient::Impl {
    WsSignalingOptions options;
    std::mutex state_mutex;
    std::string base_url;
    std::string login_credential;
    std::string host_id;
    std::int32_t role = 0;
    bool configured = false;
    std::atomic<WsSignalingState> state{WsSignalingState::Idle};
    std::atomic<std::int64_t> epoch{0};
};

WsSignalingClient::WsSignalingClient() : WsSignalingClient(WsSignalingOptions{}) {}
WsSignalingClient::WsSignalingClient(WsSignalingOptions options) : impl_(std::make_shared<Impl>()) {
    impl_->options = std::move(options);
}
WsSignalingClient::~WsSignalingClient() {
    stop();
}

void WsSignalingClient::configure(const std::string& url, const std::string&,
                                  const std::string& login_credential) {
    std::lock_guard lock(impl_->state_mutex);
    std::string base = url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    impl_->base_url = base;
    impl_->login_credential = login_credential;
    impl_->host_id.clear();
    impl_->role = 0;
    impl_->configured = true;
}

void WsSignalingClient::configure_host(const std::string& url, const std::string& host_id,
                                       const std::string& login_credential) {
    configure(url, "/compute", login_credential);
    std::lock_guard lock(impl_->state_mutex);
    impl_->role = 1;
    impl_->host_id = host_id;
}

bool WsSignalingClient::start() {
    return false;
}
void WsSignalingClient::stop() {}
void WsSignalingClient::on(const std::string&, EventHandler) {}
void WsSignalingClient::set_state_handler(StateHandler) {}
WsSignalingState WsSignalingClient::state() const {
    return impl_->state.load();
}
std::int64_t WsSignalingClient::epoch() const {
    return impl_->epoch.load();
}
std::string WsSignalingClient::client_id() const {
    return {};
}
std::string WsSignalingClient::last_error() const {
    return {};
}
std::string WsSignalingClient::namespace_payload() const {
    return {};
}
bool WsSignalingClient::broker_alive() const {
    return false;
}
bool WsSignalingClient::emit(const std::string&, const std::string&) {
    return false;
}
bool WsSignalingClient::emit_with_ack(const std::string&, const std::string&, AckCallback,
                                      std::int32_t& ack_id) {
    ack_id = 0;
    return false;
}
bool WsSignalingClient::queue_mqtt_command(const std::string&, const std::string&, AckCallback,
                                           std::int32_t& ack_id) {
    ack_id = 0;
    return false;
}
void WsSignalingClient::cancel_ack(std::int32_t) {}
std::int64_t WsSignalingClient::server_time_upper_ms() const {
    return 0;
}
std::int64_t WsSignalingClient::authorization_deadline(std::int64_t, bool) const {
    return 0;
}
bool WsSignalingClient::send_raw(std::vector<std::uint8_t>, bool) {
    return false;
}
bool WsSignalingClient::handle_ws_message(const std::vector<std::uint8_t>&) {
    return false;
}
bool WsSignalingClient::handle_mqtt_packet(std::uint8_t, const std::vector<std::uint8_t>&) {
    return false;
}

}  // namespace tolm::integration
