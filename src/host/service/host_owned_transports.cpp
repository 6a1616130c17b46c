#include "host/service/host_owned_transports.h"

#include <utility>

#include "base/runtime_timer/runtime_trace.h"

namespace tolm::host {

HostOwnedClientTransports::HostOwnedClientTransports(HostClientSessionRegistry& registry,
                                                     HostOwnedTransportHooks hooks)
    : registry_(registry), hooks_(std::move(hooks)) {}

HostOwnedClientTransports::~HostOwnedClientTransports() = default;

std::uint64_t HostOwnedClientTransports::generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

bool HostOwnedClientTransports::publish_if_current(HostOwnedClientTransport&& entry,
                                                   std::uint64_t stamp) {
    std::lock_guard lock(mutex_);
    if (stamp != generation_) return false;
    entries_.push_back(std::move(entry));
    return true;
}

std::optional<HostOwnedClientTransport> HostOwnedClientTransports::take(
    std::uint32_t id, TolmBudTransport* transport) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->connection_id != id || it->transport.get() != transport) continue;
        HostOwnedClientTransport entry = std::move(*it);
        entries_.erase(it);
        return entry;
    }
    return std::nullopt;
}

std::optional<HostCallbackOrigin> HostOwnedClientTransports::find_newest(std::uint32_t id) const {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
        if (it->connection_id == id && it->transport && it->session)
            return HostCallbackOrigin{it->session.get(), it->transport.get(), it->port};
    return std::nullopt;
}

void HostOwnedClientTransports::for_each_locked(
    const std::function<void(HostOwnedClientTransport& entry)>& visit) {
    std::lock_guard lock(mutex_);
    for (HostOwnedClientTransport& entry : entries_) visit(entry);
}

std::size_t HostOwnedClientTransports::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void HostOwnedClientTransports::stop_reserved_client_port_listeners() {
    std::vector<HostOwnedClientTransport> torn_down;
    {
        std::lock_guard lock(mutex_);
        if (hooks_.update_status)
            hooks_.update_status(
                [](HostStatus& status) { status.reserved_client_port_listeners_ready = false; });
        ++generation_;
        torn_down.swap(entries_);
    }
    for (HostOwnedClientTransport& entry : torn_down) {
        release_client(entry);
        if (entry.session) tolm_quic_session_close(entry.session.get(), 0);
        entry.session.reset();
        entry.transport.reset();
    }
    // The contexts go with the list, after their transports.
}

void HostOwnedClientTransports::release_client(const HostOwnedClientTransport& entry) {
    const std::uint32_t id = entry.connection_id;
    const auto client = registry_.client_snapshot(id);
    if (!client) return;
    const bool on_this_transport = (entry.session && client->session == entry.session.get()) ||
                                   (entry.transport && client->transport == entry.transport.get());
    if (!on_this_transport) return;

    if (hooks_.detach_client)
        hooks_.detach_client(id, client->generation, entry.session.get(), entry.transport.get());
    if (hooks_.clear_initial_client_display_mode_wait &&
        hooks_.clear_initial_client_display_mode_wait(id, client->generation) &&
        app::debug_trace_enabled() && hooks_.log)
        hooks_.log(
            "HostService::initial display gate released with owner transport teardown client=" +
            std::to_string(id));
    if (hooks_.reset_client_clipboard_receivers) hooks_.reset_client_clipboard_receivers(id);
    registry_.disconnect(id, 0);
    const std::uint32_t active = registry_.active_count();
    if (hooks_.update_status)
        hooks_.update_status([&](HostStatus& status) {
            HostInputClientStatus& slot = status.input_clients[id - 1];
            slot.connected = false;
            slot.port = 0;
            status.connected_clients = active;
            status.quic_connected.store(active != 0);
        });
}

}  // namespace tolm::host
