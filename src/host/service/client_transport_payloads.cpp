// The mailbox between the transport callbacks and the control loop.

#include <array>
#include <string>
#include <utility>

#include "base/runtime_timer/runtime_trace.h"
#include "host/service/client_status_figures.h"
#include "host/service/client_transport_queues.h"
#include "host/service/client_transport_slot.h"

namespace tolm::host {
namespace {

constexpr std::uint32_t kBulkLane = 2;
constexpr std::uint32_t kInputLane = 1;
constexpr std::uint32_t kStreamLanes = 3;
constexpr std::size_t kDatagramMailbox = 0;
constexpr std::size_t kBulkMailbox = 1 + kBulkLane;

struct MailboxLimit {
    std::uint32_t count;
    std::uint64_t bytes;
};
// Datagram, then stream lanes 0 (control), 1 (input), 2 (bulk).
constexpr std::array<MailboxLimit, 4> kMailboxLimits{{
    {256, 512 * 1024},
    {256, 512 * 1024},
    {128, 128 * 1024},
    {512, 4 * 1024 * 1024},
}};

// The peer's bulk lane pauses at 384 payloads or 3 MiB and resumes at 192 and
// 1.5 MiB, below the bulk mailbox's limits.
constexpr std::uint32_t kBulkPauseAboveCount = 383;
constexpr std::uint64_t kBulkPauseBytes = 3 * 1024 * 1024;
constexpr std::uint32_t kBulkResumeCount = 192;
constexpr std::uint64_t kBulkResumeBytes = 1536 * 1024;
constexpr std::uint64_t kMailboxFullLogIntervalUs = 1'000'000;
constexpr std::uint16_t kReportKindMask = 3;
constexpr std::uint16_t kReportKindBypass = 2;

const char* const kBulkOverflowNotice =
    "bulk stream mailbox overflow; clipboard/file transfer cancelled; connection preserved";

}  // namespace

std::size_t ClientTransportQueues::mailbox_of(const PendingClientTransportPayload& p) {
    if (p.lane_kind == PendingClientTransportPayloadLane::datagram) return kDatagramMailbox;
    return 1 + p.stream_lane;
}

void ClientTransportQueues::push_locked(PendingClientTransportPayload&& p) {
    const std::size_t index = p.connection_id - 1;
    if (p.bulk_reset_marker) {
        ++bulk_markers_[index];
    } else {
        Tally& tally = tallies_[index][mailbox_of(p)];
        ++tally.count;
        tally.bytes += p.bytes.size();
    }
    client_transport_payloads_.push_back(std::move(p));
}

void ClientTransportQueues::untally_locked(const PendingClientTransportPayload& p) {
    const std::size_t index = p.connection_id - 1;
    if (p.bulk_reset_marker) {
        --bulk_markers_[index];
        return;
    }
    Tally& tally = tallies_[index][mailbox_of(p)];
    --tally.count;
    tally.bytes -= p.bytes.size();
}

std::size_t ClientTransportQueues::erase_payloads_locked(
    const std::function<bool(const PendingClientTransportPayload&)>& pred) {
    std::size_t erased = 0;
    for (auto it = client_transport_payloads_.begin(); it != client_transport_payloads_.end();) {
        if (!pred(*it)) {
            ++it;
            continue;
        }
        untally_locked(*it);
        it = client_transport_payloads_.erase(it);
        ++erased;
    }
    return erased;
}

bool ClientTransportQueues::queue_client_transport_payload_from_callback(
    std::uint32_t id, std::uint8_t lane_kind, std::span<const std::uint8_t> bytes, bool stream_flag,
    std::uint32_t stream_lane, TolmQuicSession* session, TolmBudTransport* transport,
    std::uint64_t incarnation) {
    Slot* s = slot(id);
    if (bytes.empty() || !bytes.data() || !s || stopping()) return false;

    PendingClientTransportPayload record;
    record.connection_id = id;
    record.lane_kind = lane_kind == 1 ? PendingClientTransportPayloadLane::stream
                                      : PendingClientTransportPayloadLane::datagram;
    const bool stream = record.lane_kind == PendingClientTransportPayloadLane::stream;
    record.stream_lane = stream && stream_lane < kStreamLanes ? stream_lane : 0;
    record.stream_flag = stream_flag;
    record.incarnation = incarnation;
    record.bytes.assign(bytes.begin(), bytes.end());
    const std::size_t mailbox = mailbox_of(record);
    const MailboxLimit limit = kMailboxLimits[mailbox];
    const std::uint64_t size = bytes.size();

    bool overflow = false;
    Tally before;
    std::uint64_t record_generation = 0;
    std::uint64_t close_generation = 0;
    std::uint64_t cancelled_ticket = 0;
    {
        std::lock_guard lock(queue_mutex_);
        if (stopping()) return false;
        const std::uint64_t pending = s->pending_ticket.load();
        const std::uint64_t expected_incarnation =
            pending != 0 ? s->pending_incarnation.load() : s->attached_incarnation.load();
        if (incarnation != 0 && incarnation != expected_incarnation) return false;
        if (pending != 0) {
            if ((session || transport) &&
                (session != s->pending_session.load() || transport != s->pending_transport.load()))
                return false;
            record.ticket = pending;
        } else {
            const std::uint64_t generation = s->attached_generation.load();
            if (generation == 0) return false;
            if ((session || transport) && (session != s->attached_session.load() ||
                                           transport != s->attached_transport.load()))
                return false;
            record.generation = generation;
        }
        record_generation = record.generation;

        Tally& tally = tallies_[id - 1][mailbox];
        before = tally;
        overflow = tally.count >= limit.count || tally.bytes + size > limit.bytes;
        if (!overflow) {
            push_locked(std::move(record));
        } else if (!stream) {
            // Datagrams are latest-state: the oldest make room for the newest.
            std::uint64_t dropped = 1;
            if (size <= limit.bytes) {
                dropped = 0;
                for (auto it = client_transport_payloads_.begin();
                     it != client_transport_payloads_.end() &&
                     (tally.count >= limit.count || tally.bytes + size > limit.bytes);) {
                    if (it->connection_id != id ||
                        it->lane_kind != PendingClientTransportPayloadLane::datagram) {
                        ++it;
                        continue;
                    }
                    untally_locked(*it);
                    it = client_transport_payloads_.erase(it);
                    ++dropped;
                }
                push_locked(std::move(record));
            }
            datagram_mailbox_drops_.fetch_add(dropped);
        } else if (record.stream_lane == kBulkLane) {
            // The whole bulk backlog goes; a marker tells the dispatch to reset
            // the bulk parser and cancel the transfers, keeping the connection.
            erase_payloads_locked([&](const PendingClientTransportPayload& p) {
                return p.connection_id == id &&
                       p.lane_kind == PendingClientTransportPayloadLane::stream &&
                       p.stream_lane == kBulkLane;
            });
            PendingClientTransportPayload marker;
            marker.connection_id = id;
            marker.ticket = record.ticket;
            marker.generation = record.generation;
            marker.lane_kind = PendingClientTransportPayloadLane::stream;
            marker.stream_lane = kBulkLane;
            marker.bulk_reset_marker = true;
            marker.stream_flag = true;
            push_locked(std::move(marker));
        } else if (record.generation != 0) {
            // Control or input data cannot be dropped: the connection goes.
            close_generation = record.generation;
        } else {
            // ... or the pending open is cancelled with what it held.
            const std::uint64_t ticket = record.ticket;
            std::uint64_t expected = ticket;
            s->open_ticket.compare_exchange_strong(expected, ticket + 1);
            undo_pending(*s, ticket, s->pending_session.load(), s->pending_transport.load());
            remove_opens_locked(id, ticket);
            erase_payloads_locked([&](const PendingClientTransportPayload& p) {
                return p.connection_id == id && p.ticket == ticket;
            });
            cancelled_ticket = ticket;
        }
        if (stream) update_bulk_drain_backpressure_locked();
    }

    if (overflow)
        log_mailbox_full(*s, id, stream, stream_lane < kStreamLanes ? stream_lane : 0, before);
    if (close_generation != 0 && hooks_.queue_client_transport_closed)
        hooks_.queue_client_transport_closed(id, close_generation);
    if (cancelled_ticket != 0) {
        debug_log(
            "HostService::transport pending attach cancelled after reliable mailbox overflow "
            "client=" +
            std::to_string(id));
        queue_deferred_session_virtual_display_cleanup(id, cancelled_ticket);
    }
    if (record_generation != 0 && s->pending_ticket.load() == 0 &&
        s->attached_generation.load() == record_generation)
        note_receive(*s, record_generation, stream && stream_lane == kInputLane);
    raise(kTransportPayloadsEvent);
    return true;
}

void ClientTransportQueues::log_mailbox_full(Slot& s, std::uint32_t id, bool stream,
                                             std::uint32_t lane, const Tally& before) {
    if (!app::debug_trace_enabled()) return;
    const std::uint64_t now = now_us();
    std::uint64_t last = s.mailbox_full_logged_us.load();
    const bool due = last == 0 || last > now || now - last >= kMailboxFullLogIntervalUs;
    if (!due || !s.mailbox_full_logged_us.compare_exchange_strong(last, now)) return;
    log("HostService::transport payload mailbox full client=" + std::to_string(id) +
        " kind=" + (stream ? "stream" : "datagram") +
        " lane=" + (stream ? std::to_string(lane) : std::string("latest-state")) +
        " count=" + std::to_string(before.count) + " bytes=" + std::to_string(before.bytes) +
        " (rate-limited)");
}

void ClientTransportQueues::process_queued_client_transport_payloads() {
    std::vector<PendingClientTransportPayload> batch;
    {
        std::lock_guard lock(queue_mutex_);
        if (client_transport_payloads_.empty()) return;
        std::deque<PendingClientTransportPayload> held;
        for (PendingClientTransportPayload& p : client_transport_payloads_) {
            if (p.ticket == 0) {
                untally_locked(p);
                batch.push_back(std::move(p));
            } else if (p.ticket == slot(p.connection_id)->pending_ticket.load()) {
                held.push_back(std::move(p));
            } else {
                untally_locked(p);
            }
        }
        client_transport_payloads_.swap(held);
        update_bulk_drain_backpressure_locked();
    }
    for (const PendingClientTransportPayload& p : batch) {
        const Slot* s = slot(p.connection_id);
        if (!s || stopping() || p.generation == 0 || p.generation != s->attached_generation.load())
            continue;
        dispatch_payload(p, p.generation, 0);
    }
}

bool ClientTransportQueues::complete_pending_client_transport_attachment(std::uint32_t id,
                                                                         std::uint64_t ticket) {
    Slot* s = slot(id);
    if (!s || ticket == 0) return true;
    const auto held_here = [&](const PendingClientTransportPayload& p) {
        return p.connection_id == id && p.ticket == ticket;
    };
    const auto end_pending_locked = [&] {
        std::uint64_t expected = ticket;
        if (!s->pending_ticket.compare_exchange_strong(expected, 0)) return;
        s->pending_session.store(nullptr);
        s->pending_transport.store(nullptr);
    };

    std::vector<PendingClientTransportPayload> batch;
    bool more = false;
    {
        std::lock_guard lock(queue_mutex_);
        if (stopping() || s->pending_ticket.load() != ticket) return true;
        std::deque<PendingClientTransportPayload> rest;
        for (PendingClientTransportPayload& p : client_transport_payloads_) {
            if (held_here(p) && batch.size() < kHeldReleaseBatch) {
                untally_locked(p);
                batch.push_back(std::move(p));
                continue;
            }
            more = more || held_here(p);
            rest.push_back(std::move(p));
        }
        client_transport_payloads_.swap(rest);
        update_bulk_drain_backpressure_locked();
        if (batch.empty() && !more) {
            end_pending_locked();
            return true;
        }
    }
    for (const PendingClientTransportPayload& p : batch) {
        const std::uint64_t generation = s->attached_generation.load();
        if (stopping() || generation == 0 || s->pending_ticket.load() != ticket) return true;
        dispatch_payload(p, generation, ticket);
    }
    if (more) return false;

    std::lock_guard lock(queue_mutex_);
    if (stopping() || s->pending_ticket.load() != ticket) return true;
    for (const PendingClientTransportPayload& p : client_transport_payloads_)
        if (held_here(p)) return false;
    end_pending_locked();
    return true;
}

void ClientTransportQueues::dispatch_payload(const PendingClientTransportPayload& p,
                                             std::uint64_t generation, std::uint64_t ticket) {
    if (p.bulk_reset_marker) {
        process_bulk_stream_reset_marker(p);
    } else if (p.lane_kind == PendingClientTransportPayloadLane::stream) {
        if (hooks_.dispatch_stream)
            hooks_.dispatch_stream(p.connection_id, p.stream_lane, p.bytes, p.stream_flag,
                                   generation, ticket);
    } else if (hooks_.dispatch_datagram) {
        hooks_.dispatch_datagram(p.connection_id, p.bytes, generation, ticket);
    }
}

void ClientTransportQueues::update_bulk_drain_backpressure_locked() {
    for (std::uint32_t index = 0; index < kHostConnectionSlots; ++index) {
        Slot& s = (*slots_)[index];
        const Tally& bulk = tallies_[index][kBulkMailbox];
        const bool overflow = bulk_markers_[index] != 0;
        bool wanted = false;
        if (overflow)
            wanted = true;
        else if (s.bulk_drain_paused)
            wanted = bulk.count > kBulkResumeCount || bulk.bytes > kBulkResumeBytes;
        else
            wanted = bulk.count > kBulkPauseAboveCount || bulk.bytes >= kBulkPauseBytes;
        if (wanted == s.bulk_drain_paused) continue;

        TolmBudTransport* transport =
            s.pending_ticket.load() != 0 ? s.pending_transport.load() : s.attached_transport.load();
        if (!transport) {
            s.bulk_drain_paused = false;
            continue;
        }
        // A refused change stays as it was and is tried again on the next update.
        if (ops_->set_bulk_drain_paused_for(transport, index + 1, wanted) != 0) continue;
        s.bulk_drain_paused = wanted;
        debug_log(std::string("HostService::transport bulk drain ") +
                  (wanted ? "paused" : "resumed") + " client=" + std::to_string(index + 1) +
                  " count=" + std::to_string(bulk.count) + " bytes=" + std::to_string(bulk.bytes) +
                  " overflow=" + (overflow ? "1" : "0"));
    }
}

void ClientTransportQueues::process_bulk_stream_reset_marker(
    const PendingClientTransportPayload& p) {
    if (!slot(p.connection_id) || p.stream_lane != kBulkLane) return;
    if (hooks_.reset_stream_parser) hooks_.reset_stream_parser(p.connection_id, kBulkLane);
    if (hooks_.reset_client_clipboard_receivers)
        hooks_.reset_client_clipboard_receivers(p.connection_id);
    edit_status([](HostStatus& status) { status.last_error = kBulkOverflowNotice; });
    debug_log("HostService::transport bulk parser reset after mailbox overflow client=" +
              std::to_string(p.connection_id));
}

bool ClientTransportQueues::attached_for_notes(const Slot& s, TolmQuicSession* session,
                                               TolmBudTransport* transport,
                                               std::uint64_t incarnation,
                                               std::uint64_t& generation) const {
    generation = s.attached_generation.load();
    if (generation == 0 || s.pending_ticket.load() != 0) return false;
    if (incarnation != 0 && incarnation != s.attached_incarnation.load()) return false;
    if ((session || transport) &&
        (session != s.attached_session.load() || transport != s.attached_transport.load()))
        return false;
    return true;
}

void ClientTransportQueues::note_receive(Slot& s, std::uint64_t generation, bool input) {
    s.receive_generation.store(generation);
    s.last_receive_was_input.store(input);
    s.last_receive_us.store(now_us());
}

void ClientTransportQueues::note_client_transport_receive_from_callback(std::uint32_t id,
                                                                        bool input,
                                                                        TolmQuicSession* session,
                                                                        TolmBudTransport* transport,
                                                                        std::uint64_t incarnation) {
    Slot* s = slot(id);
    std::uint64_t generation = 0;
    if (!s || stopping() || !attached_for_notes(*s, session, transport, incarnation, generation))
        return;
    note_receive(*s, generation, input);
}

bool ClientTransportQueues::note_client_frame_presented_from_callback(
    std::uint32_t id, const ClientFramePresentedView& view, TolmQuicSession* session,
    TolmBudTransport* transport, std::uint64_t incarnation) {
    Slot* s = slot(id);
    std::uint64_t generation = 0;
    if (!s || stopping() || !attached_for_notes(*s, session, transport, incarnation, generation))
        return false;
    s->view_frame_id.store(view.frame_id);
    s->view_presentation_time.store(view.presentation_time);
    s->view_decode_time_us.store(view.decode_time_us);
    s->view_queue_depth.store(view.queue_depth);
    s->view_report_kind.store(view.report_kind);
    s->view_drop_count.store(view.drop_count);
    s->view_frame_interval_us.store(view.frame_interval_us);
    s->frame_presented_generation.store(generation);
    s->frame_presented_count.fetch_add(1);
    if (!stopping() && attached_for_notes(*s, session, transport, incarnation, generation))
        note_receive(*s, generation, false);
    return true;
}

void ClientTransportQueues::process_callback_receive_telemetry() {
    const std::uint64_t drops = datagram_mailbox_drops_.load();
    edit_status([&](HostStatus& status) {
        status_figure_slot(status, kDatagramMailboxDropFigure, 0) = drops;
    });
    for (std::uint32_t id = 1; id <= kHostConnectionSlots; ++id) {
        Slot& s = *slot(id);
        const std::uint64_t generation = s.attached_generation.load();
        const std::uint64_t last = s.last_receive_us.load();
        if (generation == 0 || last == 0 || s.receive_generation.load() != generation) continue;
        const auto snapshot = registry_.client_snapshot(id);
        if (!snapshot || snapshot->generation != generation) continue;
        registry_.note_receive(id, last, s.last_receive_was_input.load());

        const std::uint64_t count = s.frame_presented_count.load();
        if (s.frame_presented_generation.load() != generation ||
            count <= s.frame_presented_published)
            continue;
        const std::uint64_t reports = count - s.frame_presented_published;
        s.frame_presented_published = count;
        ClientFramePresentedView view;
        view.frame_id = s.view_frame_id.load();
        view.decode_time_us = s.view_decode_time_us.load();
        view.queue_depth = s.view_queue_depth.load();
        view.report_kind = s.view_report_kind.load();
        view.drop_count = s.view_drop_count.load();
        view.frame_interval_us = s.view_frame_interval_us.load();
        const bool bypass = (view.report_kind & kReportKindMask) == kReportKindBypass;
        const std::uint64_t counted = bypass ? 0 : reports;
        registry_.note_receiver_quality(id, counted, view.frame_id, view.queue_depth,
                                        view.report_kind, view.drop_count, view.frame_interval_us,
                                        view.decode_time_us);
        const auto derived = registry_.client_snapshot(id);
        edit_status([&](HostStatus& status) {
            status_figure_slot(status, kControlMessagesFigure, 0) += reports;
            status_figure_slot(status, kPresentFigure, kPresentBypass) += reports;
            if (!bypass) {
                status_figure_slot(status, kPresentFigure, kPresentFrames) += reports;
                status_figure_slot(status, kPresentFigure, kPresentDecodeUs) = view.decode_time_us;
            }
            status_figure_slot(status, kPresentFigure, kPresentQueueDepth) = view.queue_depth;
            status_figure_slot(status, kPresentFigure, kPresentIntervalUs) = view.frame_interval_us;
            if (derived) {
                status_figure_slot(status, kPresentFigure, kPresentPressure) =
                    derived->pressure_score;
                status_figure_slot(status, kPresentFigure, kPresentDrops) = derived->drop_total;
            }
        });
        if (hooks_.send_transport_stats_to) hooks_.send_transport_stats_to(id);
    }
}

void ClientTransportQueues::handle_client_input_stream(std::uint32_t id,
                                                       std::span<const std::uint8_t> bytes,
                                                       bool stream_flag, TolmQuicSession* session,
                                                       TolmBudTransport* transport,
                                                       std::uint64_t incarnation) {
    Slot* s = slot(id);
    std::uint64_t generation = 0;
    if (!s || stopping() || !attached_for_notes(*s, session, transport, incarnation, generation))
        return;
    note_receive(*s, generation, true);
    if (hooks_.handle_input_stream)
        hooks_.handle_input_stream(id, bytes, stream_flag, generation);
    else if (hooks_.dispatch_stream)
        hooks_.dispatch_stream(id, kInputLane, bytes, stream_flag, generation, 0);
}

}  // namespace tolm::host
