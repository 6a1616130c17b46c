#include "host/service/host_service.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <limits>
#include <utility>

#include "host/service/status_figures.h"
#include "host/service/status_text.h"

namespace tolm::host {
namespace {
std::atomic<std::uint64_t> g_host_session_owner_counter{0};
}  // namespace

std::uint64_t next_host_session_owner_id() {
    std::uint64_t current = g_host_session_owner_counter.load();
    do {
        // Owner ids never repeat within a process; running out is not survivable.
        if (current == std::numeric_limits<std::uint64_t>::max()) std::abort();
    } while (!g_host_session_owner_counter.compare_exchange_weak(current, current + 1));
    return current + 1;
}

HostService::HostOwnedClientTransport& HostService::HostOwnedClientTransport::operator=(
    HostOwnedClientTransport&& other) noexcept {
    if (this != &other) {
        release();
        connection_id = other.connection_id;
        port = other.port;
        relay = other.relay;
        binding_id = std::move(other.binding_id);
        context = std::move(other.context);
        transport = std::exchange(other.transport, nullptr);
        session = std::exchange(other.session, nullptr);
    }
    return *this;
}

HostService::HostOwnedClientTransport::~HostOwnedClientTransport() {
    release();
}

void HostService::HostOwnedClientTransport::release() {
    // Session, then transport, then context: no callback of the transport can
    // run on a destroyed context.
    if (session != nullptr) tolm_quic_session_destroy(std::exchange(session, nullptr));
    if (transport != nullptr) tolm_bud_transport_destroy(std::exchange(transport, nullptr));
    context.reset();
    if (!binding_id.empty()) OPENSSL_cleanse(binding_id.data(), binding_id.size());
    binding_id.clear();
}

HostService::HostService(HostConfig config, HostServiceSeams seams)
    : host_session_owner_id_(next_host_session_owner_id()),
      config_(std::move(config)),
      seams_(std::move(seams)) {
    if (!seams_.start_layer) seams_.start_layer = std::make_shared<HostStartLayer>();
    normalise_config();
    reserve_host_status_figures(status_);
    vdd_keepalive_ = std::make_unique<VddKeepaliveWorker>();
    probe_side_path();
}

void HostService::normalise_config() {
    // The remote-tools policy is the acceptance of the AI remote-access
    // terms; pre-logon hosts lose everything a signed-out desktop may not run.
    const bool tools_allowed = config_.ai_remote_access_terms_accepted;
    apply_host_start_restrictions(config_);
    if (config_.service_prelogon) config_.native_resolution = false;
    pre_logon_mode_ = config_.service_prelogon ? 1 : 0;
    backend_configured_ = config_.backend_url.empty() ? 0 : 1;
    backend_token_present_ = config_.auth_token.empty() ? 0 : 1;
    automation_permitted_ = config_.service_prelogon ? 0 : 1;
    automation_input_enabled_ =
        (config_.enable_input && config_.enable_keyboard_input && config_.enable_mouse_input) ? 1
                                                                                              : 0;
    if (!tools_allowed || config_.service_prelogon) {
        remote_terminal_state_ = 0;
    } else {
        remote_terminal_state_ = config_.enable_remote_terminal ? 2 : 1;
    }
    keep_terminal_sessions_ = config_.keep_remote_terminal_sessions_on_disconnect ? 1 : 0;
}

void HostService::probe_side_path() {
    // The side path's adapter needs a transport identity or a peer fingerprint
    // to open, which nothing in this system gives it: the probe can only fail,
    // so no adapter is kept and start reports the side path as absent.
}

HostService::~HostService() {
    stop();
    cleanse_bud_runtime_secrets();
    std::lock_guard lock(session_binding_mutex_);
    for (auto& [id, secret] : session_bindings_) {
        OPENSSL_cleanse(id.data(), id.size());
        OPENSSL_cleanse(secret.data(), secret.size());
    }
}

void HostService::cleanse_bud_runtime_secrets() {
    if (ticket_key_present_) {
        OPENSSL_cleanse(ticket_key_.data(), ticket_key_.size());
        ticket_key_present_ = false;
    }
    cleanse_bud_identity_secret();
}

void HostService::cleanse_bud_identity_secret() {
    if (identity_key_present_) {
        OPENSSL_cleanse(identity_key_.data(), identity_key_.size());
        identity_key_present_ = false;
    }
}

bool HostService::running() const {
    std::lock_guard lock(status_mutex_);
    return status_.sharing && !stopping_.load();
}

HostStatus HostService::status_copy() const {
    std::lock_guard lock(status_mutex_);
    return status_;
}

std::string HostService::status_text() const {
    return format_host_status_text(config_, status_copy());
}

bool HostService::register_direct_mcp_session(const std::string& session_id,
                                              const std::string& lease_id, bool publish) {
    const bool registered = direct_mcp_.register_session(session_id, lease_id, publish);
    if (registered) notify_pipeline_state_changed();
    return registered;
}

bool HostService::publish_direct_mcp_session(const std::string& session_id,
                                             const std::string& lease_id) {
    return direct_mcp_.publish_session(session_id, lease_id);
}

void HostService::unregister_direct_mcp_session(const std::string& session_id,
                                                const std::string& lease_id) {
    direct_mcp_.unregister_session(session_id, lease_id);
}

void HostService::set_direct_mcp_stop_handler(DirectMcpRegistry::StopHandler handler) {
    direct_mcp_.set_stop_handler(std::move(handler));
}

bool HostService::request_direct_mcp_stop(const std::string& session_id,
                                          const std::string& lease_id) {
    return direct_mcp_.request_stop(session_id, lease_id);
}

HostConfig HostService::config_copy() const {
    return config_;
}

BackendRegistration HostService::registration() const {
    return backend_registration_;
}

std::uint64_t HostService::heartbeat_wake_sequence() {
    std::lock_guard lock(heartbeat_mutex_);
    return heartbeat_wake_sequence_;
}

void HostService::release_retired_display_producer(DisplayProducer& producer) {
    if (producer.thread.joinable()) producer.thread.join();
    if (producer.encoder) producer.encoder->stop();
    if (producer.capture_source) producer.capture_source->stop();
}

void HostService::release_retired_overview_route(OverviewRouteRetirement&) {}

}  // namespace tolm::host
