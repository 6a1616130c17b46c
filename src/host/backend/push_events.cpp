#include <openssl/crypto.h>

#include "base/log/event_log.h"
#include "base/net_probe/wake_on_lan.h"
#include "host/backend/backend_client.h"
#include "host/backend/route_attempts.h"
#include "integration/backend_http/backend_http.h"

namespace tolm::host {
namespace {

using integration::WsSignalingState;
using Json = nlohmann::json;

// A member of the expected JSON type, or null: a wrong type counts as absent.
const Json* member_of(const Json& object, const char* name, Json::value_t type) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(name);
    if (it == object.end()) return nullptr;
    if (it->type() == type) return &*it;
    // Non-negative integers parse as unsigned; accept them where integers are read.
    if (type == Json::value_t::number_integer && it->is_number_unsigned()) return &*it;
    return nullptr;
}

std::string text_member(const Json& object, const char* name) {
    const Json* item = member_of(object, name, Json::value_t::string);
    return item != nullptr ? item->get<std::string>() : std::string();
}

bool bool_member(const Json& object, const char* name, bool fallback) {
    const Json* item = member_of(object, name, Json::value_t::boolean);
    return item != nullptr ? item->get<bool>() : fallback;
}

}  // namespace

void BackendClient::forward_push_event(const std::string& event, const std::string& payload) {
    if (push_event_callback) push_event_callback(event, payload);
}

void BackendClient::install_signaling_handlers() {
    signaling->set_state_handler([this](WsSignalingState state) {
        if (state == WsSignalingState::Idle || state == WsSignalingState::Connecting ||
            state == WsSignalingState::Disconnected) {
            invalidate_direct_mcp_fence();
            resync_needed = true;
        } else if (state == WsSignalingState::Connected) {
            authoritative_sync_required = true;
            backend_trace_log("BackendClient: MQTT inbox subscribed; authoritative sync required");
            if (push_channel_ready_callback) push_channel_ready_callback();
        }
        if (inbound_wake_callback) inbound_wake_callback();
    });
    signaling->on("session:incoming", [this](const std::string& payload) {
        // Waking the display has no counterpart here; the session still
        // rearms the route attempt and reaches the host service.
        stash_ws_response(payload, true);
        forward_push_event("session:incoming", payload);
    });
    for (const char* event : {"session:approval-request", "session:end"}) {
        signaling->on(event, [this, name = std::string(event)](const std::string& payload) {
            stash_ws_response(payload, false);
            forward_push_event(name, payload);
        });
    }
    signaling->on("relay:requested", [this](const std::string& payload) {
        const auto parsed = Json::parse(payload, nullptr, false);
        if (parsed.is_object()) {
            stash_ws_response(Json{{"relayRequests", Json::array({parsed})}}.dump(), false);
        }
        forward_push_event("relay:requested", payload);
    });
    for (const char* event : {"mcp.direct.connect", "mcp.direct.wake", "mcp.direct.call"}) {
        signaling->on(event, [this, name = std::string(event)](const std::string& payload) {
            forward_push_event(name, payload);
        });
    }
    signaling->on("wake:request", [](const std::string& payload) {
        platform::handle_wake_request_payload(payload);
    });
    for (const char* event : {"route:candidates", "p2p:peer"}) {
        signaling->on(event,
                      [this](const std::string& payload) { stash_ws_response(payload, true); });
    }
    signaling->on("auth.revoked", [this](const std::string&) {
        invalidate_direct_mcp_fence();
        auth_revoked = true;
        resync_needed = true;
        if (inbound_wake_callback) inbound_wake_callback();
    });
    signaling->on("signaling:resync-required", [this](const std::string&) {
        invalidate_direct_mcp_fence();
        resync_needed = true;
        authoritative_sync_required = true;
        if (push_channel_ready_callback) push_channel_ready_callback();
    });
}

void BackendClient::stash_ws_response(const std::string& text, bool rearm_preflight) {
    auto document = Json::parse(text, nullptr, false);
    if (!document.is_object() || !signaling) return;
    document["_mqttGeneration"] = static_cast<std::uint64_t>(signaling->epoch());
    std::string stamped = document.dump();
    if (rearm_preflight) preflight_rearm_pending = true;
    {
        std::lock_guard lock(inbox_mutex);
        if (inbox.size() < kInboxLimit) {
            inbox.push_back(std::move(stamped));
        } else {
            // Something was lost: start over from an authoritative snapshot.
            inbox.clear();
            resync_needed = true;
            authoritative_sync_required = true;
            invalidate_direct_mcp_fence();
        }
    }
    if (inbound_wake_callback) inbound_wake_callback();
}

namespace {

// One element of an authoritative binding list, or nothing when it fails a check.
std::optional<AuthorizedBudBinding> list_element(const Json& element,
                                                 const SignalingChannel* signaling,
                                                 std::unordered_set<std::string>& seen_ids) {
    const Json* binding = member_of(element, "binding", Json::value_t::object);
    if (binding == nullptr) return std::nullopt;
    AuthorizedBudBinding out;
    if (!extract_bud_session_binding_values(*binding, signaling, out.binding_id, out.secret)) {
        return std::nullopt;
    }
    if (!seen_ids.insert(out.binding_id).second) return std::nullopt;
    out.permissions = extract_session_permissions(*binding);
    if (!out.permissions.valid) return std::nullopt;
    out.session_token = text_member(element, "sessionToken");
    if (out.session_token.empty() || out.session_token.size() > 256) return std::nullopt;
    BindingBytes scratch{};
    const bool decodes = decode_bud_session_binding_base64url(out.binding_id, &scratch) &&
                         decode_bud_session_binding_base64url(out.secret, &scratch);
    OPENSSL_cleanse(scratch.data(), scratch.size());
    if (!decodes) return std::nullopt;
    out.identity = extract_controller_identity(*binding);
    out.deadline = binding_expiry(*binding, signaling);
    out.disconnect_on_mqtt_loss = bool_member(*binding, "disconnectOnMqttLoss", true);
    return out;
}

}  // namespace

void BackendClient::drain_ws_inbound(HostStatus& status) {
    apply_local_session_revocation();
    expire_bud_session_bindings();
    drain_local_session_ends();

    if (resync_needed.exchange(false) || (signaling && !signaling->broker_alive())) {
        if (auth_revoked.load()) {
            reconcile_bud_session_bindings({}, false);
        } else {
            suspend_bud_session_bindings();
        }
        authoritative_sync_required = true;
        synced_epoch = 0;
        last_metadata_key.clear();
        if (auth_revoked.load()) {
            status.backend_session_flag = 0;
            status.last_backend_error = "HTTP 401: Login session was revoked";
        }
    }

    std::vector<std::string> documents;
    {
        std::lock_guard lock(inbox_mutex);
        documents.swap(inbox);
    }
    if (documents.empty()) return;

    if (preflight_rearm_pending.exchange(false)) {
        status.route_preflight_attempts = 0;
        backend_trace_log("HostService::route session incoming rearmed host UDP preflight");
    }

    for (const auto& text : documents) {
        std::string parse_error;
        const Json document = parse_json_response(text, parse_error);
        if (document.is_null()) continue;
        const bool snapshot = bool_member(document, "_mqttSnapshot", false);
        if (!signaling || !signaling->broker_alive()) continue;
        const auto epoch = static_cast<std::uint64_t>(signaling->epoch());
        const Json* generation =
            member_of(document, "_mqttGeneration", Json::value_t::number_unsigned);
        if ((generation != nullptr ? generation->get<std::uint64_t>() : 0) != epoch) continue;

        if (const auto revoked = json_string_value(document, "budSessionBindingId", "");
            !revoked.empty()) {
            revoke_bud_session_binding(revoked, false);
        }

        if (snapshot) {
            synced_epoch = epoch;
            authoritative_sync_required = false;
        } else if (authoritative_sync_required.load() || synced_epoch != epoch) {
            continue;
        }

        const bool has_list = document.contains("budSessionBindings");
        bool list_applied = false;
        if (const Json* list = member_of(document, "budSessionBindings", Json::value_t::array);
            list != nullptr && list->size() <= kBindingListLimit) {
            std::vector<AuthorizedBudBinding> bindings;
            std::unordered_set<std::string> seen_ids;
            for (const auto& element : *list) {
                auto binding = list_element(element, signaling.get(), seen_ids);
                if (!binding) break;
                bindings.push_back(std::move(*binding));
            }
            if (bindings.size() == list->size()) {
                reconcile_bud_session_bindings(bindings, false);
                list_applied = true;
            }
            for (auto& binding : bindings) {
                OPENSSL_cleanse(binding.secret.data(), binding.secret.size());
            }
        }
        if (!list_applied) {
            if (snapshot || has_list) {
                authoritative_sync_required = true;
                synced_epoch = 0;
                reconcile_bud_session_bindings({}, true);
                continue;
            }
            // One binding, on its own or inside the peer's endpoint.
            const Json* binding = nullptr;
            const Json* deadline_source = nullptr;
            if (auto it = document.find("budSessionBinding"); it != document.end()) {
                deadline_source = &*it;
                if (it->is_object()) binding = &*it;
            }
            if (binding == nullptr) {
                for (const char* holder :
                     {"peerEndpoint", "clientEndpoint", "peerClientEndpoint"}) {
                    const Json* endpoint = member_of(document, holder, Json::value_t::object);
                    if (endpoint == nullptr) continue;
                    const auto inner = endpoint->find("budSessionBinding");
                    if (inner == endpoint->end()) continue;
                    if (deadline_source == nullptr) deadline_source = &*inner;
                    if (inner->is_object()) {
                        binding = &*inner;
                        break;
                    }
                }
            }
            std::string binding_id;
            std::string secret;
            if (binding != nullptr &&
                extract_bud_session_binding_values(*binding, signaling.get(), binding_id, secret)) {
                authorize_bud_session_binding(
                    binding_id, secret, extract_session_permissions(*binding),
                    extract_controller_identity(*binding), text_member(document, "sessionToken"),
                    binding_expiry(*deadline_source, signaling.get()),
                    bool_member(*binding, "disconnectOnMqttLoss", true));
                OPENSSL_cleanse(secret.data(), secret.size());
            }
        }

        if (snapshot && !auth_revoked.load() && !resync_needed.load() &&
            signaling->broker_alive() && synced_epoch == epoch) {
            if (const Json* fence =
                    member_of(document, "_directMcpFence", Json::value_t::number_unsigned)) {
                std::uint64_t expected = fence->get<std::uint64_t>();
                if ((expected & 1u) == 0) {
                    direct_mcp_fence_counter.compare_exchange_strong(expected, expected | 1u);
                }
            }
        }

        if (const auto request_id = text_member(document, "requestId"); !request_id.empty()) {
            status.pending_connection_approval_id = request_id;
            status.pending_connection_remote_id = text_member(document, "remoteId");
        }
        if (const Json* pending = member_of(document, "pendingApproval", Json::value_t::object)) {
            status.pending_connection_approval_id = text_member(*pending, "requestId");
            status.pending_connection_remote_id = text_member(*pending, "remoteId");
        }

        consume_enterprise_relay_requests(document.dump());

        consume_peer_route_quality(document, status);
        {
            std::unique_ptr<RouteProbeTransport> probes;
            if (transport_socket != nullptr) {
                probes = std::make_unique<BudSocketRouteTransport>(transport_socket);
            }
            const std::uint16_t local_port =
                status.bound_udp_port != 0 ? status.bound_udp_port : config.listen_port;
            consume_peer_endpoint(document, host_id, local_port, config.bind_address, probes.get(),
                                  status);
        }

        if (open_reserved_listeners_callback &&
            bool_member(document, "openReservedClientPortListeners", false)) {
            open_reserved_listeners_callback();
        }
    }
}

void BackendClient::consume_enterprise_relay_requests(const std::string& text) {
    if (!enterprise_relay_request_callback || heartbeat_stop_requested.load()) return;
    const auto document = Json::parse(text, nullptr, false);
    const Json* requests = member_of(document, "relayRequests", Json::value_t::array);
    if (requests == nullptr || requests->size() > kRelayRequestLimit) return;
    std::vector<integration::EnterpriseRelayRequest> collected;
    {
        std::lock_guard lock(bindings_mutex);
        const auto now = Clock::now();
        for (const auto& entry : *requests) {
            const Json* version =
                member_of(entry, "protocolVersion", Json::value_t::number_integer);
            const Json* index = member_of(entry, "connectionIndex", Json::value_t::number_unsigned);
            const std::string binding_id = text_member(entry, "sessionBindingId");
            const std::string token = text_member(entry, "sessionToken");
            if (version == nullptr || version->get<std::int64_t>() != 1 || index == nullptr ||
                index->get<std::uint64_t>() < 1 || index->get<std::uint64_t>() > 32 ||
                binding_id.empty() || binding_id.size() > 64 || token.empty() ||
                token.size() > 512) {
                continue;
            }
            const auto deadline = binding_deadlines.find(binding_id);
            const auto stored_token = binding_session_tokens.find(binding_id);
            if (!binding_secrets.contains(binding_id) || deadline == binding_deadlines.end() ||
                deadline->second <= now || stored_token == binding_session_tokens.end() ||
                stored_token->second != token || revoked_bindings.contains(binding_id)) {
                continue;
            }
            integration::EnterpriseRelayRequest request;
            request.backend_base = config.backend_url;
            request.access_token = config.auth_token;
            request.computer_id = host_id;
            request.session_token = token;
            request.role = "host";
            request.session_binding = binding_id;
            request.connection_index = index->get<std::uint64_t>();
            request.keep_going = [this] { return !heartbeat_stop_requested.load(); };
            collected.push_back(std::move(request));
        }
    }
    for (const auto& request : collected) enterprise_relay_request_callback(request);
}

}  // namespace tolm::host
