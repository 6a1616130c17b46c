// What the backend client reports reaches the service through these small
// handlers; each forwards to one operation or wakes the heartbeat worker.
#include <openssl/crypto.h>

#include <algorithm>

#include "base/log/event_log.h"
#include "base/runtime_timer/runtime_trace.h"
#include "host/service/host_service.h"

namespace tolm::host {
namespace {

bool same_id(const BindingBytes& a, const BindingBytes& b) {
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

void HostService::install_backend_callbacks() {
    BackendClient& client = *backend_client_;
    client.set_bud_session_binding_callbacks(
        [this](const BindingBytes& id, const BindingBytes& secret, const SessionPermissions&,
               const SessionControllerIdentity&,
               BackendClient::Clock::time_point) { authorize_bud_session_binding(id, secret); },
        [this](const BindingBytes& id, bool) { revoke_bud_session_binding(id); });
    // Relay requests reach the enterprise relay worker once it is wired.
    client.set_enterprise_relay_request_callback([](const integration::EnterpriseRelayRequest&) {});
    // Per-slot listeners on reserved ports are never opened by this host.
    client.set_open_reserved_listeners_callback([] {});
    client.set_inbound_wake_callback([this] { wake_heartbeat_worker(); });
    client.set_push_event_callback([this](const std::string& event, const std::string& payload) {
        handle_push_event(event, payload);
    });
    client.set_push_channel_ready_callback([this] {
        if (app::debug_trace_enabled())
            event_log("HostService: WS push channel ready -> force heartbeat");
        request_backend_heartbeat();
    });
}

void HostService::handle_push_event(const std::string& event, const std::string& payload) {
    (void)payload;
    if (event == "mcp.direct.connect" || event == "mcp.direct.wake" || event == "mcp.direct.call" ||
        event == "mcp.direct.invalidated") {
        // The direct MCP bridge takes these once it is wired.
        return;
    }
    if (app::debug_trace_enabled())
        event_log("HostService: WS push event " + event + " -> force heartbeat");
    if (event == "session:incoming" && backend_client_) {
        backend_client_->route_refresh_requests.fetch_or(1u);
    }
    request_backend_heartbeat();
}

void HostService::wake_heartbeat_worker() {
    {
        std::lock_guard lock(heartbeat_mutex_);
        ++heartbeat_wake_sequence_;
    }
    heartbeat_cv_.notify_all();
}

void HostService::request_backend_heartbeat() {
    heartbeat_requested_ = true;
    wake_heartbeat_worker();
}

void HostService::authorize_bud_session_binding(const BindingBytes& id,
                                                const BindingBytes& secret) {
    std::lock_guard lock(session_binding_mutex_);
    for (auto& [known, known_secret] : session_bindings_) {
        if (same_id(known, id)) {
            OPENSSL_cleanse(known_secret.data(), known_secret.size());
            known_secret = secret;
            return;
        }
    }
    session_bindings_.emplace_back(id, secret);
}

void HostService::revoke_bud_session_binding(const BindingBytes& id) {
    std::lock_guard lock(session_binding_mutex_);
    auto it = std::find_if(session_bindings_.begin(), session_bindings_.end(),
                           [&](const auto& entry) { return same_id(entry.first, id); });
    if (it == session_bindings_.end()) return;
    OPENSSL_cleanse(it->first.data(), it->first.size());
    OPENSSL_cleanse(it->second.data(), it->second.size());
    session_bindings_.erase(it);
}

void HostService::clear_bud_session_bindings() {
    std::lock_guard lock(session_binding_mutex_);
    for (auto& [id, secret] : session_bindings_) {
        OPENSSL_cleanse(id.data(), id.size());
        OPENSSL_cleanse(secret.data(), secret.size());
    }
    session_bindings_.clear();
}

std::vector<std::string> HostService::admitted_bindings() {
    std::lock_guard lock(session_binding_mutex_);
    std::vector<std::string> ids;
    for (const auto& [id, secret] : session_bindings_)
        ids.emplace_back(reinterpret_cast<const char*>(id.data()), id.size());
    return ids;
}

bool HostService::decide_session_approval(bool allow, std::string& error,
                                          const std::string& remote_id) {
    const std::string none = "no connection request is waiting for approval";
    if (!backend_client_) {
        error = none;
        return false;
    }
    backend_client_->heartbeat_interrupt = true;
    std::lock_guard send(heartbeat_send_mutex_);
    std::string request_id;
    {
        std::lock_guard lock(status_mutex_);
        if (status_.pending_connection_approval_id.empty()) {
            error = none;
            return false;
        }
        if (!remote_id.empty() && remote_id != status_.pending_connection_remote_id) {
            error = "the connection request is no longer pending";
            return false;
        }
        request_id = status_.pending_connection_approval_id;
    }
    if (!backend_client_->decide_session_approval(request_id, allow, error)) return false;
    std::lock_guard lock(status_mutex_);
    if (status_.pending_connection_approval_id == request_id) {
        status_.pending_connection_approval_id.clear();
        status_.pending_connection_remote_id.clear();
    }
    return true;
}

bool HostService::disconnect_client(const std::string& raw_binding_id,
                                    std::int64_t valid_until_us) {
    if (!backend_client_) return false;
    const bool ended =
        backend_client_->request_local_session_revocation(raw_binding_id, valid_until_us);
    backend_client_->heartbeat_interrupt = true;
    wake_heartbeat_worker();
    return ended;
}

std::vector<std::string> HostService::disconnect_all_local_sessions() {
    if (!backend_client_) return {};
    auto raw_ids = backend_client_->request_local_session_revocation();
    if (transport_ != nullptr && backend_client_->transport_calls.revoke) {
        for (const auto& id : raw_ids) {
            backend_client_->transport_calls.revoke(
                transport_, reinterpret_cast<const std::uint8_t*>(id.data()), 0);
        }
    }
    backend_client_->heartbeat_interrupt = true;
    wake_heartbeat_worker();
    return raw_ids;
}

}  // namespace tolm::host
