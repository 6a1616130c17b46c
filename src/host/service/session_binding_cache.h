#pragma once

// The host service's side of transport session bindings: every live binding
// (32-byte id and 32-byte secret) the backend client handed over, with the
// permission lease that came with it, so that host-owned client transports
// created later can be given them and permission checks can read them.
// Binding ids and secrets are compared in constant time and wiped before any
// copy is discarded.
//
// Wiring (HostService):
//   construction: SessionBindingCache(hooks) where hooks.owned is the
//     service's host-owned transport list and hooks.revoke_terminal_owner
//     takes a shared reference to the terminal service under
//     terminal_service_mutex, releases it and calls revoke_owner.
//   start: the backend client's binding callbacks
//     (set_bud_session_binding_callbacks) call
//     authorize_bud_session_binding(id, secret, permissions, identity, expiry)
//     and revoke_bud_session_binding(id, closing).
//   local disconnects: revoke_bud_session_binding(id, false) after revoking
//     on the primary transport.
//   stop: clear_bud_session_bindings().
//   permission checks: lease(id); the relay worker: the relay test and
//     authorize_on.
//
// Lock order: host_owned_transport_mutex before session_binding_mutex; the
// terminal hook runs with neither held.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/backend/backend_client.h"
#include "host/service/host_owned_transport_list.h"
#include "host/service/session_permission_lease.h"

namespace tolm::host {

// One cached binding. Its halves are secret material.
struct CachedSessionBinding {
    std::array<std::uint8_t, 32> binding_id{};
    std::array<std::uint8_t, 32> secret{};
};

inline constexpr std::size_t kMaxCachedSessionBindings = 32;

struct SessionBindingCacheHooks {
    // The host-owned client transports; null when the host has none.
    HostOwnedTransportList* owned = nullptr;
    // Ends the remote-terminal sessions the binding owns (32-byte id).
    std::function<void(const std::string& binding_id)> revoke_terminal_owner;
    // The transport's binding calls; empty members use the transport's own.
    BudBindingTransportCalls transport_calls;
    // The steady clock (tests move it).
    std::function<std::chrono::steady_clock::time_point()> now;
};

class SessionBindingCache {
  public:
    explicit SessionBindingCache(SessionBindingCacheHooks hooks);
    ~SessionBindingCache();  // wipes what is left
    SessionBindingCache(const SessionBindingCache&) = delete;
    SessionBindingCache& operator=(const SessionBindingCache&) = delete;

    // Both pointers name 32 bytes; a null one does nothing.
    void authorize_bud_session_binding(const std::uint8_t* binding_id, const std::uint8_t* secret,
                                       const SessionPermissions& permissions,
                                       const SessionControllerIdentity& controller_identity,
                                       std::chrono::steady_clock::time_point expiry);
    void revoke_bud_session_binding(const std::uint8_t* binding_id, bool closing);
    void clear_bud_session_bindings();

    // Whether the binding (32 raw bytes) may carry an enterprise relay now:
    // a lease that allows the view capability.
    bool enterprise_relay_binding_authorized(const std::string& binding_id);

    // Authorises the cached binding on `transport`; false when it is no
    // longer cached or the transport refuses it.
    bool authorize_on(TolmBudTransport* transport, const std::string& binding_id);

    std::optional<SessionPermissionLease> lease(const std::string& binding_id);
    std::size_t size();

  private:
    std::vector<CachedSessionBinding>::iterator find_locked(const std::uint8_t* binding_id);

    SessionBindingCacheHooks hooks_;
    std::mutex session_binding_mutex;
    std::vector<CachedSessionBinding> session_bindings;
    std::unordered_map<std::string, SessionPermissionLease> session_permission_leases;
};

// Constant-time equality of two 32-byte values.
bool binding_bytes_equal(const std::uint8_t* a, const std::uint8_t* b);

}  // namespace tolm::host
