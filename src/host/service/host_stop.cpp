// Stop: the sources of new work first, then the control loop, the workers,
// the offline report, the devices, the announcements, and last the transport
// and the backend client. Every stage is timed.
#include <openssl/crypto.h>

#include <algorithm>

#include "base/log/event_log.h"
#include "base/runtime_timer/runtime_trace.h"
#include "host/service/host_service.h"

namespace tolm::host {

void HostService::stop_stage(const char* name) {
    const auto now = std::chrono::steady_clock::now();
    if (app::debug_trace_enabled()) {
        const auto ms = [](auto d) {
            return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() / 1'000'000;
        };
        event_log(std::string("HostService::stop stage=") + name +
                  " stepMs=" + std::to_string(ms(now - stop_step_)) +
                  " totalMs=" + std::to_string(ms(now - stop_started_)));
    }
    stop_step_ = now;
}

void HostService::stop() {
    if (stopping_.exchange(true)) return;
    stop_started_ = stop_step_ = std::chrono::steady_clock::now();
    stop_stage("begin");

    if (app::debug_trace_enabled())
        event_log("HostService::stop background-active=" +
                  host_background_executor_.active_tasks());
    stop_stage("upnp-stop-request");
    request_heartbeat_worker_stop();
    stop_stage("backend-heartbeat-stop-request");
    stop_stage("enterprise-relay");
    stop_stage("usbip-bridge");
    stop_stage("emergency-shortcut");
    host_background_executor_.stop(false);
    stop_stage("background-executor");

    std::unique_lock tick(tick_mutex_);
    stop_stage("tick-drain");
    idle_media_stop_.join();
    deferred_control_events_ = 0;
    bool was_running = false;
    with_status([&](HostStatus& s) { was_running = s.sharing; });
    stop_stage("idle-media-retirement");
    clear_control_queues();
    control_events_ = 0;
    terminal_executor_.stop(false);
    stop_stage("privacy-screen");
    stop_stage("terminal-sessions");
    stop_stage("printer-sessions");
    stop_stage("printer-capture");
    stop_stage("clipboard-monitor");
    stop_stage("clipboard-file-sender");
    stop_stage("file-transfer-peers");
    stop_stage("display-watcher");
    join_heartbeat_worker();
    stop_stage("backend-heartbeat-worker");
    with_status([&](HostStatus& s) { clear_host_offline_runtime_status(s); });
    if (was_running) send_backend_offline_heartbeat();
    stop_stage("offline-heartbeat");
    media_.stop_media_worker();
    stop_stage("media-worker");
    stop_stage("input-worker");
    stop_stage("display-restore");
    if (input_injector_) input_injector_->stop();
    stop_stage("input-device");
    {
        std::lock_guard lock(audio_mutex_);
        if (audio_capture_source_) audio_capture_source_->stop();
        if (audio_encoder_) audio_encoder_->stop();
    }
    if (virtual_microphone_) virtual_microphone_->stop();
    stop_stage("audio-devices");
    {
        std::lock_guard lock(encoder_mutex_);
        if (video_encoder_) video_encoder_->stop();
        if (transport_context_) transport_context_->video_encoder = nullptr;
    }
    with_status([&](HostStatus& s) { s.encoder_ready = false; });
    stop_stage("video-encoder");
    {
        std::lock_guard lock(capture_mutex_);
        if (capture_source_) capture_source_->stop();
    }
    stop_stage("video-capture");
    if (vdd_keepalive_) vdd_keepalive_->stop();
    stop_stage("virtual-displays");
    stop_stage("upnp-unmap");
    if (mdns_service_) mdns_service_->stop();
    mdns_service_.reset();
    stop_stage("mdns");
    {
        std::lock_guard lock(host_owned_transport_mutex_);
        host_owned_client_transports_.clear();
        ++host_owned_transport_generation_;
    }
    stop_stage("reserved-listeners");
    clear_bud_session_bindings();
    if (primary_session_ != nullptr) {
        tolm_quic_session_close(primary_session_, 0);
        tolm_quic_session_destroy(std::exchange(primary_session_, nullptr));
    }
    if (backend_client_) {
        backend_client_->set_bud_session_binding_callbacks({}, {});
        backend_client_->set_transport(nullptr);
        backend_client_->transport_socket = nullptr;
    }
    if (transport_ != nullptr) tolm_bud_transport_destroy(std::exchange(transport_, nullptr));
    stop_stage("bud-transport");
    clear_control_queues();
    control_events_ = 0;
    clear_local_host_port(config_.listen_port);
    transport_context_.reset();
    with_status([&](HostStatus& s) {
        s.mdns_active = false;
        s.upnp_active = false;
        s.upnp_state.clear();
        s.gamepad_inject_active = false;
        s.usb_devices_active = false;
        s.usb_devices.clear();
        s.usb_detail.clear();
    });
    if (usbip_server_) usbip_server_->stop();
    usbip_server_.reset();
    input_injector_.reset();
    {
        std::lock_guard lock(audio_mutex_);
        audio_encoder_.reset();
        audio_capture_source_.reset();
    }
    virtual_microphone_.reset();
    {
        std::lock_guard lock(encoder_mutex_);
        video_encoder_.reset();
    }
    {
        std::lock_guard lock(capture_mutex_);
        capture_source_.reset();
    }
    // The push channel's thread calls into this service; the client's
    // destruction stops it first.
    backend_client_.reset();
    stop_stage("backend-client");
    with_status([&](HostStatus& s) { s.sharing = false; });
    notify_pipeline_state_changed();
    stop_stage("complete");
    host_runtime_lock_.reset();
}

void HostService::clear_host_offline_runtime_status(HostStatus& status) {
    status.sharing = false;
    status.registered = false;
    status.capture_ready = false;
    status.encoder_ready = false;
    status.audio_ready = false;
    status.microphone_active = false;
    status.echo_cancel_active = false;
    status.input_ready = false;
    status.gamepad_inject_active = false;
    status.usb_devices_active = false;
    status.mdns_active = false;
    status.upnp_active = false;
    status.reserved_client_port_listeners_ready = false;
    status.quic_connected = false;
    status.connected_clients = 0;
    for (auto& client : status.input_clients) client = HostInputClientStatus{};
    status.remote_id.clear();
    status.microphone.clear();
    status.echo_cancel.clear();
    status.usb_devices.clear();
    status.usb_detail.clear();
    status.upnp_state.clear();
    status.capture_backend = "none";
    status.encoder_backend = "none";
    status.diagnostics.video_capability_text = "none";
    status.capture_permission = "off";
    status.display_mode = "unsupported";
    status.display_mode_detail = "none";
    status.audio_backend = "off";
    status.audio_capabilities = "none";
    status.audio_permission = "off";
    status.input_backend = "off";
    status.input_capabilities = "none";
    status.input_permission = "off";
    status.capture_secure_desktop = "none";
    status.audio_request = "not-requested";
    status.audio_channels = "0/0/0/0/0";
    // Values are zeroed in place: the status line reads the figures unlocked.
    for (auto& [label, values] : status.diagnostics.figures)
        std::fill(values.begin(), values.end(), 0);
    status.diagnostics.media_retiring = false;
    status.diagnostics.media_retirement_stalled = false;
    status.diagnostics.media_retirement_ms = 0;
    clear_platform_host_offline_runtime_status(status);
}

}  // namespace tolm::host
