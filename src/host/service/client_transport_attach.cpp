// Attaching client transports to their slots, off the callback threads.

#include <algorithm>
#include <string>
#include <thread>

#include "host/service/client_snapshots.h"
#include "host/service/client_status_figures.h"
#include "host/service/client_transport_queues.h"
#include "host/service/client_transport_slot.h"
#include "transport/codec/route/route_candidates.h"

namespace tolm::host {
namespace {

constexpr std::uint32_t kStreamLaneCount = 3;
constexpr std::uint32_t kPunchSucceeded = 2;
constexpr std::uint32_t kPunchReasonNone = 0;

std::string id_text(std::uint32_t id) {
    return std::to_string(id);
}

}  // namespace

bool ClientTransportQueues::ensure_client_transport_attached(
    std::uint32_t id, TolmQuicSession* session, TolmBudTransport* transport, std::uint16_t port,
    bool queue_if_needed, std::uint64_t incarnation) {
    Slot* s = slot(id);
    if (!s || stopping() || !hooks_.callback_context_present || !hooks_.callback_context_present())
        return false;

    if (port == 0 && hooks_.configured_port) port = hooks_.configured_port();
    if (!transport && hooks_.primary_transport) transport = hooks_.primary_transport();
    if (!session) {
        if (hooks_.primary_session) session = hooks_.primary_session();
        if (hooks_.host_owned_transport) {
            if (auto owned = hooks_.host_owned_transport(id)) {
                session = owned->session;
                transport = owned->transport;
                port = owned->port;
            }
        }
    }
    if (stopping() || !session || !transport) return false;
    if (incarnation != 0 && ops_->peer_incarnation(transport, id) != incarnation) return false;

    // The peer came back on the same session with a new life: the old
    // attachment goes first, so the new open waits for its close.
    if (queue_if_needed && incarnation != 0) {
        const std::uint64_t old = s->attached_incarnation.load();
        if (old != 0 && old != incarnation && s->attached_session.load() == session &&
            s->attached_transport.load() == transport)
            queue_client_transport_closed_from_callback(id, session, transport, old);
    }

    if (s->pending_ticket.load() != 0 && s->pending_session.load() == session &&
        s->pending_transport.load() == transport &&
        (incarnation == 0 || incarnation == s->pending_incarnation.load()))
        return true;

    const std::uint64_t generation = s->attached_generation.load();
    if (generation != 0) {
        const auto snapshot = registry_.client_snapshot(id);
        if (snapshot && snapshot->generation == generation && snapshot->session == session &&
            snapshot->transport == transport && s->attached_session.load() == session &&
            s->attached_transport.load() == transport &&
            (incarnation == 0 || incarnation == s->attached_incarnation.load()))
            return true;
    }
    if (!queue_if_needed) return false;

    {
        std::lock_guard lock(queue_mutex_);
        for (const PendingClientTransportOpen& open : client_transport_opens_)
            if (open.connection_id == id && open.session == session &&
                open.transport == transport &&
                (incarnation == 0 || open.incarnation == incarnation))
                return true;
    }

    const std::uint64_t ticket = s->open_ticket.fetch_add(1) + 1;
    transport_attach_request_sequence_.fetch_add(1);
    queue_client_transport_open(id, session, transport, port, ticket, incarnation);
    if (stopping() || s->open_ticket.load() != ticket) {
        {
            std::lock_guard lock(queue_mutex_);
            undo_pending(*s, ticket, session, transport);
        }
        queue_deferred_session_virtual_display_cleanup(id, ticket);
        return false;
    }
    debug_log("HostService::transport attach queued client=" + id_text(id));
    return true;
}

bool ClientTransportQueues::client_transport_attachment_pending(std::uint32_t id,
                                                                TolmQuicSession* session,
                                                                TolmBudTransport* transport,
                                                                std::uint64_t incarnation) const {
    const Slot* s = slot(id);
    if (!s || s->pending_ticket.load() == 0) return false;
    if (incarnation != 0 && incarnation != s->pending_incarnation.load()) return false;
    if (!session && !transport) return true;
    return s->pending_session.load() == session && s->pending_transport.load() == transport;
}

void ClientTransportQueues::queue_client_transport_open(std::uint32_t id, TolmQuicSession* session,
                                                        TolmBudTransport* transport,
                                                        std::uint16_t port, std::uint64_t ticket,
                                                        std::uint64_t incarnation) {
    Slot* s = slot(id);
    if (!s || !session || !transport || ticket == 0 || stopping() ||
        s->open_ticket.load() != ticket)
        return;
    {
        std::lock_guard lock(queue_mutex_);
        if (stopping() || s->open_ticket.load() != ticket) return;
        s->pending_incarnation.store(incarnation);
        s->pending_session.store(session);
        s->pending_transport.store(transport);
        s->pending_ticket.store(ticket);
        const PendingClientTransportOpen record{id, session, transport, port, ticket, incarnation};
        bool found = false;
        for (PendingClientTransportOpen& open : client_transport_opens_) {
            if (open.connection_id != id) continue;
            open = record;
            found = true;
            break;
        }
        if (!found) client_transport_opens_.push_back(record);
    }
    raise(kTransportOpensEvent);
    schedule_client_transport_open_drain();
}

void ClientTransportQueues::schedule_client_transport_open_drain() {
    if (stopping()) return;
    bool expected = false;
    if (!transport_open_drain_scheduled_.compare_exchange_strong(expected, true)) return;
    const bool submitted =
        hooks_.submit_attach_drain && hooks_.submit_attach_drain([this] { run_drain_job(); });
    if (submitted) return;
    transport_open_drain_scheduled_.store(false);
    if (stopping()) {
        if (hooks_.stop_background_executor) hooks_.stop_background_executor();
        return;
    }
    // Event 0x100 is already raised: the control loop drains instead.
    debug_log("HostService::transport attach executor unavailable; host tick fallback armed");
}

void ClientTransportQueues::run_drain_job() {
    std::uint32_t passes = 0;
    bool empty = false;
    while (passes < kDrainPassBudget && !stopping()) {
        process_queued_client_transport_opens();
        ++passes;
        {
            std::lock_guard lock(queue_mutex_);
            empty = client_transport_opens_.empty();
        }
        if (empty) break;
        std::this_thread::yield();
    }
    transport_open_drain_scheduled_.store(false);
    if (stopping()) return;
    {
        std::lock_guard lock(queue_mutex_);
        empty = client_transport_opens_.empty();
    }
    if (empty) return;
    if (passes < kDrainPassBudget) {
        schedule_client_transport_open_drain();
        return;
    }
    // Records that keep waiting are the control loop's now (every requeue
    // raised event 0x100).
    debug_log(
        "HostService::transport attach drain pass budget exhausted; host tick fallback armed");
}

void ClientTransportQueues::process_queued_client_transport_opens() {
    std::vector<PendingClientTransportOpen> opens;
    std::vector<PendingDeferredVddOwnerCleanup> cleanups;
    {
        std::lock_guard lock(queue_mutex_);
        if (client_transport_opens_.empty() && deferred_vdd_owner_cleanups_.empty()) return;
        opens.swap(client_transport_opens_);
        cleanups.swap(deferred_vdd_owner_cleanups_);
    }
    for (const PendingDeferredVddOwnerCleanup& cleanup : cleanups)
        cleanup_deferred(cleanup.connection_id, cleanup.ticket);

    std::vector<PendingClientTransportOpen> waiting;
    for (const PendingClientTransportOpen& open : opens) {
        if (!slot(open.connection_id)) continue;
        if (stopping()) break;
        attach_one(open, waiting);
    }
    for (const PendingClientTransportOpen& open : waiting)
        queue_client_transport_open(open.connection_id, open.session, open.transport, open.port,
                                    open.ticket, open.incarnation);
}

void ClientTransportQueues::attach_one(const PendingClientTransportOpen& open,
                                       std::vector<PendingClientTransportOpen>& waiting) {
    const std::uint32_t id = open.connection_id;
    Slot& s = *slot(id);
    if (open.incarnation != 0 && ops_->peer_incarnation(open.transport, id) != open.incarnation) {
        cancel_pending_client_transport_open(id, open.session, open.transport, open.incarnation);
        return;
    }
    if (open.ticket != s.open_ticket.load()) {
        debug_log("HostService::transport deferred attach skipped invalid ticket client=" +
                  id_text(id));
        cleanup_deferred(id, open.ticket);
        return;
    }

    std::lock_guard gate(session_lifecycle_mutex_);
    if (open.ticket != s.open_ticket.load()) {
        debug_log("HostService::transport deferred attach cancelled before gate client=" +
                  id_text(id));
        cleanup_deferred(id, open.ticket);
        return;
    }
    const std::uint64_t generation = s.attached_generation.load();
    const std::uint64_t pending = s.pending_ticket.load();
    const auto snapshot = registry_.client_snapshot(id);

    if (generation != 0 && pending == open.ticket) {
        if (snapshot && snapshot->generation == generation && snapshot->session == open.session &&
            snapshot->transport == open.transport && s.attached_session.load() == open.session &&
            s.attached_transport.load() == open.transport &&
            (open.incarnation == 0 || open.incarnation == s.attached_incarnation.load())) {
            finish_or_requeue(open);
            return;
        }
    } else if (generation == 0 && !snapshot) {
        if (attach_client_transport_locked(open)) {
            if (open.ticket == s.open_ticket.load()) {
                finish_or_requeue(open);
                return;
            }
            // A cancel overtook the attach: the new attachment goes at once.
            const std::uint64_t attached = s.attached_generation.load();
            if (attached != 0) {
                debug_log(
                    "HostService::transport attach immediately closing cancelled peer client=" +
                    id_text(id) + " generation=" + std::to_string(attached));
                handle_client_transport_closed(id, attached);
            }
            return;
        }
        std::uint64_t expected = open.ticket;
        s.open_ticket.compare_exchange_strong(expected, open.ticket + 1);
        {
            std::lock_guard lock(queue_mutex_);
            undo_pending(s, open.ticket, open.session, open.transport);
        }
        cleanup_deferred(id, open.ticket);
        debug_log("HostService::transport deferred attach rejected client=" + id_text(id));
        return;
    }
    waiting.push_back(open);
    debug_log("HostService::transport deferred attach waiting active client=" + id_text(id) +
              " atomicGeneration=" + std::to_string(generation) +
              " registryGeneration=" + std::to_string(snapshot ? snapshot->generation : 0));
}

void ClientTransportQueues::finish_or_requeue(const PendingClientTransportOpen& open) {
    if (!complete_pending_client_transport_attachment(open.connection_id, open.ticket))
        queue_client_transport_open(open.connection_id, open.session, open.transport, open.port,
                                    open.ticket, open.incarnation);
}

void ClientTransportQueues::undo_pending(Slot& s, std::uint64_t ticket, TolmQuicSession* session,
                                         TolmBudTransport* transport) {
    std::uint64_t expected = ticket;
    if (!s.pending_ticket.compare_exchange_strong(expected, 0)) return;
    clear_if_holds(s.pending_session, session);
    clear_if_holds(s.pending_transport, transport);
}

void ClientTransportQueues::cleanup_deferred(std::uint32_t id, std::uint64_t ticket) {
    if (hooks_.cleanup_deferred_session_virtual_displays)
        hooks_.cleanup_deferred_session_virtual_displays(id, ticket);
}

bool ClientTransportQueues::attach_client_transport_locked(const PendingClientTransportOpen& open) {
    const std::uint32_t id = open.connection_id;
    Slot* s = slot(id);
    if (!s || !open.session || !open.transport || !hooks_.callback_context_present ||
        !hooks_.callback_context_present())
        return false;
    if (open.incarnation != 0 && ops_->peer_incarnation(open.transport, id) != open.incarnation)
        return false;

    if (const auto occupied = registry_.client_snapshot(id)) {
        const bool authoritative =
            s->attached_generation.load() == occupied->generation &&
            occupied->session == open.session && occupied->transport == open.transport &&
            (open.incarnation == 0 || open.incarnation == s->attached_incarnation.load());
        debug_log("HostService::transport attach encountered occupied slot client=" + id_text(id) +
                  " generation=" + std::to_string(occupied->generation) +
                  " authoritative=" + (authoritative ? "1" : "0"));
        return authoritative;
    }

    const std::uint32_t active_before = registry_.active_count();
    if (hooks_.reset_stream_parser)
        for (std::uint32_t lane = 0; lane < kStreamLaneCount; ++lane)
            hooks_.reset_stream_parser(id, lane);
    if (hooks_.reset_client_clipboard_receivers) hooks_.reset_client_clipboard_receivers(id);

    const auto connected =
        registry_.connect(id, open.session, open.port, open.transport, open.incarnation);
    const std::uint64_t rejected = registry_.rejected_count();
    if (!connected || !connected->active || connected->connection_id != id) {
        const std::uint32_t active = registry_.active_count();
        edit_status([&](HostStatus& status) {
            set_registry_rejected_figure(status, rejected);
            status.last_error = "BUD host late client attach rejected connection " + id_text(id);
            status.connected_clients = active;
            status.quic_connected.store(active != 0);
        });
        debug_log("HostService::transport late attach rejected client=" + id_text(id));
        return false;
    }
    const std::uint64_t generation = connected->generation;

    if (hooks_.apply_session_binding) hooks_.apply_session_binding(id, open.transport, generation);
    if (active_before == 0 && hooks_.prepare_first_client)
        hooks_.prepare_first_client(id, generation);

    {
        std::lock_guard lock(client_state_mutex_);
        s->last_receive_us.store(0);
        s->receive_generation.store(0);
        s->last_receive_was_input.store(false);
        s->frame_presented_generation.store(0);
        s->frame_presented_count.store(0);
        s->frame_presented_published = 0;
        s->receive_timeout_grace_deadline_us.store(0);
        s->receive_timeout_grace_generation.store(0);
        s->attached_session.store(open.session);
        s->attached_transport.store(open.transport);
        s->attached_incarnation.store(open.incarnation);
        s->attached_generation.store(generation);
    }

    if (hooks_.rebind_deferred_session_virtual_displays)
        hooks_.rebind_deferred_session_virtual_displays(id, open.ticket, generation);

    const bool retiring =
        hooks_.media_retirement_in_progress && hooks_.media_retirement_in_progress();
    const std::uint32_t active = registry_.active_count();
    edit_status([&](HostStatus& status) {
        set_registry_rejected_figure(status, rejected);
        HostInputClientStatus& entry = status.input_clients[id - 1];
        entry.connected = true;
        entry.port = open.port;
        status.connected_clients = active;
        status.quic_connected.store(active != 0);
        status.punch_state = tolm_punch_attempt_state_name(kPunchSucceeded);
        status.punch_failure_reason = tolm_punch_failure_reason_name(kPunchReasonNone);
        status.diagnostics.media_retiring = retiring;
        status.last_error.clear();
    });

    if (hooks_.primary_session && open.session == hooks_.primary_session())
        ops_->session_mark_connected(open.session);
    if (hooks_.wake_local_display) hooks_.wake_local_display();
    log("host.client.connected client=" + id_text(id) +
        " assignedPort=" + std::to_string(open.port) + " clients=" + std::to_string(active));

    if (hooks_.client_attached)
        hooks_.client_attached(registry_.client_snapshot(id).value_or(*connected));
    edit_status([&](HostStatus& status) { record_host_connection_security_event(status, id - 1); });
    return true;
}

void ClientTransportQueues::cancel_pending_client_transport_open(std::uint32_t id,
                                                                 TolmQuicSession* session,
                                                                 TolmBudTransport* transport,
                                                                 std::uint64_t incarnation) {
    Slot* s = slot(id);
    if (!s) return;
    std::uint64_t ticket = 0;
    bool removed = false;
    {
        std::lock_guard lock(queue_mutex_);
        if (incarnation != 0 && incarnation != s->pending_incarnation.load()) return;
        ticket = s->pending_ticket.load();
        if (ticket == 0) return;
        TolmQuicSession* pending_session = s->pending_session.load();
        TolmBudTransport* pending_transport = s->pending_transport.load();
        if ((session || transport) &&
            (session != pending_session || transport != pending_transport))
            return;
        std::uint64_t expected = ticket;
        if (!s->pending_ticket.compare_exchange_strong(expected, 0)) return;
        expected = ticket;
        s->open_ticket.compare_exchange_strong(expected, ticket + 1);
        clear_if_holds(s->pending_session, pending_session);
        clear_if_holds(s->pending_transport, pending_transport);
        s->pending_incarnation.store(0);
        const std::size_t before = client_transport_opens_.size();
        remove_opens_locked(id, ticket);
        removed = client_transport_opens_.size() != before;
        erase_payloads_locked([&](const PendingClientTransportPayload& p) {
            return p.connection_id == id && p.ticket == ticket;
        });
        update_bulk_drain_backpressure_locked();
    }
    if (removed) debug_log("HostService::transport pending attach cancelled client=" + id_text(id));
    queue_deferred_session_virtual_display_cleanup(id, ticket);
}

void ClientTransportQueues::remove_opens_locked(std::uint32_t id, std::uint64_t ticket) {
    std::erase_if(client_transport_opens_, [&](const PendingClientTransportOpen& open) {
        return open.connection_id == id && open.ticket == ticket;
    });
}

void ClientTransportQueues::queue_deferred_session_virtual_display_cleanup(std::uint32_t id,
                                                                           std::uint64_t ticket) {
    if (!slot(id) || ticket == 0) return;
    {
        std::lock_guard lock(queue_mutex_);
        const PendingDeferredVddOwnerCleanup cleanup{id, ticket};
        if (std::find(deferred_vdd_owner_cleanups_.begin(), deferred_vdd_owner_cleanups_.end(),
                      cleanup) == deferred_vdd_owner_cleanups_.end())
            deferred_vdd_owner_cleanups_.push_back(cleanup);
    }
    raise(kTransportOpensEvent);
}

}  // namespace tolm::host
