#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/session/host_client_session.h"

namespace tolm::host {

inline constexpr std::uint32_t kHostConnectionSlots = 8;

// The host's client sessions: 8 slots, connection ids 1..8 in slots 0..7. Every
// operation ignores an id outside 1..8. Thread-safe; callers get copies.
class HostClientSessionRegistry {
  public:
    HostClientSessionRegistry() = default;
    HostClientSessionRegistry(const HostClientSessionRegistry&) = delete;
    HostClientSessionRegistry& operator=(const HostClientSessionRegistry&) = delete;

    // Registers the connection. A free slot gets a fresh record with the next
    // generation (the first is 1); an active slot with the same or no
    // incarnation is kept with its generation (port, transport and session are
    // updated); an active slot with another non-zero incarnation refuses and
    // counts a rejection. Empty result on refusal or a bad id.
    std::optional<HostClientSession> connect(std::uint32_t id, TolmQuicSession* session,
                                             std::uint16_t port, TolmBudTransport* transport,
                                             std::uint64_t incarnation);
    // Removes the session; generation 0 removes whatever is registered. False
    // when the slot is free or holds another generation.
    bool disconnect(std::uint32_t id, std::uint64_t generation);
    // Forgets every session.
    void clear();

    std::optional<HostClientSession> client_snapshot(std::uint32_t id) const;
    // Active sessions in slot order.
    std::vector<HostClientSession> active_clients_snapshot() const;
    // Copies at most capacity active sessions; returns how many.
    std::size_t active_clients_snapshot(HostClientSession* out, std::size_t capacity) const;
    std::uint32_t active_count() const;
    std::uint64_t rejected_count() const;

    // Each changes the session only while it still holds that generation.
    bool set_authenticated_binding(std::uint32_t id, const std::string& binding_id,
                                   std::uint64_t generation);
    bool set_controller_identity(std::uint32_t id, std::uint64_t generation,
                                 const SessionControllerIdentity& identity);
    void note_receive(std::uint32_t id, std::uint64_t time_us, bool input);
    // A receiver quality report; the drop total is the report's own running
    // count, so the increase is measured against the previous report.
    void note_receiver_quality(std::uint32_t id, std::uint64_t counted_frames,
                               std::uint32_t frame_id, std::uint16_t queue_depth,
                               std::uint16_t report_kind, std::uint32_t drop_count,
                               std::uint32_t frame_interval_us, std::uint32_t decode_time_us);

  private:
    HostClientSession* slot_locked(std::uint32_t id);
    const HostClientSession* slot_locked(std::uint32_t id) const;

    mutable std::mutex mutex_;
    std::array<HostClientSession, kHostConnectionSlots> slots_{};
    std::uint64_t next_generation_ = 1;
    std::uint64_t rejected_ = 0;
};

}  // namespace tolm::host
