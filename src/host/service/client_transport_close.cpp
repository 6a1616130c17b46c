// Closing client transports: quarantine at once, close on the control loop.

#include <limits>
#include <string>

#include "host/service/client_transport_queues.h"
#include "host/service/client_transport_slot.h"
#include "transport/codec/route/route_candidates.h"

namespace tolm::host {
namespace {

constexpr std::uint32_t kStreamLaneCount = 3;
constexpr std::uint32_t kPunchFailed = 3;
constexpr std::uint32_t kPunchReasonTransport = 3;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    return a > max - b ? max : a + b;
}

void clear_receive_timeout_grace(std::atomic<std::uint64_t>& deadline,
                                 std::atomic<std::uint64_t>& generation) {
    deadline.store(0);
    generation.store(0);
}

}  // namespace

void ClientTransportQueues::queue_client_transport_closed_from_callback(std::uint32_t id,
                                                                        TolmQuicSession* session,
                                                                        TolmBudTransport* transport,
                                                                        std::uint64_t incarnation) {
    Slot* s = slot(id);
    if (!s || stopping()) return;
    const std::uint64_t generation = s->attached_generation.load();
    if (incarnation != 0 && incarnation != s->attached_incarnation.load()) return;
    const std::string client = std::to_string(id);
    if (generation == 0) {
        debug_log("HostService::transport close ignored unregistered client=" + client);
        return;
    }
    const auto is_attached_one = [&] {
        return !(session || transport) ||
               (session == s->attached_session.load() && transport == s->attached_transport.load());
    };
    if (!is_attached_one()) {
        debug_log("HostService::transport close ignored stale listener client=" + client);
        return;
    }
    {
        std::lock_guard lock(client_state_mutex_);
        if (incarnation != 0 && incarnation != s->attached_incarnation.load()) return;
        if (!is_attached_one()) return;
        std::uint64_t expected = generation;
        if (!s->attached_generation.compare_exchange_strong(expected, 0)) return;
        s->attached_incarnation.store(0);
        if (session || transport) {
            clear_if_holds(s->attached_session, session);
            clear_if_holds(s->attached_transport, transport);
        } else {
            s->attached_session.store(nullptr);
            s->attached_transport.store(nullptr);
        }
        clear_receive_timeout_grace(s->receive_timeout_grace_deadline_us,
                                    s->receive_timeout_grace_generation);
        if (hooks_.release_client_inputs) hooks_.release_client_inputs(id, generation, false);
    }
    if (hooks_.queue_client_transport_closed) hooks_.queue_client_transport_closed(id, generation);
    if (hooks_.quiesce_client_video_send_worker)
        hooks_.quiesce_client_video_send_worker(id, generation);
    if (hooks_.notify_pipeline_state_changed) hooks_.notify_pipeline_state_changed();
    const std::string fields = client + " generation=" + std::to_string(generation);
    debug_log("HostService::transport close quarantined client=" + fields);
    debug_log("HostService::transport close queued client=" + fields);
}

void ClientTransportQueues::handle_client_transport_closed(std::uint32_t id,
                                                           std::uint64_t generation) {
    Slot* s = slot(id);
    if (!s) return;
    const std::string client = std::to_string(id);
    std::lock_guard gate(session_lifecycle_mutex_);
    const auto closing = registry_.client_snapshot(id);
    if (!closing) {
        debug_log("HostService::transport close ignored inactive client=" + client);
        return;
    }
    if (generation != 0 && generation != closing->generation) {
        edit_status([](HostStatus& status) { ++status.stale_closes; });
        debug_log("HostService::transport close skipped stale generation client=" + client +
                  " expected=" + std::to_string(generation) +
                  " current=" + std::to_string(closing->generation));
        return;
    }
    const std::uint64_t closed = closing->generation;
    const std::uint64_t started_us = now_us();
    const std::vector<HostClientSession> active = registry_.active_clients_snapshot();

    bool binding_elsewhere = false;
    bool shared_session = false;
    for (const HostClientSession& other : active) {
        if (other.connection_id == id) continue;
        binding_elsewhere = binding_elsewhere ||
                            (!closing->authenticated_binding_id.empty() &&
                             other.authenticated_binding_id == closing->authenticated_binding_id);
        shared_session = shared_session || (closing->session && other.session == closing->session);
    }
    if (!closing->authenticated_binding_id.empty() && !binding_elsewhere &&
        hooks_.mark_binding_disconnected)
        hooks_.mark_binding_disconnected(closing->authenticated_binding_id);

    {
        std::lock_guard lock(client_state_mutex_);
        s->attached_generation.store(0);
        if (hooks_.release_client_inputs)
            hooks_.release_client_inputs(id, closed, active.size() == 1);
        if (hooks_.reset_stream_parser)
            for (std::uint32_t lane = 0; lane < kStreamLaneCount; ++lane)
                hooks_.reset_stream_parser(id, lane);
        clear_if_holds(s->attached_session, closing->session);
        clear_if_holds(s->attached_transport, closing->transport);
        clear_receive_timeout_grace(s->receive_timeout_grace_deadline_us,
                                    s->receive_timeout_grace_generation);
    }
    {
        std::lock_guard lock(queue_mutex_);
        erase_payloads_locked([&](const PendingClientTransportPayload& p) {
            return p.connection_id == id && p.generation == closed;
        });
        update_bulk_drain_backpressure_locked();
    }
    if (hooks_.purge_client_requests) hooks_.purge_client_requests(id, closed);
    if (hooks_.cancel_clipboard_file_send) hooks_.cancel_clipboard_file_send(id, closed);
    if (hooks_.reset_client_clipboard_receivers) hooks_.reset_client_clipboard_receivers(id);

    const ClientVddHold hold = decide_vdd_hold(*s, id, closed);
    if (hooks_.clear_initial_client_display_mode_wait &&
        hooks_.clear_initial_client_display_mode_wait(id, closed))
        debug_log("HostService::initial display gate released with owner disconnect client=" +
                  client);

    registry_.disconnect(id, closed);
    if (hooks_.clear_client_display_mapping) hooks_.clear_client_display_mapping(id, closed);
    const std::uint32_t remaining = registry_.active_count();
    edit_status([&](HostStatus& status) {
        HostInputClientStatus& entry = status.input_clients[id - 1];
        entry.connected = false;
        entry.port = 0;
        status.connected_clients = remaining;
        status.quic_connected.store(remaining != 0);
        if (status.punch_state == "running") {
            status.punch_state = tolm_punch_attempt_state_name(kPunchFailed);
            status.punch_failure_reason = tolm_punch_failure_reason_name(kPunchReasonTransport);
        }
        if (remaining == 0) {
            status.diagnostics.media_retiring = true;
            status.last_error.clear();
        }
    });
    if (!shared_session && closing->session) ops_->session_mark_disconnected(closing->session);
    if (remaining == 0) {
        if (hooks_.clear_idle_media_cleanup_grace) hooks_.clear_idle_media_cleanup_grace();
        log("host.session.cleanup stage=idle-stop");
    }

    const bool retiring =
        hooks_.media_retirement_in_progress && hooks_.media_retirement_in_progress();
    if (hooks_.client_closed) hooks_.client_closed({id, closed, remaining, hold, retiring});
    if (remaining == 0 && hooks_.begin_idle_media_retirement) hooks_.begin_idle_media_retirement();
    // The backend learns of the change without waiting for the next interval.
    if (hooks_.request_backend_heartbeat) hooks_.request_backend_heartbeat();

    const std::uint64_t retired = hooks_.retired_video_senders ? hooks_.retired_video_senders() : 0;
    log("host.session.cleanup stage=closed elapsedUs=" + std::to_string(now_us() - started_us) +
        " retiredSenders=" + std::to_string(retired));
    log("host.client.closed client=" + client + " generation=" + std::to_string(closed));
}

ClientVddHold ClientTransportQueues::decide_vdd_hold(Slot& s, std::uint32_t id,
                                                     std::uint64_t generation) {
    const std::uint64_t pending = s.pending_ticket.load();
    if (pending != 0) {
        s.vdd_grace_deadline_us.store(0);
        s.vdd_grace_closed_generation.store(generation);
        s.vdd_grace_anticipated_ticket.store(pending);
        return ClientVddHold::replacement_attach;
    }
    if (!hooks_.session_owns_virtual_display ||
        !hooks_.session_owns_virtual_display(id, generation))
        return ClientVddHold::none;
    s.vdd_grace_deadline_us.store(saturating_add(now_us(), kCloseOpenGraceUs));
    const std::uint64_t ticket = s.open_ticket.load();
    const std::uint64_t anticipated =
        ticket == 0 || ticket == std::numeric_limits<std::uint64_t>::max() ? 1 : ticket + 1;
    debug_log("HostService::VDD ownership held for close-open grace connection=" +
              std::to_string(id) + " generation=" + std::to_string(generation) +
              " anticipatedTicket=" + std::to_string(anticipated));
    s.vdd_grace_closed_generation.store(generation);
    s.vdd_grace_anticipated_ticket.store(anticipated);
    return ClientVddHold::close_open_grace;
}

void ClientTransportQueues::defer_client_receive_timeout_for_display_transition() {
    const std::uint64_t deadline = saturating_add(now_us(), kReceiveTimeoutGraceUs);
    for (const HostClientSession& session : registry_.active_clients_snapshot()) {
        Slot* s = slot(session.connection_id);
        if (!s || session.generation == 0 || session.generation != s->attached_generation.load())
            continue;
        std::uint64_t current = s->receive_timeout_grace_deadline_us.load();
        while (current < deadline &&
               !s->receive_timeout_grace_deadline_us.compare_exchange_weak(current, deadline)) {
        }
        s->receive_timeout_grace_generation.store(session.generation);
    }
}

void ClientTransportQueues::clear_client_receive_timeout_display_transition_grace() {
    for (const HostClientSession& session : registry_.active_clients_snapshot()) {
        Slot* s = slot(session.connection_id);
        if (!s || session.generation == 0 || session.generation != s->attached_generation.load() ||
            s->receive_timeout_grace_generation.load() != session.generation)
            continue;
        clear_receive_timeout_grace(s->receive_timeout_grace_deadline_us,
                                    s->receive_timeout_grace_generation);
    }
}

void ClientTransportQueues::detach_torn_down_transport(std::uint32_t id, std::uint64_t generation,
                                                       TolmQuicSession* session,
                                                       TolmBudTransport* transport) {
    Slot* s = slot(id);
    if (!s) return;
    std::lock_guard lock(client_state_mutex_);
    if (hooks_.release_client_inputs) hooks_.release_client_inputs(id, generation, false);
    s->attached_generation.store(0);
    clear_if_holds(s->attached_session, session);
    clear_if_holds(s->attached_transport, transport);
}

}  // namespace tolm::host
