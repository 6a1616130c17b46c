#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "app/settings/records/host_status.h"
#include "host/session/host_client_session_registry.h"

namespace tolm::host {

// What the client snapshots read besides the registry: the attached generation
// each slot published, and the primary listener as a fallback client.
struct ClientSnapshotSources {
    const HostClientSessionRegistry* registry = nullptr;
    // attached_generation of connection id 1..8 (0 when nothing is attached).
    std::function<std::uint64_t(std::uint32_t id)> attached_generation;
    TolmBudTransport* primary_transport = nullptr;
    TolmQuicSession* primary_session = nullptr;
    std::uint16_t listen_port = 0;
    bool status_connected = false;  // the status's transport-connected flag
};

// The clients connected now: the registry's active sessions whose generation
// is the one attached to their slot, in slot order. When none is left and the
// primary listener session carries an attached connection 1 while the status
// says connected, one session for connection 1 on the listen port stands in.
std::vector<HostClientSession> active_client_snapshot(const ClientSnapshotSources& sources);
// The same into the caller's array; returns the number written.
std::size_t active_client_snapshot(const ClientSnapshotSources& sources, HostClientSession* out,
                                   std::size_t capacity);
// The transport sessions of the snapshot, without empty handles, ordered by
// handle value, without duplicates.
std::vector<TolmQuicSession*> active_client_sessions_snapshot(const ClientSnapshotSources& sources);

// Records a connection security event for the client of the slot (0..7) when
// it connected under a session binding that no other connected client uses.
// The event keeps the newest 64.
void record_host_connection_security_event(HostStatus& status, std::size_t slot);

}  // namespace tolm::host
