// Session bindings the backend issues: a random 32-byte ID and secret from
// which both ends derive the session keys, the controller's permissions and
// identity, and an expiry on the backend's clock.
#include <openssl/rand.h>

#include "backend_impl.h"
#include "crypto_util.h"

namespace tolm::devbackend {

namespace {

std::string base64url(const std::array<std::uint8_t, 32>& bytes) {
    std::string text =
        base64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    for (char& c : text) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

bool fill_random(std::array<std::uint8_t, 32>& bytes) {
    return RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) == 1;
}

}  // namespace

bool DevBackend::open_session(const std::string& host_id, const SessionOptions& options,
                              SessionGrant& grant, std::string& error) {
    grant = {};
    if (!fill_random(grant.binding_id_bytes) || !fill_random(grant.secret_bytes)) {
        error = "the system random source failed";
        return false;
    }
    grant.binding_id = base64url(grant.binding_id_bytes);
    grant.secret = base64url(grant.secret_bytes);
    grant.session_token = "st_" + random_hex(24);
    nlohmann::json permissions = {{"input", options.input},
                                  {"audio", options.audio},
                                  {"clipboard", options.clipboard},
                                  {"fileTransfer", options.file_transfer}};
    if (options.remote_terminal) permissions["remoteTerminal"] = *options.remote_terminal;
    if (options.ai_mcp) permissions["aiMcp"] = *options.ai_mcp;
    grant.binding = {{"version", 1},
                     {"kdf", "HKDF-SHA256"},
                     {"bindingId", grant.binding_id},
                     {"secret", grant.secret},
                     {"expiresAt", iso_utc(unix_ms() / 1000 + options.ttl_seconds)},
                     {"disconnectOnMqttLoss", options.disconnect_on_mqtt_loss},
                     {"permissionsVersion", 1},
                     {"permissions", permissions},
                     {"controllerIdentity",
                      {{"version", 1},
                       {"userId", options.controller_user_id},
                       {"clientComputerId", options.client_computer_id},
                       {"clientComputerName", options.client_computer_name},
                       {"userEmail", options.user_email}}}};
    {
        std::lock_guard lock(impl_->mutex);
        auto& list = impl_->host_bindings[host_id];
        if (!list.is_array()) list = nlohmann::json::array();
        list.push_back({{"binding", grant.binding}, {"sessionToken", grant.session_token}});
        RelaySession relay;
        relay.computer_id = host_id;
        relay.binding_id = grant.binding_id;
        relay.expires_at_ms = unix_ms() + static_cast<std::int64_t>(options.ttl_seconds) * 1000;
        impl_->relay_sessions[grant.session_token] = relay;
    }
    impl_->log("session opened on " + host_id);
    if (!options.push) return true;
    return publish_to_host(
        host_id, "session:incoming",
        {{"budSessionBinding", grant.binding}, {"sessionToken", grant.session_token}}, error);
}

bool DevBackend::end_session(const std::string& host_id, const SessionGrant& grant,
                             std::string& error) {
    {
        std::lock_guard lock(impl_->mutex);
        auto& list = impl_->host_bindings[host_id];
        if (list.is_array()) {
            for (auto it = list.begin(); it != list.end(); ++it) {
                if ((*it)["binding"].value("bindingId", "") == grant.binding_id) {
                    list.erase(it);
                    break;
                }
            }
        }
        impl_->relay_sessions.erase(grant.session_token);
    }
    impl_->log("session ended on " + host_id);
    return publish_to_host(
        host_id, "session:end",
        {{"budSessionBindingId", grant.binding_id}, {"sessionToken", grant.session_token}}, error);
}

std::string DevBackend::request_approval(const std::string& host_id, const std::string& remote_id,
                                         std::string& error) {
    const std::string request_id = "ar_" + random_hex(12);
    {
        std::lock_guard lock(impl_->mutex);
        impl_->approvals[request_id] = {host_id, std::nullopt};
    }
    if (!publish_to_host(host_id, "session:approval-request",
                         {{"requestId", request_id}, {"remoteId", remote_id}}, error)) {
        std::lock_guard lock(impl_->mutex);
        impl_->approvals.erase(request_id);
        return {};
    }
    return request_id;
}

std::optional<bool> DevBackend::approval_decision(const std::string& request_id) const {
    std::lock_guard lock(impl_->mutex);
    const auto found = impl_->approvals.find(request_id);
    return found == impl_->approvals.end() ? std::nullopt : found->second.allowed;
}

}  // namespace tolm::devbackend
