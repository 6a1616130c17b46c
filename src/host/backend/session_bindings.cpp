#include <openssl/crypto.h>

#include <limits>

#include "base/log/event_log.h"
#include "host/backend/backend_client.h"
#include "integration/backend_http/backend_http.h"

namespace tolm::host {
namespace {

constexpr auto kRevocationHold = std::chrono::hours(2);
constexpr auto kIndependentFirstGrace = std::chrono::seconds(300);
constexpr auto kIndependentReconnectGrace = std::chrono::seconds(90);
constexpr std::uint32_t kCloseReasonLapsed = 3;
constexpr std::uint32_t kCloseReasonEnded = 0;

void wipe(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

// Zeroes the decoded bytes when they go out of scope.
struct DecodedBinding {
    BindingBytes id{};
    BindingBytes secret{};
    ~DecodedBinding() {
        OPENSSL_cleanse(id.data(), id.size());
        OPENSSL_cleanse(secret.data(), secret.size());
    }
};

}  // namespace

bool BackendClient::authorize_bud_session_binding(
    const std::string& binding_id, const std::string& secret, const SessionPermissions& permissions,
    const SessionControllerIdentity& identity, const std::string& session_token,
    Clock::time_point deadline, bool disconnect_on_mqtt_loss) {
    std::lock_guard lock(bindings_mutex);
    apply_local_session_revocation();
    const auto now = Clock::now();
    std::erase_if(revoked_bindings, [now](const auto& mark) { return mark.second <= now; });

    if (!permissions.valid || deadline <= now || now < authorizations_blocked_until ||
        revoked_bindings.contains(binding_id)) {
        return false;
    }
    if (identity.mcp_session &&
        (!permissions.input || (permissions.has_ai_mcp && !permissions.ai_mcp))) {
        return false;
    }
    const bool broker_independent = !disconnect_on_mqtt_loss;
    const auto known = binding_secrets.find(binding_id);
    const bool is_new = known == binding_secrets.end();
    if (!is_new) {
        if (broker_independent_bindings.contains(binding_id) != broker_independent) return false;
        if (CRYPTO_memcmp(known->second.data(), secret.data(),
                          std::min(known->second.size(), secret.size())) != 0 ||
            known->second.size() != secret.size()) {
            backend_trace_log(
                "HostService::route BUD session binding authorize rejected: id/secret conflict");
            return false;
        }
    }
    DecodedBinding decoded;
    if (!decode_bud_session_binding_base64url(binding_id, &decoded.id) ||
        !decode_bud_session_binding_base64url(secret, &decoded.secret)) {
        backend_trace_log(
            "HostService::route BUD session binding authorize ignored: malformed payload");
        return false;
    }
    if (binding_authorized_callback) {
        binding_authorized_callback(decoded.id, decoded.secret, permissions, identity, deadline);
    }
    if (is_new && transport != nullptr && transport_calls.authorize) {
        const int result =
            transport_calls.authorize(transport, decoded.id.data(), decoded.secret.data());
        if (result != 0) {
            backend_trace_log("HostService::route BUD session binding authorize failed result=" +
                              std::to_string(result) +
                              (result == -2 ? " reason=session-binding-capacity" : ""));
            return false;
        }
    }

    if (is_new) {
        binding_secrets.emplace(binding_id, secret);
    }
    if (!session_token.empty() && session_token.size() <= 256) {
        binding_session_tokens[binding_id] = session_token;
    }
    binding_deadlines[binding_id] = deadline;
    if (broker_independent && broker_independent_bindings.insert(binding_id).second) {
        independent_grace_deadlines[binding_id] = std::min(now + kIndependentFirstGrace, deadline);
    }
    if (is_new) event_log("HostService::route BUD session binding authorized");
    return true;
}

void BackendClient::revoke_bud_session_binding(const std::string& binding_id, bool lapsed) {
    std::lock_guard lock(bindings_mutex);
    BindingBytes raw{};
    if (!decode_bud_session_binding_base64url(binding_id, &raw)) {
        backend_trace_log("HostService::route BUD session binding revoke ignored: malformed id");
        return;
    }
    const auto now = Clock::now();
    if (revoked_bindings.size() >= kRevokedBindingLimit && !revoked_bindings.contains(binding_id)) {
        std::erase_if(revoked_bindings, [now](const auto& mark) { return mark.second <= now; });
    }
    if (revoked_bindings.size() >= kRevokedBindingLimit && !revoked_bindings.contains(binding_id)) {
        // Rather than forget a revocation, admit nobody for the hold time.
        authorizations_blocked_until = now + kRevocationHold;
    } else {
        revoked_bindings[binding_id] = now + kRevocationHold;
    }

    binding_deadlines.erase(binding_id);
    binding_session_tokens.erase(binding_id);
    broker_independent_bindings.erase(binding_id);
    independent_grace_deadlines.erase(binding_id);
    bool was_authorized = false;
    if (auto it = binding_secrets.find(binding_id); it != binding_secrets.end()) {
        wipe(it->second);
        binding_secrets.erase(it);
        was_authorized = true;
    }

    int result = 0;
    if (transport != nullptr && transport_calls.revoke) {
        result = transport_calls.revoke(transport, raw.data(),
                                        lapsed ? kCloseReasonLapsed : kCloseReasonEnded);
    }
    if (binding_revoked_callback) binding_revoked_callback(raw, lapsed);
    if (result != 0 && result != -6) {
        backend_trace_log("HostService::route BUD session binding revoke failed result=" +
                          std::to_string(result));
    } else if (was_authorized) {
        event_log("HostService::route BUD session binding revoked");
    }
}

void BackendClient::expire_bud_session_bindings() {
    std::lock_guard lock(bindings_mutex);
    apply_local_session_revocation();
    const auto now = Clock::now();
    std::vector<std::string> lapsed;
    for (const auto& [id, deadline] : binding_deadlines) {
        if (deadline <= now) lapsed.push_back(id);
    }
    for (const auto& id : lapsed) {
        event_log(
            "HostService::route errorCode=ERR-2008 server-issued session authorization expired");
        revoke_bud_session_binding(id, true);
    }
    std::vector<std::string> retired;
    for (const auto& [id, grace] : independent_grace_deadlines) {
        if (grace <= now) retired.push_back(id);
    }
    for (const auto& id : retired) {
        backend_trace_log("HostService::route disconnected binding retired after reconnect grace");
        revoke_bud_session_binding(id, false);
    }
}

void BackendClient::suspend_bud_session_bindings() {
    std::lock_guard lock(bindings_mutex);
    std::vector<std::string> broker_bound;
    for (const auto& [id, secret] : binding_secrets) {
        if (!broker_independent_bindings.contains(id)) broker_bound.push_back(id);
    }
    for (const auto& id : broker_bound) {
        const bool had_mark = revoked_bindings.contains(id);
        const auto blocked_until = authorizations_blocked_until;
        revoke_bud_session_binding(id, true);
        // A suspended binding may come back with the next snapshot.
        if (!had_mark) revoked_bindings.erase(id);
        authorizations_blocked_until = blocked_until;
    }
}

void BackendClient::reconcile_bud_session_bindings(
    const std::vector<AuthorizedBudBinding>& bindings, bool keep_broker_independent) {
    std::lock_guard lock(bindings_mutex);
    std::unordered_set<std::string> listed;
    for (const auto& binding : bindings) listed.insert(binding.binding_id);
    std::vector<std::string> unlisted;
    for (const auto& [id, secret] : binding_secrets) {
        if (listed.contains(id)) continue;
        if (keep_broker_independent && broker_independent_bindings.contains(id)) continue;
        unlisted.push_back(id);
    }
    for (const auto& id : unlisted) revoke_bud_session_binding(id, false);
    for (const auto& binding : bindings) {
        if (!authorize_bud_session_binding(binding.binding_id, binding.secret, binding.permissions,
                                           binding.identity, binding.session_token,
                                           binding.deadline, binding.disconnect_on_mqtt_loss)) {
            revoke_bud_session_binding(binding.binding_id, false);
        }
    }
}

namespace {

// The stored id text whose decoded bytes equal `raw`, or null.
const std::string* find_by_raw_id(const std::unordered_set<std::string>& ids,
                                  const std::string& raw) {
    for (const auto& id : ids) {
        BindingBytes decoded{};
        if (decode_bud_session_binding_base64url(id, &decoded) &&
            CRYPTO_memcmp(decoded.data(), raw.data(), decoded.size()) == 0) {
            return &id;
        }
    }
    return nullptr;
}

}  // namespace

void BackendClient::mark_broker_independent_binding_connected(const std::string& raw_id) {
    if (raw_id.size() != 32) return;
    std::lock_guard lock(bindings_mutex);
    if (const auto* id = find_by_raw_id(broker_independent_bindings, raw_id)) {
        independent_grace_deadlines.erase(*id);
    }
}

void BackendClient::mark_broker_independent_binding_disconnected(const std::string& raw_id) {
    if (raw_id.size() != 32) return;
    {
        std::lock_guard lock(bindings_mutex);
        const auto* id = find_by_raw_id(broker_independent_bindings, raw_id);
        if (id == nullptr) return;
        independent_grace_deadlines[*id] = Clock::now() + kIndependentReconnectGrace;
    }
    if (inbound_wake_callback) inbound_wake_callback();
}

BackendClient::Clock::time_point BackendClient::next_authorization_deadline() {
    std::lock_guard lock(bindings_mutex);
    auto earliest = Clock::time_point::max();
    for (const auto& [id, deadline] : binding_deadlines) earliest = std::min(earliest, deadline);
    for (const auto& [id, grace] : independent_grace_deadlines)
        earliest = std::min(earliest, grace);
    return earliest;
}

}  // namespace tolm::host
