#include "host/service/client_snapshots.h"

#include <algorithm>

namespace tolm::host {
namespace {

bool attached_now(const ClientSnapshotSources& sources, const HostClientSession& session) {
    if (session.connection_id < 1 || session.connection_id > kHostConnectionSlots) return false;
    if (session.generation == 0 || !sources.attached_generation) return false;
    return session.generation == sources.attached_generation(session.connection_id);
}

// The stand-in for the primary listener's client, when it applies.
bool primary_fallback(const ClientSnapshotSources& sources, HostClientSession& out) {
    if (!sources.attached_generation || !sources.primary_session || !sources.status_connected)
        return false;
    const std::uint64_t generation = sources.attached_generation(1);
    if (generation == 0) return false;
    out = HostClientSession{};
    out.active = true;
    out.connection_id = 1;
    out.generation = generation;
    out.port = sources.listen_port;
    out.transport = sources.primary_transport;
    out.session = sources.primary_session;
    return true;
}

bool announces_binding(const HostInputClientStatus& entry) {
    return entry.connected && entry.generation != 0 && !entry.identity_fingerprint.empty();
}

}  // namespace

std::vector<HostClientSession> active_client_snapshot(const ClientSnapshotSources& sources) {
    std::vector<HostClientSession> sessions;
    if (sources.registry) sessions = sources.registry->active_clients_snapshot();
    std::erase_if(sessions, [&](const HostClientSession& session) {
        return !attached_now(sources, session);
    });
    HostClientSession fallback;
    if (sessions.empty() && primary_fallback(sources, fallback)) sessions.push_back(fallback);
    return sessions;
}

std::size_t active_client_snapshot(const ClientSnapshotSources& sources, HostClientSession* out,
                                   std::size_t capacity) {
    if (!out || capacity == 0) return 0;
    const std::size_t copied =
        sources.registry ? sources.registry->active_clients_snapshot(out, capacity) : 0;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < copied; ++i) {
        if (!attached_now(sources, out[i])) continue;
        if (kept != i) out[kept] = out[i];
        ++kept;
    }
    if (kept != 0) return kept;
    return primary_fallback(sources, out[0]) ? 1 : 0;
}

std::vector<TolmQuicSession*> active_client_sessions_snapshot(
    const ClientSnapshotSources& sources) {
    std::vector<TolmQuicSession*> handles;
    for (const HostClientSession& session : active_client_snapshot(sources))
        if (session.session) handles.push_back(session.session);
    std::sort(handles.begin(), handles.end(), std::less<TolmQuicSession*>());
    handles.erase(std::unique(handles.begin(), handles.end()), handles.end());
    return handles;
}

void record_host_connection_security_event(HostStatus& status, std::size_t slot) {
    if (slot >= kHostClientSlots) return;
    const HostInputClientStatus& entry = status.input_clients[slot];
    if (!announces_binding(entry)) return;
    for (std::size_t other = 0; other < kHostClientSlots; ++other) {
        const HostInputClientStatus& o = status.input_clients[other];
        if (other != slot && announces_binding(o) &&
            o.identity_fingerprint == entry.identity_fingerprint)
            return;
    }
    HostConnectionSecurityEvent event;
    event.sequence = ++status.security_event_sequence;
    event.identity_fingerprint = entry.identity_fingerprint;
    event.client_label = entry.client_label;
    event.client_detail = entry.client_detail;
    event.computer_name = entry.computer_name;
    event.account_name = entry.account_name;
    event.group_notice = entry.group_notice;
    event.force_notice = false;
    if (status.security_events.size() >= kMaxSecurityEvents)
        status.security_events.erase(status.security_events.begin());
    status.security_events.push_back(std::move(event));
}

}  // namespace tolm::host
