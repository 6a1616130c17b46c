#include "host/service/client_transport_queues.h"

#include <chrono>
#include <utility>

#include "base/log/event_log.h"
#include "base/runtime_timer/runtime_trace.h"
#include "host/service/client_transport_slot.h"

namespace tolm::host {

ClientTransportQueues::ClientTransportQueues(HostClientSessionRegistry& registry,
                                             std::recursive_mutex& session_lifecycle_mutex,
                                             std::mutex& client_state_mutex,
                                             ClientTransportHooks hooks,
                                             std::unique_ptr<ClientTransportOps> ops)
    : registry_(registry),
      session_lifecycle_mutex_(session_lifecycle_mutex),
      client_state_mutex_(client_state_mutex),
      hooks_(std::move(hooks)),
      ops_(std::move(ops)),
      slots_(std::make_unique<std::array<Slot, kHostConnectionSlots>>()) {}

ClientTransportQueues::~ClientTransportQueues() = default;

ClientTransportQueues::Slot* ClientTransportQueues::slot(std::uint32_t id) {
    return id >= 1 && id <= kHostConnectionSlots ? &(*slots_)[id - 1] : nullptr;
}

const ClientTransportQueues::Slot* ClientTransportQueues::slot(std::uint32_t id) const {
    return id >= 1 && id <= kHostConnectionSlots ? &(*slots_)[id - 1] : nullptr;
}

bool ClientTransportQueues::stopping() const {
    return hooks_.stopping && hooks_.stopping();
}

std::uint64_t ClientTransportQueues::now_us() const {
    if (hooks_.now_us) return hooks_.now_us();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

void ClientTransportQueues::raise(std::uint32_t bits) {
    if (hooks_.raise_control_event) hooks_.raise_control_event(bits);
}

void ClientTransportQueues::log(std::string_view line) {
    if (hooks_.log)
        hooks_.log(line);
    else
        event_log(line);
}

void ClientTransportQueues::debug_log(const std::string& line) {
    if (app::debug_trace_enabled()) log(line);
}

void ClientTransportQueues::log_line(std::string_view line) {
    log(line);
}

void ClientTransportQueues::edit_status(const std::function<void(HostStatus&)>& edit) {
    if (hooks_.update_status) hooks_.update_status(edit);
}

std::uint64_t ClientTransportQueues::attached_generation(std::uint32_t id) const {
    const Slot* s = slot(id);
    return s ? s->attached_generation.load() : 0;
}

std::uint64_t ClientTransportQueues::open_ticket(std::uint32_t id) const {
    const Slot* s = slot(id);
    return s ? s->open_ticket.load() : 0;
}

std::uint64_t ClientTransportQueues::pending_ticket(std::uint32_t id) const {
    const Slot* s = slot(id);
    return s ? s->pending_ticket.load() : 0;
}

std::uint64_t ClientTransportQueues::attached_incarnation(std::uint32_t id) const {
    const Slot* s = slot(id);
    return s ? s->attached_incarnation.load() : 0;
}

std::uint64_t ClientTransportQueues::transport_attach_request_sequence() const {
    return transport_attach_request_sequence_.load();
}

std::uint64_t ClientTransportQueues::datagram_mailbox_drops() const {
    return datagram_mailbox_drops_.load();
}

ClientTransportQueues::CloseGrace ClientTransportQueues::vdd_close_grace(std::uint32_t id) const {
    const Slot* s = slot(id);
    if (!s) return {};
    return {s->vdd_grace_anticipated_ticket.load(), s->vdd_grace_closed_generation.load(),
            s->vdd_grace_deadline_us.load()};
}

std::uint64_t ClientTransportQueues::receive_timeout_grace_deadline_us(std::uint32_t id) const {
    const Slot* s = slot(id);
    if (!s || s->receive_timeout_grace_generation.load() != s->attached_generation.load()) return 0;
    return s->receive_timeout_grace_deadline_us.load();
}

std::uint64_t ClientTransportQueues::callback_last_receive_us(std::uint32_t id,
                                                              std::uint64_t generation) const {
    const Slot* s = slot(id);
    if (!s || generation == 0 || s->receive_generation.load() != generation) return 0;
    return s->last_receive_us.load();
}

bool ClientTransportQueues::bulk_drain_paused(std::uint32_t id) const {
    const Slot* s = slot(id);
    if (!s) return false;
    std::lock_guard lock(queue_mutex_);
    return s->bulk_drain_paused;
}

std::size_t ClientTransportQueues::queued_payloads() const {
    std::lock_guard lock(queue_mutex_);
    return client_transport_payloads_.size();
}

std::size_t ClientTransportQueues::queued_opens() const {
    std::lock_guard lock(queue_mutex_);
    return client_transport_opens_.size();
}

}  // namespace tolm::host
