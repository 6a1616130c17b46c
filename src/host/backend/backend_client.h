#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/settings/records/host_config.h"
#include "app/settings/records/host_status.h"
#include "host/backend/backend_registration.h"
#include "host/backend/device_identity_proof.h"
#include "host/backend/host_addresses.h"
#include "host/backend/host_metadata.h"
#include "host/backend/session_binding_payload.h"
#include "host/backend/signaling_channel.h"
#include "app/settings/platform_policy/platform_settings_policy.h"
#include "transport/net/bud_socket.h"
#include "transport/turn/enterprise_relay.h"

struct TolmBudTransport;

namespace tolm::host {

using BindingBytes = std::array<std::uint8_t, 32>;

// The two calls the backend client makes on the host's transport: store a
// binding (0, -1 for a conflicting secret, -2 when all slots are taken) and
// forget one, closing its sessions with the reason (0, -6 when unknown).
struct BudBindingTransportCalls {
    std::function<int(TolmBudTransport*, const std::uint8_t* id, const std::uint8_t* secret)>
        authorize;
    std::function<int(TolmBudTransport*, const std::uint8_t* id, std::uint32_t reason)> revoke;
};

// The transport's own binding calls.
BudBindingTransportCalls default_bud_binding_transport_calls();

// The host's client of the backend: push channel, session bindings enforced
// on the transport, local session ends, approvals and the heartbeat command.
// State is public because the heartbeat, registration and snapshot code that
// extend this class read and write it as the host's one backend record.
class BackendClient {
  public:
    using Clock = std::chrono::steady_clock;
    using KeepGoing = std::function<bool()>;
    using BindingAuthorizedCallback = std::function<void(
        const BindingBytes& id, const BindingBytes& secret, const SessionPermissions&,
        const SessionControllerIdentity&, Clock::time_point deadline)>;
    using BindingRevokedCallback = std::function<void(const BindingBytes& id, bool lapsed)>;

    // One session end the backend has not confirmed yet.
    struct PendingSessionEnd {
        std::string session_token;
        Clock::time_point expires_at{};
        Clock::time_point next_attempt_at{};
        std::uint32_t attempts = 0;
        std::string host_id;
    };

    // `signaling_factory` makes the push channel; empty means the program's
    // WsSignalingClient.
    explicit BackendClient(const HostConfig& config,
                           SignalingChannelFactory signaling_factory = {});
    ~BackendClient();
    BackendClient(const BackendClient&) = delete;
    BackendClient& operator=(const BackendClient&) = delete;

    void set_open_reserved_listeners_callback(std::function<void()> callback);
    void set_inbound_wake_callback(std::function<void()> callback);
    void set_push_event_callback(
        std::function<void(const std::string& event, const std::string& payload)> callback);
    void set_push_channel_ready_callback(std::function<void()> callback);
    void set_enterprise_relay_request_callback(
        std::function<void(const integration::EnterpriseRelayRequest&)> callback);
    void set_bud_session_binding_callbacks(BindingAuthorizedCallback authorized,
                                           BindingRevokedCallback revoked);
    void set_transport(TolmBudTransport* value);

    // Push channel.
    bool start_websocket_heartbeat();
    bool ws_heartbeat_ready();
    bool push_channel_ready() const;

    // Direct-MCP fence: odd values are armed.
    std::uint64_t direct_mcp_fence() const;
    bool direct_mcp_fence_valid(std::uint64_t fence) const;
    void invalidate_direct_mcp_fence();

    bool send_ws_heartbeat(const std::string& payload, std::string& response, HostStatus& status,
                           std::string& error);

    // Push events and the inbox.
    void stash_ws_response(const std::string& text, bool rearm_preflight);
    void drain_ws_inbound(HostStatus& status);
    void consume_enterprise_relay_requests(const std::string& text);

    // Session bindings.
    bool authorize_bud_session_binding(const std::string& binding_id, const std::string& secret,
                                       const SessionPermissions& permissions,
                                       const SessionControllerIdentity& identity,
                                       const std::string& session_token, Clock::time_point deadline,
                                       bool disconnect_on_mqtt_loss);
    void revoke_bud_session_binding(const std::string& binding_id, bool lapsed);
    void expire_bud_session_bindings();
    void suspend_bud_session_bindings();
    void reconcile_bud_session_bindings(const std::vector<AuthorizedBudBinding>& bindings,
                                        bool keep_broker_independent);
    void mark_broker_independent_binding_connected(const std::string& raw_id);
    void mark_broker_independent_binding_disconnected(const std::string& raw_id);
    Clock::time_point next_authorization_deadline();

    // Local session ends.
    bool request_local_session_revocation(const std::string& raw_id, std::int64_t valid_until_us);
    std::vector<std::string> request_local_session_revocation();
    void apply_local_session_revocation();
    void drain_local_session_ends();

    // Approval decision.
    bool decide_session_approval(const std::string& request_id, bool allow, std::string& error);

    // --- Members added by the registration, identity, heartbeat and snapshot
    // --- code are declared below this line.

    // Registration and remote ID.
    bool register_host(BackendRegistration& registration, std::string& error);
    bool ensure_remote_access_id(std::string& remote_id, std::string& error);
    nlohmann::json registration_document(const BackendRegistration& registration) const;

    // Heartbeat: the periodic one while the host runs, the offline one at stop.
    bool send_heartbeat(HostStatus& status, HostRemoteTerminalPolicy policy,
                        bool terminal_connected, std::string& error);
    bool send_offline_heartbeat(HostStatus& status, std::string& error);
    nlohmann::json heartbeat_report(const HostStatus& status, HostRemoteTerminalPolicy policy,
                                    bool terminal_connected) const;
    bool send_heartbeat_impl(HostStatus& status, HostRemoteTerminalPolicy policy,
                             bool terminal_connected, std::string& error, bool periodic);
    void refresh_public_endpoint(HostStatus& status, std::uint32_t requests);
    bool apply_authoritative_snapshot(HostStatus& status, std::int64_t epoch, std::string& error);

    // The listening transport's socket for STUN refreshes and IPv6 checks
    // (set by the host service with the transport; null before).
    TolmBudSocket* transport_socket = nullptr;
    // Public STUN servers asked after the configured one (tests empty it).
    std::vector<std::string> public_stun_servers = builtin_public_stun_servers();
    // The backend's JSON POST (tests swap it).
    integration::BackendPost backend_post = integration::default_backend_post();

    // State, in the order the backend record keeps it.
    HostConfig config;
    TolmBudTransport* transport = nullptr;
    std::function<void()> open_reserved_listeners_callback;
    std::function<void()> inbound_wake_callback;
    std::function<void(const std::string&, const std::string&)> push_event_callback;
    std::function<void()> push_channel_ready_callback;
    std::function<void(const integration::EnterpriseRelayRequest&)>
        enterprise_relay_request_callback;
    BindingAuthorizedCallback binding_authorized_callback;
    BindingRevokedCallback binding_revoked_callback;
    std::unordered_map<std::string, std::string> binding_secrets;
    std::unordered_map<std::string, Clock::time_point> binding_deadlines;
    std::unordered_map<std::string, Clock::time_point> revoked_bindings;
    std::unordered_map<std::string, std::string> binding_session_tokens;
    std::unordered_set<std::string> broker_independent_bindings;
    std::unordered_map<std::string, Clock::time_point> independent_grace_deadlines;
    std::vector<PendingSessionEnd> pending_session_ends;
    Clock::time_point authorizations_blocked_until{};
    std::vector<std::string> pending_local_revocations;
    std::recursive_mutex bindings_mutex;
    std::string host_id;

    // Heartbeat pacing (bit 1 of route_refresh_requests: refresh requested,
    // bit 2: local network changed).
    std::string last_metadata_key;
    std::string last_endpoint_stable_key;
    Clock::time_point last_metadata_published_at{};
    bool metadata_publish_forced = false;
    Clock::time_point endpoint_refreshed_at{};
    std::atomic<std::uint32_t> route_refresh_requests{0};

    std::atomic<bool> heartbeat_stop_requested{false};
    std::atomic<bool> heartbeat_interrupt{false};
    std::mutex inbox_mutex;
    std::vector<std::string> inbox;
    std::atomic<bool> preflight_rearm_pending{false};
    std::atomic<bool> push_started{false};
    std::atomic<bool> push_setup_claimed{false};
    std::atomic<bool> authoritative_sync_required{true};
    std::atomic<bool> resync_needed{false};
    std::atomic<bool> auth_revoked{false};
    std::atomic<std::uint64_t> direct_mcp_fence_counter{0};
    std::uint64_t synced_epoch = 0;
    std::unique_ptr<SignalingChannel> signaling;

    // How the push channel and the transport are reached (tests swap them).
    SignalingChannelFactory signaling_factory;
    BudBindingTransportCalls transport_calls;

  private:
    void install_signaling_handlers();
    void forward_push_event(const std::string& event, const std::string& payload);
};

inline constexpr std::size_t kInboxLimit = 256;
inline constexpr std::size_t kBindingListLimit = 64;
inline constexpr std::size_t kRelayRequestLimit = 32;
inline constexpr std::size_t kRevokedBindingLimit = 4096;
inline constexpr std::size_t kPendingSessionEndLimit = 128;

// Sends one acknowledged command over the push channel and waits up to 20 s
// (ending early when the broker dies, the epoch changes or `keep_going` says
// stop). On success `response` is the acknowledgement's first element.
bool mqtt_command(SignalingChannel& signaling, const std::string& event, const std::string& payload,
                  std::string& response, std::string& error,
                  const BackendClient::KeepGoing& keep_going);

// Reads an acknowledgement text as mqtt_command does.
bool evaluate_mqtt_acknowledgement(const std::string& ack, std::string& response,
                                   std::string& error);

bool encoder_plan_has_candidate(const HostEncoderBackendPlan& plan, const char* text);

// Debug-trace event-log line of the backend client.
void backend_trace_log(const std::string& line);

}  // namespace tolm::host
