#include "host/session/host_client_session_registry.h"

namespace tolm::host {

HostClientSession* HostClientSessionRegistry::slot_locked(std::uint32_t id) {
    if (id < 1 || id > kHostConnectionSlots) return nullptr;
    return &slots_[id - 1];
}

const HostClientSession* HostClientSessionRegistry::slot_locked(std::uint32_t id) const {
    if (id < 1 || id > kHostConnectionSlots) return nullptr;
    return &slots_[id - 1];
}

std::optional<HostClientSession> HostClientSessionRegistry::connect(std::uint32_t id,
                                                                    TolmQuicSession* session,
                                                                    std::uint16_t port,
                                                                    TolmBudTransport* transport,
                                                                    std::uint64_t incarnation) {
    std::lock_guard lock(mutex_);
    HostClientSession* slot = slot_locked(id);
    if (!slot) return std::nullopt;
    if (slot->active) {
        if (incarnation != 0 && slot->incarnation != 0 && incarnation != slot->incarnation) {
            ++rejected_;
            return std::nullopt;
        }
        slot->session = session;
        slot->transport = transport;
        slot->port = port;
        if (incarnation != 0) slot->incarnation = incarnation;
        return *slot;
    }
    *slot = HostClientSession{};
    slot->active = true;
    slot->connection_id = id;
    slot->generation = next_generation_++;
    slot->port = port;
    slot->transport = transport;
    slot->session = session;
    slot->incarnation = incarnation;
    return *slot;
}

bool HostClientSessionRegistry::disconnect(std::uint32_t id, std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    HostClientSession* slot = slot_locked(id);
    if (!slot || !slot->active) return false;
    if (generation != 0 && slot->generation != generation) return false;
    *slot = HostClientSession{};
    return true;
}

void HostClientSessionRegistry::clear() {
    std::lock_guard lock(mutex_);
    slots_.fill(HostClientSession{});
}

std::optional<HostClientSession> HostClientSessionRegistry::client_snapshot(
    std::uint32_t id) const {
    std::lock_guard lock(mutex_);
    const HostClientSession* slot = slot_locked(id);
    if (!slot || !slot->active) return std::nullopt;
    return *slot;
}

std::vector<HostClientSession> HostClientSessionRegistry::active_clients_snapshot() const {
    std::lock_guard lock(mutex_);
    std::vector<HostClientSession> out;
    for (const HostClientSession& slot : slots_)
        if (slot.active) out.push_back(slot);
    return out;
}

std::size_t HostClientSessionRegistry::active_clients_snapshot(HostClientSession* out,
                                                               std::size_t capacity) const {
    if (!out) return 0;
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const HostClientSession& slot : slots_) {
        if (n == capacity) break;
        if (slot.active) out[n++] = slot;
    }
    return n;
}

std::uint32_t HostClientSessionRegistry::active_count() const {
    std::lock_guard lock(mutex_);
    std::uint32_t n = 0;
    for (const HostClientSession& slot : slots_) n += slot.active ? 1 : 0;
    return n;
}

std::uint64_t HostClientSessionRegistry::rejected_count() const {
    std::lock_guard lock(mutex_);
    return rejected_;
}

bool HostClientSessionRegistry::set_authenticated_binding(std::uint32_t id,
                                                          const std::string& binding_id,
                                                          std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    HostClientSession* slot = slot_locked(id);
    if (!slot || !slot->active || slot->generation != generation) return false;
    slot->authenticated_binding_id = binding_id;
    return true;
}

bool HostClientSessionRegistry::set_controller_identity(std::uint32_t id, std::uint64_t generation,
                                                        const SessionControllerIdentity& identity) {
    std::lock_guard lock(mutex_);
    HostClientSession* slot = slot_locked(id);
    if (!slot || !slot->active || slot->generation != generation) return false;
    slot->controller_identity = identity;
    slot->controller_identity_set = true;
    return true;
}

void HostClientSessionRegistry::note_receive(std::uint32_t id, std::uint64_t time_us, bool input) {
    std::lock_guard lock(mutex_);
    HostClientSession* slot = slot_locked(id);
    if (!slot || !slot->active || time_us < slot->last_receive_us) return;
    slot->last_receive_us = time_us;
    slot->last_receive_was_input = input;
}

void HostClientSessionRegistry::note_receiver_quality(
    std::uint32_t id, std::uint64_t counted_frames, std::uint32_t frame_id,
    std::uint16_t queue_depth, std::uint16_t report_kind, std::uint32_t drop_count,
    std::uint32_t frame_interval_us, std::uint32_t decode_time_us) {
    std::lock_guard lock(mutex_);
    HostClientSession* slot = slot_locked(id);
    if (!slot || !slot->active) return;
    slot->presented_frames += counted_frames;
    slot->last_frame_id = frame_id;
    slot->receiver_queue_depth = queue_depth;
    slot->report_kind = report_kind;
    slot->frame_interval_us = frame_interval_us;
    slot->decode_time_us = decode_time_us;
    // A smaller count than before is a restarted counter, not negative drops.
    slot->drop_increase = drop_count >= slot->drop_total ? drop_count - slot->drop_total : 0;
    slot->drop_total = drop_count;
}

}  // namespace tolm::host
