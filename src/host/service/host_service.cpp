#include "host/service/host_service.h"

#include <openssl/crypto.h>

#include <utility>

#include "host/backend/host_addresses.h"
#include "host/backend/host_metadata.h"
#include "transport/hub/bud_transport.h"

namespace tolm::host {
namespace {

std::string raw_text(const BindingBytes& bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

HostService::HostService(const HostConfig& config, SignalingChannelFactory signaling_factory)
    : config_(config), signaling_factory_(std::move(signaling_factory)) {}

HostService::~HostService() {
    stop();
    std::lock_guard lock(admitted_mutex_);
    for (auto& [id, secret] : admitted_) OPENSSL_cleanse(secret.data(), secret.size());
}

bool HostService::running() const {
    return worker_.joinable();
}

bool HostService::start() {
    if (backend_) return false;
    backend_ = std::make_unique<BackendClient>(config_, signaling_factory_);
    BackendClient& client = *backend_;
    client.set_inbound_wake_callback([this] { wake_worker(); });
    client.set_push_event_callback([this](const std::string& event, const std::string& payload) {
        if (event == "session:incoming" && backend_) backend_->route_refresh_requests.fetch_or(1u);
        std::function<void(const std::string&, const std::string&)> handler;
        {
            std::lock_guard lock(worker_mutex_);
            handler = push_event_handler_;
        }
        if (handler) handler(event, payload);
    });
    client.set_push_channel_ready_callback([this] {
        {
            std::lock_guard lock(worker_mutex_);
            heartbeat_forced_ = true;
        }
        wake_worker();
    });
    client.set_open_reserved_listeners_callback([] {});
    client.set_enterprise_relay_request_callback([](const integration::EnterpriseRelayRequest&) {});
    client.set_bud_session_binding_callbacks(
        [this](const BindingBytes& id, const BindingBytes& secret, const SessionPermissions&,
               const SessionControllerIdentity&,
               BackendClient::Clock::time_point) { on_binding_authorized(id, secret); },
        [this](const BindingBytes& id, bool) { on_binding_revoked(id); });
    client.set_transport(transport_);
    apply_transport_socket();
    if (client_prepare_) client_prepare_(client);
    if (registration_enabled_ && !register_with_backend()) {
        backend_.reset();
        return false;
    }

    client.start_websocket_heartbeat();
    if (registered_) start_mdns();
    client.heartbeat_stop_requested = false;
    worker_ = std::thread([this] { run_worker(); });
    return true;
}

bool HostService::register_with_backend() {
    BackendClient& client = *backend_;
    registration_ = BackendRegistration{};
    registration_.local_port = config_.listen_port;
    registration_.fingerprint = certificate_fingerprint_;
    registration_.bud_fingerprint = bud_fingerprint_;
    std::string error;
    const bool registered = client.register_host(registration_, error);
    std::lock_guard lock(status_mutex_);
    if (!registered) {
        status_.last_error = "Host registration failed: " + error;
        return false;
    }
    registered_ = true;
    status_.registered = true;
    status_.remote_id = registration_.remote_id;
    status_.bud_fingerprint = bud_fingerprint_;
    status_.sharing = true;
    return true;
}

void HostService::start_mdns() {
    if (!config_.enable_mdns) return;
    mdns_ = mdns_sockets_ ? std::make_unique<MdnsService>(mdns_sockets_())
                          : std::make_unique<MdnsService>();
    MdnsServiceConfig announce;
    announce.instance_name = host_display_name(config_, local_hostname());
    announce.host_id = registration_.host_id;
    announce.fingerprint = certificate_fingerprint_;
    announce.bud_fingerprint = bud_fingerprint_;
    announce.address = config_.bind_address;
    const std::uint16_t transport_port =
        transport_ != nullptr ? tolm_bud_transport_local_port(transport_) : 0;
    announce.port = transport_port != 0 ? transport_port : config_.listen_port;
    std::string error;
    const bool started = mdns_->start(announce, error);
    std::lock_guard lock(status_mutex_);
    status_.mdns_active = started;
    // A host without a LAN announcement still serves through the backend.
    if (!started) mdns_.reset();
}

void HostService::apply_transport_socket() {
    // Only the registration and heartbeat road reads the socket (STUN, IPv6).
    if (backend_ && registration_enabled_) {
        backend_->transport_socket =
            transport_ != nullptr ? tolm_bud_transport_socket(transport_) : nullptr;
    }
}

void HostService::stop() {
    if (!backend_) return;
    backend_->heartbeat_stop_requested = true;
    wake_worker();
    if (worker_.joinable()) worker_.join();
    if (registered_) {
        std::lock_guard lock(status_mutex_);
        status_.sharing = false;
        status_.registered = false;
        status_.mdns_active = false;
        std::string error;
        if (!backend_->send_offline_heartbeat(status_, error)) status_.last_error = error;
        registered_ = false;
    }
    if (mdns_) mdns_->stop();
    mdns_.reset();
    // The push channel's thread calls into this service; end it first.
    if (backend_->signaling) backend_->signaling->stop();
    backend_.reset();
}

void HostService::set_transport(TolmBudTransport* transport) {
    transport_ = transport;
    if (!backend_) return;
    backend_->set_transport(transport);
    apply_transport_socket();
    if (transport == nullptr || !backend_->transport_calls.authorize) return;
    std::lock_guard bindings(backend_->bindings_mutex);
    std::lock_guard lock(admitted_mutex_);
    for (const auto& [id, secret] : admitted_) {
        backend_->transport_calls.authorize(
            transport, reinterpret_cast<const std::uint8_t*>(id.data()), secret.data());
    }
}

void HostService::set_heartbeat_step(HeartbeatStep step) {
    std::lock_guard lock(worker_mutex_);
    heartbeat_step_ = std::move(step);
}

void HostService::set_registration_enabled(bool enabled) {
    registration_enabled_ = enabled;
}

void HostService::set_fingerprints(std::string certificate, std::string bud) {
    certificate_fingerprint_ = std::move(certificate);
    bud_fingerprint_ = std::move(bud);
}

void HostService::set_mdns_sockets(std::function<std::unique_ptr<MdnsSocketLayer>()> factory) {
    mdns_sockets_ = std::move(factory);
}

void HostService::set_client_prepare(std::function<void(BackendClient&)> prepare) {
    client_prepare_ = std::move(prepare);
}

BackendRegistration HostService::registration() {
    return registration_;
}

void HostService::set_push_event_handler(
    std::function<void(const std::string&, const std::string&)> handler) {
    std::lock_guard lock(worker_mutex_);
    push_event_handler_ = std::move(handler);
}

void HostService::wake_worker() {
    {
        std::lock_guard lock(worker_mutex_);
        wake_requested_ = true;
    }
    worker_cv_.notify_all();
}

void HostService::run_worker() {
    BackendClient& client = *backend_;
    while (!client.heartbeat_stop_requested.load()) {
        HeartbeatStep step;
        bool forced = false;
        {
            std::lock_guard lock(worker_mutex_);
            step = heartbeat_step_;
            forced = heartbeat_forced_;
            heartbeat_forced_ = false;
        }
        if (forced) client.route_refresh_requests.fetch_or(1u);
        {
            std::lock_guard lock(status_mutex_);
            client.drain_ws_inbound(status_);
            std::string error;
            if (step) {
                step(client, status_, error);
            } else if (registered_) {
                client.send_heartbeat(status_, host_remote_terminal_policy(config_), false, error);
            }
        }
        const auto due = std::min(BackendClient::Clock::now() + kHeartbeatPeriod,
                                  client.next_authorization_deadline());
        std::unique_lock lock(worker_mutex_);
        worker_cv_.wait_until(lock, due, [&] {
            return wake_requested_ || heartbeat_forced_ || client.heartbeat_stop_requested.load();
        });
        wake_requested_ = false;
    }
}

bool HostService::decide_session_approval(bool allow, std::string& error,
                                          const std::string& remote_id) {
    if (!backend_) {
        error = "no connection request is waiting for approval";
        return false;
    }
    backend_->heartbeat_interrupt = true;
    std::lock_guard lock(status_mutex_);
    if (status_.pending_connection_approval_id.empty()) {
        error = "no connection request is waiting for approval";
        return false;
    }
    if (!remote_id.empty() && remote_id != status_.pending_connection_remote_id) {
        error = "the connection request is no longer pending";
        return false;
    }
    if (!backend_->decide_session_approval(status_.pending_connection_approval_id, allow, error)) {
        return false;
    }
    status_.pending_connection_approval_id.clear();
    status_.pending_connection_remote_id.clear();
    return true;
}

bool HostService::disconnect_client(const std::string& raw_binding_id,
                                    std::int64_t valid_until_us) {
    if (!backend_) return false;
    const bool ended = backend_->request_local_session_revocation(raw_binding_id, valid_until_us);
    backend_->heartbeat_interrupt = true;
    wake_worker();
    return ended;
}

std::vector<std::string> HostService::disconnect_all_local_sessions() {
    if (!backend_) return {};
    auto raw_ids = backend_->request_local_session_revocation();
    if (transport_ != nullptr && backend_->transport_calls.revoke) {
        for (const auto& id : raw_ids) {
            backend_->transport_calls.revoke(transport_,
                                             reinterpret_cast<const std::uint8_t*>(id.data()), 0);
        }
    }
    backend_->heartbeat_interrupt = true;
    wake_worker();
    return raw_ids;
}

void HostService::client_session_attached(const std::string& raw_binding_id) {
    if (backend_) backend_->mark_broker_independent_binding_connected(raw_binding_id);
}

void HostService::client_session_closed(const std::string& raw_binding_id) {
    if (backend_) backend_->mark_broker_independent_binding_disconnected(raw_binding_id);
}

HostStatus HostService::status_copy() {
    std::lock_guard lock(status_mutex_);
    return status_;
}

std::vector<std::string> HostService::admitted_bindings() {
    std::lock_guard lock(admitted_mutex_);
    std::vector<std::string> ids;
    for (const auto& [id, secret] : admitted_) ids.push_back(id);
    return ids;
}

BackendClient* HostService::backend_client() {
    return backend_.get();
}

void HostService::on_binding_authorized(const BindingBytes& id, const BindingBytes& secret) {
    std::lock_guard lock(admitted_mutex_);
    admitted_[raw_text(id)] = secret;
}

void HostService::on_binding_revoked(const BindingBytes& id) {
    std::lock_guard lock(admitted_mutex_);
    if (auto it = admitted_.find(raw_text(id)); it != admitted_.end()) {
        OPENSSL_cleanse(it->second.data(), it->second.size());
        admitted_.erase(it);
    }
}

}  // namespace tolm::host
