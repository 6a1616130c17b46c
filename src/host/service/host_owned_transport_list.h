#pragma once

// What the session binding cache and the enterprise relay worker need of the
// host-owned client transports: the list of transports the host owns besides
// its primary one, guarded by host_owned_transport_mutex, with the generation
// that every teardown of the list advances. The host service implements this
// over its own list; tests give a small one.
//
// Lock order: host_owned_transport_mutex before session_binding_mutex;
// relay_mutex is never held with either.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/service/bud_transport_owners.h"

namespace tolm::host {

// Owns a transport callback context; whoever made the context gave the
// deleter (the list may release the pointer into a handle of its own type).
using RelayContextOwner = std::unique_ptr<void, void (*)(void*)>;

// A relay transport that the relay worker built for one client session and
// hands to the list. Members are destroyed in reverse order: the session,
// then the transport (no callback runs after it), then the callback context.
struct RelayClientTransport {
    RelayContextOwner context{nullptr, nullptr};
    std::uint32_t connection_id = 0;
    std::uint16_t port = 0;
    std::string binding_id;  // the 32 raw bytes of the session binding
    OwnedBudTransport transport;
    OwnedQuicSession session;
};

class HostOwnedTransportList {
  public:
    virtual ~HostOwnedTransportList() = default;

    // Takes host_owned_transport_mutex for the life of the returned lock;
    // every call below needs it held.
    virtual std::unique_lock<std::mutex> lock() = 0;

    virtual std::uint64_t generation() const = 0;
    // Every entry that has a transport, in list order: whether it is a
    // relay, the relay's 32-byte binding id (empty otherwise), the transport.
    virtual void for_each_transport(
        const std::function<void(bool relay, const std::string& binding_id,
                                 TolmBudTransport* transport)>& visit) = 0;
    // Whether a relay entry exists for this 32-byte binding id.
    virtual bool has_relay(const std::string& binding_id) const = 0;
    // Appends the relay entry; the list owns it from now on.
    virtual void publish_relay(RelayClientTransport relay) = 0;
    // Moves out every relay entry whose binding id `retire` answers true
    // for, in list order; the remaining entries close up in order.
    virtual std::vector<RelayClientTransport> take_relays(
        const std::function<bool(const std::string& binding_id)>& retire) = 0;
};

}  // namespace tolm::host
