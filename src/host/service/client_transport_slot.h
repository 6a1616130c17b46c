#pragma once

// The per-slot numbers of the client transport queues (internal to them).

#include <atomic>
#include <cstdint>

#include "host/service/client_transport_queues.h"

namespace tolm::host {

struct ClientTransportQueues::Slot {
    // Attachment. pending_ticket is written last when an open is recorded and
    // cleared first when one is undone; attached_generation is published last.
    std::atomic<std::uint64_t> open_ticket{0};
    std::atomic<std::uint64_t> pending_ticket{0};
    std::atomic<TolmQuicSession*> pending_session{nullptr};
    std::atomic<TolmBudTransport*> pending_transport{nullptr};
    std::atomic<std::uint64_t> pending_incarnation{0};
    std::atomic<std::uint64_t> attached_incarnation{0};
    std::atomic<std::uint64_t> attached_generation{0};
    std::atomic<TolmQuicSession*> attached_session{nullptr};
    std::atomic<TolmBudTransport*> attached_transport{nullptr};

    // Payload mailbox state; bulk_drain_paused under the queue mutex.
    bool bulk_drain_paused = false;
    std::atomic<std::uint64_t> mailbox_full_logged_us{0};

    // Receive notes of the callbacks.
    std::atomic<std::uint64_t> last_receive_us{0};
    std::atomic<std::uint64_t> receive_generation{0};
    std::atomic<bool> last_receive_was_input{false};
    std::atomic<std::uint64_t> frame_presented_generation{0};
    std::atomic<std::uint64_t> frame_presented_count{0};
    std::uint64_t frame_presented_published = 0;  // control loop only
    // The latest report's fields, stored before the generation and count.
    std::atomic<std::uint32_t> view_frame_id{0};
    std::atomic<std::uint64_t> view_presentation_time{0};
    std::atomic<std::uint32_t> view_decode_time_us{0};
    std::atomic<std::uint16_t> view_queue_depth{0};
    std::atomic<std::uint16_t> view_report_kind{0};
    std::atomic<std::uint32_t> view_drop_count{0};
    std::atomic<std::uint32_t> view_frame_interval_us{0};

    // Close-open grace and receive-timeout grace.
    std::atomic<std::uint64_t> vdd_grace_anticipated_ticket{0};
    std::atomic<std::uint64_t> vdd_grace_closed_generation{0};
    std::atomic<std::uint64_t> vdd_grace_deadline_us{0};
    std::atomic<std::uint64_t> receive_timeout_grace_deadline_us{0};
    std::atomic<std::uint64_t> receive_timeout_grace_generation{0};
};

// Compare-and-clear of a handle field: only a value that still holds `expected`.
template <typename T>
void clear_if_holds(std::atomic<T*>& field, T* expected) {
    field.compare_exchange_strong(expected, nullptr);
}

}  // namespace tolm::host
