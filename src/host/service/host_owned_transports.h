#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings/records/host_status.h"
#include "host/service/bud_transport_owners.h"
#include "host/session/host_client_session_registry.h"
#include "host/session/host_transport_callbacks.h"

namespace tolm::host {

struct HostTransportContext;
// Frees a callback context; whoever creates the context knows its type.
using HostTransportContextDeleter = void (*)(HostTransportContext*);
using HostTransportContextHandle =
    std::unique_ptr<HostTransportContext, HostTransportContextDeleter>;

// A client transport the host owns besides its primary one, dedicated to one
// connection slot (an enterprise relay). Destroying it destroys the session,
// then the transport, then the context, so no callback of the transport can
// reach a freed context.
struct HostOwnedClientTransport {
    std::uint32_t connection_id = 0;  // 1..8
    std::uint16_t port = 0;           // the slot's session port
    bool relay = false;
    std::string binding_id;  // a relay's 32 raw binding id bytes, else empty
    HostTransportContextHandle context{nullptr, nullptr};
    OwnedBudTransport transport;
    OwnedQuicSession session;

    HostOwnedClientTransport() = default;
    HostOwnedClientTransport(HostOwnedClientTransport&&) noexcept = default;
    HostOwnedClientTransport& operator=(HostOwnedClientTransport&&) noexcept = default;
    HostOwnedClientTransport(const HostOwnedClientTransport&) = delete;
    HostOwnedClientTransport& operator=(const HostOwnedClientTransport&) = delete;
};

// What the teardown needs from the service for a client that was on a torn-down
// transport. Empty hooks do nothing.
struct HostOwnedTransportHooks {
    // Under the client-state mutex: release the client's inputs and queued input
    // packets of that generation, clear the slot's attachment when it still
    // holds this session or transport (ClientTransportQueues::detach_torn_down_transport).
    std::function<void(std::uint32_t id, std::uint64_t generation, TolmQuicSession* session,
                       TolmBudTransport* transport)>
        detach_client;
    std::function<bool(std::uint32_t id, std::uint64_t generation)>
        clear_initial_client_display_mode_wait;
    std::function<void(std::uint32_t id)> reset_client_clipboard_receivers;
    std::function<void(const std::function<void(HostStatus&)>& edit)> update_status;
    std::function<void(std::string_view line)> log;
};

// The host-owned client transports, in publication order, with the generation
// that every teardown advances. Long work for the list (a relay attempt)
// captures generation() first and publishes only while it is unchanged.
// The mutex is the host-owned transport mutex of the lock map: it is taken
// before the session binding mutex and never with the relay mutex.
class HostOwnedClientTransports {
  public:
    HostOwnedClientTransports(HostClientSessionRegistry& registry, HostOwnedTransportHooks hooks);
    ~HostOwnedClientTransports();
    HostOwnedClientTransports(const HostOwnedClientTransports&) = delete;
    HostOwnedClientTransports& operator=(const HostOwnedClientTransports&) = delete;

    std::uint64_t generation() const;
    // Appends the entry when the generation still equals the stamp; on false
    // the entry stays with the caller.
    bool publish_if_current(HostOwnedClientTransport&& entry, std::uint64_t stamp);
    // Takes out the entry of that slot and transport (relay retirement).
    std::optional<HostOwnedClientTransport> take(std::uint32_t id, TolmBudTransport* transport);
    // The newest entry of the connection id that has a session and a transport.
    std::optional<HostCallbackOrigin> find_newest(std::uint32_t id) const;
    // Runs the visitor on every entry under the mutex (binding propagation).
    void for_each_locked(const std::function<void(HostOwnedClientTransport& entry)>& visit);
    std::size_t size() const;

    // Tears every entry down (stop and a failed start): clears the reserved
    // listeners flag, advances the generation, empties the list, then releases
    // the clients still on those transports and destroys the entries.
    void stop_reserved_client_port_listeners();

  private:
    void release_client(const HostOwnedClientTransport& entry);

    HostClientSessionRegistry& registry_;
    HostOwnedTransportHooks hooks_;
    mutable std::mutex mutex_;
    std::vector<HostOwnedClientTransport> entries_;
    std::uint64_t generation_ = 0;
};

}  // namespace tolm::host
