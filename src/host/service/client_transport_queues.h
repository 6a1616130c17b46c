#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings/records/host_status.h"
#include "host/service/client_transport_ops.h"
#include "host/service/client_transport_records.h"
#include "host/session/host_client_session_registry.h"
#include "host/session/host_transport_callbacks.h"

namespace tolm::host {

// How a close left the virtual displays of the closed generation.
enum class ClientVddHold : std::uint8_t { none, replacement_attach, close_open_grace };

// What the service does after the registry forgot a closed client (media,
// displays, product features, printers); the queues have already updated the
// status and the counts.
struct ClientClosedEvent {
    std::uint32_t connection_id = 0;
    std::uint64_t generation = 0;
    std::uint32_t active_clients = 0;  // after the close
    ClientVddHold hold = ClientVddHold::none;
    bool media_retirement_in_progress = false;
};

// What the client transport queues need from the host service. Every hook may
// be left empty: it then does nothing (a query answers false, 0 or none).
struct ClientTransportHooks {
    // Service state.
    std::function<bool()> stopping;
    std::function<bool()> callback_context_present;
    std::function<TolmBudTransport*()> primary_transport;
    std::function<TolmQuicSession*()> primary_session;
    std::function<std::uint16_t()> configured_port;
    // The newest host-owned transport of a connection id that has a session.
    std::function<std::optional<HostCallbackOrigin>(std::uint32_t id)> host_owned_transport;
    // Monotonic microseconds; empty reads the steady clock.
    std::function<std::uint64_t()> now_us;
    // Raises host control-event bits (and wakes the control loop).
    std::function<void(std::uint32_t bits)> raise_control_event;
    std::function<void()> notify_pipeline_state_changed;
    // One log line; empty writes the event log. Debug lines are filtered before.
    std::function<void(std::string_view line)> log;
    // Runs the edit on the host status under the status's lock.
    std::function<void(const std::function<void(HostStatus&)>& edit)> update_status;

    // The background executor: start "tolm-host-bg" (2 workers, capacity 8)
    // when not running and submit the job on shard 1 as "transport-attach";
    // false when it could not start or refused the job.
    std::function<bool(std::function<void()> job)> submit_attach_drain;
    // Stops the executor without draining (the host is stopping).
    std::function<void()> stop_background_executor;

    // Dispatch of queued payloads (the session layer's dispatch seam).
    std::function<void(std::uint32_t id, std::span<const std::uint8_t> bytes,
                       std::uint64_t generation, std::uint64_t ticket)>
        dispatch_datagram;
    std::function<void(std::uint32_t id, std::uint32_t lane, std::span<const std::uint8_t> bytes,
                       bool flag, std::uint64_t generation, std::uint64_t ticket)>
        dispatch_stream;
    // Reliable input of an attached client, on the callback thread.
    std::function<void(std::uint32_t id, std::span<const std::uint8_t> bytes, bool flag,
                       std::uint64_t generation)>
        handle_input_stream;

    // Attach.
    std::function<void(std::uint32_t id, std::uint32_t lane)> reset_stream_parser;
    std::function<void(std::uint32_t id)> reset_client_clipboard_receivers;
    // Tests the transport's peer against the session bindings and records the
    // first match (registry, backend client, controller identity).
    std::function<void(std::uint32_t id, TolmBudTransport* transport, std::uint64_t generation)>
        apply_session_binding;
    // The first client is attaching: initial display-mode wait, restore point.
    std::function<void(std::uint32_t id, std::uint64_t generation)> prepare_first_client;
    std::function<bool()> media_retirement_in_progress;
    std::function<void(std::uint32_t id, std::uint64_t ticket, std::uint64_t generation)>
        rebind_deferred_session_virtual_displays;
    std::function<void(std::uint32_t id, std::uint64_t ticket)>
        cleanup_deferred_session_virtual_displays;
    std::function<void()> wake_local_display;
    // After the attach: keep the display awake, start media and input, send
    // the initial controls and the access state.
    std::function<void(const HostClientSession& session)> client_attached;

    // Close. Runs under the client-state mutex: release what the client holds
    // and drop its queued input packets of that generation; only_client also
    // clears the host's held low key codes.
    std::function<void(std::uint32_t id, std::uint64_t generation, bool only_client)>
        release_client_inputs;
    // The closed-transport queue of the control loop.
    std::function<void(std::uint32_t id, std::uint64_t generation)> queue_client_transport_closed;
    std::function<void(std::uint32_t id, std::uint64_t generation)>
        quiesce_client_video_send_worker;
    // Drops the client's queued access, media-settings, media-ready,
    // display-switch and virtual-display requests of that generation.
    std::function<void(std::uint32_t id, std::uint64_t generation)> purge_client_requests;
    std::function<void(std::uint32_t id, std::uint64_t generation)> cancel_clipboard_file_send;
    std::function<bool(std::uint32_t id, std::uint64_t generation)> session_owns_virtual_display;
    std::function<bool(std::uint32_t id, std::uint64_t generation)>
        clear_initial_client_display_mode_wait;
    std::function<void(std::uint32_t id, std::uint64_t generation)> clear_client_display_mapping;
    // Only wired when the host has a backend client.
    std::function<void(const std::string& binding_id)> mark_binding_disconnected;
    std::function<void()> clear_idle_media_cleanup_grace;
    std::function<void(const ClientClosedEvent& event)> client_closed;
    std::function<void()> begin_idle_media_retirement;
    std::function<void()> request_backend_heartbeat;
    // The host status's count of retired video senders, for the close log line.
    std::function<std::uint64_t()> retired_video_senders;

    // Telemetry: send the client its transport statistics (unforced).
    std::function<void(std::uint32_t id)> send_transport_stats_to;
};

// The client transport queues: transport callbacks hand opens, payloads and
// closes of the 8 connection slots over to the host's own threads here.
//
// - Opens: a callback records a pending open under a per-slot ticket and
//   returns; the attach runs on the background executor (job
//   "transport-attach") or, when that is unavailable, on the control loop's
//   `process_queued_client_transport_opens` (control event 0x100), under the
//   service's session lifecycle gate. A new transport for an occupied slot
//   waits until the old one's close has been handled.
// - Payloads: one queue for all clients, bounded per client and lane; those of
//   a pending attach are held and dispatched in arrival order before the
//   pending state ends, the rest on the control loop (event 0x200). The bulk
//   lane's backlog pauses and resumes the peer's bulk lane.
// - Closes: quarantined on the callback thread at once (payloads refused,
//   inputs released), then handled on the control loop for the generation
//   that closed, holding virtual displays for a reconnect.
//
// Locks: the service's session lifecycle mutex (recursive) is taken before the
// service's client-state mutex and before this object's queue mutex; the
// client-state mutex and the queue mutex are never held together. Hooks that
// run under a lock say so; every other hook runs with neither held, except the
// session lifecycle gate during attach and close.
//
// Per-slot numbers are atomics that callbacks test without a lock.
//
// Wiring: the service builds it with its registry, its session lifecycle and
// client-state mutexes and the hooks; the transport callbacks call the entries
// of host/session/host_transport_callbacks.h with this object as the target;
// the control loop runs process_queued_client_transport_opens and then
// process_queued_client_transport_payloads on event 0x100, the payloads alone
// on 0x200, handle_client_transport_closed for each record of its
// closed-transport queue, and process_callback_receive_telemetry on every pass.
// The background executor must be stopped (its workers joined) before this
// object is destroyed, since a queued drain job holds its address.
class ClientTransportQueues final : public HostTransportCallbackTarget {
  public:
    static constexpr std::uint32_t kTransportClosedEvent = 0x20;
    static constexpr std::uint32_t kTransportOpensEvent = 0x100;
    static constexpr std::uint32_t kTransportPayloadsEvent = 0x200;
    static constexpr std::uint32_t kDrainPassBudget = 8;
    static constexpr std::size_t kHeldReleaseBatch = 64;
    static constexpr std::uint64_t kCloseOpenGraceUs = 1'500'000;
    static constexpr std::uint64_t kReceiveTimeoutGraceUs = 45'000'000;

    ClientTransportQueues(
        HostClientSessionRegistry& registry, std::recursive_mutex& session_lifecycle_mutex,
        std::mutex& client_state_mutex, ClientTransportHooks hooks,
        std::unique_ptr<ClientTransportOps> ops = make_system_client_transport_ops());
    ~ClientTransportQueues() override;
    ClientTransportQueues(const ClientTransportQueues&) = delete;
    ClientTransportQueues& operator=(const ClientTransportQueues&) = delete;

    // Attachment (callback threads, the executor and the control loop).
    bool ensure_client_transport_attached(std::uint32_t id, TolmQuicSession* session,
                                          TolmBudTransport* transport, std::uint16_t port,
                                          bool queue_if_needed, std::uint64_t incarnation) override;
    bool client_transport_attachment_pending(std::uint32_t id, TolmQuicSession* session,
                                             TolmBudTransport* transport,
                                             std::uint64_t incarnation) const override;
    void queue_client_transport_open(std::uint32_t id, TolmQuicSession* session,
                                     TolmBudTransport* transport, std::uint16_t port,
                                     std::uint64_t ticket, std::uint64_t incarnation);
    void schedule_client_transport_open_drain();
    // One drain pass; the control loop runs it on event 0x100.
    void process_queued_client_transport_opens();
    // Releases the payloads held for the open; false when more remain and the
    // open is to be requeued.
    bool complete_pending_client_transport_attachment(std::uint32_t id, std::uint64_t ticket);
    void cancel_pending_client_transport_open(std::uint32_t id, TolmQuicSession* session,
                                              TolmBudTransport* transport,
                                              std::uint64_t incarnation) override;
    void queue_deferred_session_virtual_display_cleanup(std::uint32_t id, std::uint64_t ticket);

    // Payloads.
    bool queue_client_transport_payload_from_callback(std::uint32_t id, std::uint8_t lane_kind,
                                                      std::span<const std::uint8_t> bytes,
                                                      bool stream_flag, std::uint32_t stream_lane,
                                                      TolmQuicSession* session,
                                                      TolmBudTransport* transport,
                                                      std::uint64_t incarnation) override;
    // The control loop, on event 0x100 (after the opens) or 0x200.
    void process_queued_client_transport_payloads();
    void note_client_transport_receive_from_callback(std::uint32_t id, bool input,
                                                     TolmQuicSession* session,
                                                     TolmBudTransport* transport,
                                                     std::uint64_t incarnation) override;
    bool note_client_frame_presented_from_callback(std::uint32_t id,
                                                   const ClientFramePresentedView& view,
                                                   TolmQuicSession* session,
                                                   TolmBudTransport* transport,
                                                   std::uint64_t incarnation);
    // The control loop, every pass: receive notes to the registry, figures to
    // the status.
    void process_callback_receive_telemetry();

    // Closes.
    void queue_client_transport_closed_from_callback(std::uint32_t id, TolmQuicSession* session,
                                                     TolmBudTransport* transport,
                                                     std::uint64_t incarnation) override;
    // generation 0 closes whatever generation is registered.
    void handle_client_transport_closed(std::uint32_t id, std::uint64_t generation);
    void defer_client_receive_timeout_for_display_transition();
    void clear_client_receive_timeout_display_transition_grace();
    // Detaches a client whose host-owned transport is being torn down (under
    // the client-state mutex, like a quarantine, without queuing a close).
    void detach_torn_down_transport(std::uint32_t id, std::uint64_t generation,
                                    TolmQuicSession* session, TolmBudTransport* transport);

    void handle_client_input_stream(std::uint32_t id, std::span<const std::uint8_t> bytes,
                                    bool stream_flag, TolmQuicSession* session,
                                    TolmBudTransport* transport,
                                    std::uint64_t incarnation) override;
    void log_line(std::string_view line) override;

    // Reads (lock-free unless said otherwise).
    std::uint64_t attached_generation(std::uint32_t id) const;
    std::uint64_t open_ticket(std::uint32_t id) const;
    std::uint64_t pending_ticket(std::uint32_t id) const;
    std::uint64_t attached_incarnation(std::uint32_t id) const;
    std::uint64_t transport_attach_request_sequence() const;
    std::uint64_t datagram_mailbox_drops() const;
    struct CloseGrace {
        std::uint64_t anticipated_ticket = 0;
        std::uint64_t closed_generation = 0;
        std::uint64_t deadline_us = 0;
    };
    CloseGrace vdd_close_grace(std::uint32_t id) const;
    std::uint64_t receive_timeout_grace_deadline_us(std::uint32_t id) const;
    std::uint64_t callback_last_receive_us(std::uint32_t id, std::uint64_t generation) const;
    // Under the queue mutex.
    bool bulk_drain_paused(std::uint32_t id) const;
    std::size_t queued_payloads() const;
    std::size_t queued_opens() const;

  private:
    struct Slot;
    struct Tally {
        std::uint32_t count = 0;
        std::uint64_t bytes = 0;
    };
    enum class ReadyState : std::uint8_t { attached, finishing, free, waiting };

    Slot* slot(std::uint32_t id);
    const Slot* slot(std::uint32_t id) const;
    bool stopping() const;
    std::uint64_t now_us() const;
    void raise(std::uint32_t bits);
    void log(std::string_view line);
    void debug_log(const std::string& line);
    void edit_status(const std::function<void(HostStatus&)>& edit);

    // Attach helpers.
    bool attach_client_transport_locked(const PendingClientTransportOpen& open);
    void attach_one(const PendingClientTransportOpen& open,
                    std::vector<PendingClientTransportOpen>& waiting);
    void finish_or_requeue(const PendingClientTransportOpen& open);
    void undo_pending(Slot& s, std::uint64_t ticket, TolmQuicSession* session,
                      TolmBudTransport* transport);
    void cleanup_deferred(std::uint32_t id, std::uint64_t ticket);
    void run_drain_job();
    void publish_attached_status(const HostClientSession& session);

    // Payload helpers (queue mutex held).
    static std::size_t mailbox_of(const PendingClientTransportPayload& p);
    void push_locked(PendingClientTransportPayload&& p);
    void untally_locked(const PendingClientTransportPayload& p);
    std::size_t erase_payloads_locked(
        const std::function<bool(const PendingClientTransportPayload&)>& pred);
    void remove_opens_locked(std::uint32_t id, std::uint64_t ticket);
    void update_bulk_drain_backpressure_locked();
    void dispatch_payload(const PendingClientTransportPayload& p, std::uint64_t generation,
                          std::uint64_t ticket);
    void process_bulk_stream_reset_marker(const PendingClientTransportPayload& p);
    void log_mailbox_full(Slot& s, std::uint32_t id, bool stream, std::uint32_t lane,
                          const Tally& before);
    bool attached_for_notes(const Slot& s, TolmQuicSession* session, TolmBudTransport* transport,
                            std::uint64_t incarnation, std::uint64_t& generation) const;
    void note_receive(Slot& s, std::uint64_t generation, bool input);

    // Close helpers.
    ClientVddHold decide_vdd_hold(Slot& s, std::uint32_t id, std::uint64_t generation);

    HostClientSessionRegistry& registry_;
    std::recursive_mutex& session_lifecycle_mutex_;
    std::mutex& client_state_mutex_;
    ClientTransportHooks hooks_;
    std::unique_ptr<ClientTransportOps> ops_;
    std::unique_ptr<std::array<Slot, kHostConnectionSlots>> slots_;

    std::atomic<bool> transport_open_drain_scheduled_{false};
    std::atomic<std::uint64_t> transport_attach_request_sequence_{0};
    std::atomic<std::uint64_t> datagram_mailbox_drops_{0};

    mutable std::mutex queue_mutex_;
    std::vector<PendingClientTransportOpen> client_transport_opens_;
    std::vector<PendingDeferredVddOwnerCleanup> deferred_vdd_owner_cleanups_;
    std::deque<PendingClientTransportPayload> client_transport_payloads_;
    // Per slot: the four mailboxes (datagram, stream lanes 0..2) and markers.
    std::array<std::array<Tally, 4>, kHostConnectionSlots> tallies_{};
    std::array<std::uint32_t, kHostConnectionSlots> bulk_markers_{};
};

}  // namespace tolm::host
