#include <openssl/crypto.h>

#include <algorithm>

#include "base/log/event_log.h"
#include "host/backend/backend_client.h"
#include "integration/backend_http/backend_http.h"

namespace tolm::host {
namespace {

constexpr auto kSessionEndLifetime = std::chrono::seconds(60);
constexpr auto kSessionEndSendWait = std::chrono::seconds(2);
constexpr std::uint32_t kSessionEndMaxFailures = 5;

bool usable_session_token(const std::string& token) {
    return !token.empty() && token.size() <= 256;
}

}  // namespace

bool BackendClient::request_local_session_revocation(const std::string& raw_id,
                                                     std::int64_t valid_until_us) {
    if (raw_id.size() != 32) return false;
    std::lock_guard lock(bindings_mutex);
    const auto now = Clock::now();
    if (valid_until_us != 0) {
        const auto now_us =
            std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
        if (valid_until_us <= now_us) return false;
    }
    const std::string* found = nullptr;
    for (const auto& [id, secret] : binding_secrets) {
        BindingBytes decoded{};
        if (decode_bud_session_binding_base64url(id, &decoded) &&
            CRYPTO_memcmp(decoded.data(), raw_id.data(), decoded.size()) == 0) {
            found = &id;
            break;
        }
    }
    if (found == nullptr) return false;
    const std::string binding_id = *found;

    const auto token = binding_session_tokens.find(binding_id);
    if (token != binding_session_tokens.end() && usable_session_token(token->second) &&
        std::none_of(
            pending_session_ends.begin(), pending_session_ends.end(),
            [&](const PendingSessionEnd& end) { return end.session_token == token->second; })) {
        if (pending_session_ends.size() >= kPendingSessionEndLimit) {
            event_log("host.session.end_unconfirmed reason=queue-full pending=128");
        } else {
            pending_session_ends.push_back(
                {token->second, now + kSessionEndLifetime, now, 0, host_id});
        }
    }
    revoke_bud_session_binding(binding_id, false);
    return true;
}

std::vector<std::string> BackendClient::request_local_session_revocation() {
    std::lock_guard lock(bindings_mutex);
    std::vector<std::string> raw_ids;
    for (const auto& [id, secret] : binding_secrets) {
        BindingBytes decoded{};
        if (!decode_bud_session_binding_base64url(id, &decoded)) continue;
        raw_ids.emplace_back(reinterpret_cast<const char*>(decoded.data()), decoded.size());
        if (std::find(pending_local_revocations.begin(), pending_local_revocations.end(), id) ==
            pending_local_revocations.end()) {
            pending_local_revocations.push_back(id);
        }
    }
    return raw_ids;
}

void BackendClient::apply_local_session_revocation() {
    std::lock_guard lock(bindings_mutex);
    std::vector<std::string> ids;
    ids.swap(pending_local_revocations);
    for (const auto& id : ids) revoke_bud_session_binding(id, false);
}

void BackendClient::drain_local_session_ends() {
    if (config.backend_url.empty() || heartbeat_stop_requested.load()) return;
    PendingSessionEnd record;
    {
        std::lock_guard lock(bindings_mutex);
        const auto now = Clock::now();
        const auto before = pending_session_ends.size();
        std::erase_if(pending_session_ends, [now](const PendingSessionEnd& end) {
            return end.expires_at <= now || end.attempts > kSessionEndMaxFailures;
        });
        if (const auto dropped = before - pending_session_ends.size(); dropped > 0) {
            event_log("host.session.end_unconfirmed reason=retry-or-ttl-exhausted count=" +
                      std::to_string(dropped));
        }
        const auto due = std::find_if(
            pending_session_ends.begin(), pending_session_ends.end(),
            [now](const PendingSessionEnd& end) { return end.next_attempt_at <= now; });
        if (due == pending_session_ends.end()) return;
        record = std::move(*due);
        pending_session_ends.erase(due);
    }

    const auto deadline = Clock::now() + kSessionEndSendWait;
    bool stopped = false;
    bool timed_out = false;
    bool sent = false;
    if (signaling && signaling->broker_alive()) {
        const nlohmann::json payload = {{"hostId", record.host_id},
                                        {"reason", "host-ended"},
                                        {"sessionToken", record.session_token}};
        std::string response;
        std::string error;
        sent = mqtt_command(*signaling, "session:end", payload.dump(), response, error, [&] {
            if (heartbeat_stop_requested.load()) {
                stopped = true;
                return false;
            }
            if (Clock::now() >= deadline) {
                timed_out = true;
                return false;
            }
            return true;
        });
    }
    if (sent) return;

    ++record.attempts;
    if (stopped) return;
    const auto now = Clock::now();
    if (timed_out) {
        record.next_attempt_at = now + kSessionEndSendWait;
    } else {
        record.next_attempt_at = now + std::chrono::seconds(1u << std::min(record.attempts, 4u));
    }
    std::lock_guard lock(bindings_mutex);
    if (pending_session_ends.size() < kPendingSessionEndLimit) {
        pending_session_ends.push_back(std::move(record));
    }
}

}  // namespace tolm::host
