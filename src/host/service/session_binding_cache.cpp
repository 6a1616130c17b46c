#include "host/service/session_binding_cache.h"

#include <openssl/crypto.h>

#include <utility>

#include "base/log/event_log.h"
#include "base/runtime_timer/runtime_trace.h"

namespace tolm::host {
namespace {

void trace(const std::string& line) {
    if (app::debug_trace_enabled()) event_log(line);
}

void wipe(CachedSessionBinding& binding) {
    OPENSSL_cleanse(binding.binding_id.data(), binding.binding_id.size());
    OPENSSL_cleanse(binding.secret.data(), binding.secret.size());
}

std::string key_of(const std::uint8_t* id) {
    return std::string(reinterpret_cast<const char*>(id), 32);
}

// Removes a lease and wipes the id it was kept under.
void erase_lease(std::unordered_map<std::string, SessionPermissionLease>& leases,
                 const std::string& key) {
    auto node = leases.extract(key);
    if (!node.empty()) OPENSSL_cleanse(node.key().data(), node.key().size());
}

}  // namespace

bool binding_bytes_equal(const std::uint8_t* a, const std::uint8_t* b) {
    return CRYPTO_memcmp(a, b, 32) == 0;
}

SessionBindingCache::SessionBindingCache(SessionBindingCacheHooks hooks)
    : hooks_(std::move(hooks)) {
    const auto defaults = default_bud_binding_transport_calls();
    if (!hooks_.transport_calls.authorize) hooks_.transport_calls.authorize = defaults.authorize;
    if (!hooks_.transport_calls.revoke) hooks_.transport_calls.revoke = defaults.revoke;
    if (!hooks_.now) hooks_.now = [] { return std::chrono::steady_clock::now(); };
}

SessionBindingCache::~SessionBindingCache() {
    clear_bud_session_bindings();
}

std::vector<CachedSessionBinding>::iterator SessionBindingCache::find_locked(
    const std::uint8_t* binding_id) {
    for (auto it = session_bindings.begin(); it != session_bindings.end(); ++it) {
        if (binding_bytes_equal(it->binding_id.data(), binding_id)) return it;
    }
    return session_bindings.end();
}

void SessionBindingCache::authorize_bud_session_binding(
    const std::uint8_t* binding_id, const std::uint8_t* secret,
    const SessionPermissions& permissions, const SessionControllerIdentity& controller_identity,
    std::chrono::steady_clock::time_point expiry) {
    if (binding_id == nullptr || secret == nullptr) return;
    CachedSessionBinding local;
    std::copy(binding_id, binding_id + 32, local.binding_id.begin());
    std::copy(secret, secret + 32, local.secret.begin());

    std::unique_lock<std::mutex> owned_lock;
    if (hooks_.owned != nullptr) owned_lock = hooks_.owned->lock();
    {
        std::unique_lock lock(session_binding_mutex);
        const auto found = find_locked(binding_id);
        bool refuse = false;
        if (found != session_bindings.end()) {
            refuse = !binding_bytes_equal(found->secret.data(), secret);
        } else if (session_bindings.size() >= kMaxCachedSessionBindings) {
            refuse = true;
        } else {
            session_bindings.push_back(local);
        }
        if (refuse) {
            lock.unlock();
            wipe(local);
            trace("HostService::route BUD session binding cache rejected");
            return;
        }
        const std::string key = key_of(binding_id);
        const auto lease = session_permission_leases.find(key);
        if (lease != session_permission_leases.end() &&
            !lease->second.controller_identity.user_id.empty() &&
            !same_session_controller(lease->second.controller_identity, controller_identity)) {
            trace("HostService::route rejected changed controller identity for live binding");
            lock.unlock();
            wipe(local);
            return;
        }
        session_permission_leases[key] = {permissions, expiry, controller_identity};
    }
    if (hooks_.owned != nullptr) {
        const std::string id = key_of(binding_id);
        hooks_.owned->for_each_transport([&](bool relay, const std::string& relay_binding,
                                             TolmBudTransport* transport) {
            if (relay &&
                (relay_binding.size() != 32 ||
                 !binding_bytes_equal(reinterpret_cast<const std::uint8_t*>(relay_binding.data()),
                                      binding_id))) {
                return;
            }
            const int result = hooks_.transport_calls.authorize(transport, local.binding_id.data(),
                                                                local.secret.data());
            if (result != 0) {
                trace(
                    "HostService::route reserved BUD session binding authorize failed "
                    "result=" +
                    std::to_string(result));
            }
        });
    }
    wipe(local);
}

void SessionBindingCache::revoke_bud_session_binding(const std::uint8_t* binding_id, bool closing) {
    if (binding_id == nullptr) return;
    {
        std::unique_lock<std::mutex> owned_lock;
        if (hooks_.owned != nullptr) owned_lock = hooks_.owned->lock();
        {
            std::lock_guard lock(session_binding_mutex);
            std::vector<CachedSessionBinding> kept;
            kept.reserve(session_bindings.size());
            for (const auto& entry : session_bindings) {
                if (!binding_bytes_equal(entry.binding_id.data(), binding_id)) {
                    kept.push_back(entry);
                }
            }
            for (auto& entry : session_bindings) wipe(entry);
            session_bindings.swap(kept);
            erase_lease(session_permission_leases, key_of(binding_id));
        }
        if (hooks_.owned != nullptr) {
            const std::uint32_t reason = closing ? 3 : 0;
            hooks_.owned->for_each_transport(
                [&](bool, const std::string&, TolmBudTransport* transport) {
                    hooks_.transport_calls.revoke(transport, binding_id, reason);
                });
        }
    }
    if (hooks_.revoke_terminal_owner) hooks_.revoke_terminal_owner(key_of(binding_id));
}

void SessionBindingCache::clear_bud_session_bindings() {
    std::lock_guard lock(session_binding_mutex);
    for (auto& entry : session_bindings) wipe(entry);
    session_bindings.clear();
    while (!session_permission_leases.empty()) {
        erase_lease(session_permission_leases, session_permission_leases.begin()->first);
    }
}

bool SessionBindingCache::enterprise_relay_binding_authorized(const std::string& binding_id) {
    std::lock_guard lock(session_binding_mutex);
    const auto lease = session_permission_leases.find(binding_id);
    return lease != session_permission_leases.end() &&
           lease->second.allows(SessionCapability::view, hooks_.now());
}

bool SessionBindingCache::authorize_on(TolmBudTransport* transport, const std::string& binding_id) {
    if (binding_id.size() != 32) return false;
    std::lock_guard lock(session_binding_mutex);
    const auto found = find_locked(reinterpret_cast<const std::uint8_t*>(binding_id.data()));
    if (found == session_bindings.end()) return false;
    return hooks_.transport_calls.authorize(transport, found->binding_id.data(),
                                            found->secret.data()) == 0;
}

std::optional<SessionPermissionLease> SessionBindingCache::lease(const std::string& binding_id) {
    std::lock_guard lock(session_binding_mutex);
    const auto found = session_permission_leases.find(binding_id);
    if (found == session_permission_leases.end()) return std::nullopt;
    return found->second;
}

std::size_t SessionBindingCache::size() {
    std::lock_guard lock(session_binding_mutex);
    return session_bindings.size();
}

}  // namespace tolm::host
