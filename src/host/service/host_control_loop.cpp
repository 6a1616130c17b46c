// The control loop: the one place where work that other threads only
// requested is done. Raisers set bits in the control event word and wake the
// driver; tick_once takes the whole word and drains the queues of its bits.
#include "base/log/event_log.h"
#include "base/runtime_timer/runtime_trace.h"
#include "host/service/failure_classification.h"
#include "host/service/host_control_events.h"
#include "host/service/host_service.h"
#include "host/service/status_figures.h"

namespace tolm::host {

void HostService::request_host_control_event(std::uint32_t bits) {
    if (bits == 0) return;
    control_event::raise(control_events_, bits);
    {
        std::lock_guard lock(control_mutex_);
        ++control_work_sequence_;
    }
    control_cv_.notify_all();
}

std::uint32_t HostService::take_host_control_events() {
    return control_events_.exchange(0);
}

void HostService::notify_pipeline_state_changed() {
    {
        std::lock_guard lock(control_mutex_);
        ++control_work_sequence_;
    }
    control_cv_.notify_all();
}

void HostService::wait_for_control_work(std::uint32_t timeout_ms) {
    std::unique_lock lock(control_mutex_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!stopping_.load() && control_events_.load() == 0) {
        // A sequence change alone only makes the waiter look again.
        if (control_cv_.wait_until(lock, deadline) == std::cv_status::timeout) return;
    }
}

bool HostService::tick_once() {
    using namespace control_event;
    std::lock_guard tick(tick_mutex_);
    with_status([&](HostStatus& s) { direct_mcp_.move_to_status(s); });

    bool running_now = false;
    with_status([&](HostStatus& s) { running_now = s.sharing && !stopping_.load(); });
    if (!running_now) return false;

    if (usbip_server_) {
        const auto usb = usbip_server_->status();
        with_status([&](HostStatus& s) {
            s.usb_devices_active = usb.keyboard_ready || usb.mouse_ready;
            s.usb_devices = usb.text.empty() ? "none" : usb.text;
        });
    }
    const std::uint32_t events = take_host_control_events();
    if ((events & kMediaWorkerStop) != 0 && !idle_media_stop_.started()) {
        const std::uint64_t pending = media_.pending_stop_generation.exchange(0);
        if (pending != 0 && pending == media_.media_worker_generation()) media_.stop_media_worker();
    }
    if ((events & kEmergencyDisconnect) != 0) disconnect_all_local_sessions();
    if ((events & kClientDisconnects) != 0) process_queued_client_disconnects();
    if ((events & kTransportClosed) != 0) process_queued_transport_closed_clients();
    const bool transport_work = (events & (kTransportOpens | kTransportPayloads)) != 0;
    if ((events & kTransportOpens) != 0) process_queued_client_transport_opens();
    if (transport_work) process_queued_client_transport_payloads();

    if (media_.retirement_running()) {
        // Display and media work waits for the retirement to finish; its
        // completion hands these bits back together with the reconcile bit.
        control_event::raise(deferred_control_events_, events & kRetirementDeferralMask);
        return true;
    }

    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    if ((events & kRateControlRefresh) != 0 ||
        now - rate_control_refresh_time_ >=
            std::chrono::nanoseconds(std::chrono::seconds(2)).count()) {
        rate_control_refresh_time_ = now;
    }

    // Input injector recovery, at most every 5 s.
    bool input_ready = true;
    with_status([&](HostStatus& s) { input_ready = s.input_ready; });
    constexpr std::int64_t kRecoveryGapNs = 5'000'000'000;
    if (config_.enable_input && !input_ready && input_injector_ &&
        (input_recovery_at_ == 0 || now - input_recovery_at_ >= kRecoveryGapNs)) {
        input_recovery_at_ = now;
        std::string error;
        if (input_injector_->start(config_, error)) {
            const std::string backend = input_injector_->backend_name();
            with_status([&](HostStatus& s) {
                s.input_ready = true;
                s.input_backend = backend;
                s.gamepad_inject_active = input_injector_->supports_controller_injection();
                s.input_permission = "ready";
                status_figure_slot(s, "inputPerm", 0) = 0;
                s.last_error = "input injector recovered";
            });
            if (transport_context_) {
                transport_context_->input_injector = input_injector_.get();
                transport_context_->usbip_server = usbip_server_.get();
            }
            if (app::debug_trace_enabled())
                event_log("HostService::input recovery complete backend=" + backend);
        } else if (!error.empty()) {
            with_status([&](HostStatus& s) { s.last_error = error; });
            if (app::debug_trace_enabled())
                event_log("HostService::input recovery failed: " + error);
        }
    }

    start_media_if_needed();
    return true;
}

void HostService::start_media_if_needed() {
    bool clients = false;
    bool video_ready = false;
    bool audio_ready = false;
    with_status([&](HostStatus& s) {
        clients = s.connected_clients != 0;
        video_ready = config_.enable_video && s.capture_ready && s.encoder_ready;
        audio_ready = config_.enable_audio && s.audio_ready;
    });
    if (!clients || media_.media_worker_running()) return;
    media_.set_primary_capture_streaming_active(true);
    media_.set_audio_capture_streaming_active(true);
    std::string skipped;
    if (!media_.start_media_worker_if_needed(video_ready, audio_ready, skipped) &&
        app::debug_trace_enabled()) {
        event_log("HostService::media start skipped: " + skipped);
    }
}

void HostService::process_queued_transport_closed_clients() {
    // The session registry releases each slot once it is wired; until then a
    // closed transport only clears its status entry.
    for (const auto& closed : client_end_queues_.take_closed()) {
        with_status(
            [&](HostStatus& s) { set_host_client_connected(s, closed.connection_id, false, 0); });
    }
    notify_pipeline_state_changed();
}

void HostService::process_queued_client_disconnects() {
    // The session registry ends each client once it is wired; the queue is
    // drained so nothing is kept for a client that no longer exists.
    client_end_queues_.take_disconnects();
}

// The client transport queues take opens and payloads here once they are wired.
void HostService::process_queued_client_transport_opens() {}
void HostService::process_queued_client_transport_payloads() {}

void HostService::clear_control_queues() {
    std::lock_guard lock(control_queue_mutex_);
    client_end_queues_.clear();
}

void HostService::on_transport_peer_connected(HostTransportContext& given,
                                              std::uint32_t connection_id, std::uint64_t) {
    if (stopping_.load()) return;
    // The attachment queue takes over here once it is wired.
    with_status(
        [&](HostStatus& s) { set_host_client_connected(s, connection_id, true, given.port); });
    request_host_control_event(control_event::kTransportOpens);
}

void HostService::on_transport_peer_closed(HostTransportContext&, std::uint32_t connection_id,
                                           std::uint64_t, std::uint32_t reason) {
    if (app::debug_trace_enabled())
        event_log("HostService::transport closed callback client=" + std::to_string(connection_id) +
                  " error=" + std::to_string(reason));
    if (connection_id == 0 || stopping_.load()) return;
    if (client_end_queues_.queue_closed(connection_id, 0)) {
        request_host_control_event(control_event::kTransportClosed |
                                   control_event::kReconcileProducers);
    }
}

void HostService::on_transport_payload(HostTransportContext&, std::uint32_t, std::uint64_t,
                                       std::uint32_t, const std::uint8_t*, std::uint64_t, bool) {
    // The payload queue takes client payloads here once it is wired.
}

}  // namespace tolm::host
