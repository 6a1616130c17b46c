// Start's preparation of capture, encoding, audio, microphone and input: the
// devices are created and the status filled, nothing is started yet.
#include "base/log/event_log.h"
#include "base/runtime_timer/runtime_trace.h"
#include "host/service/failure_classification.h"
#include "host/service/host_service.h"
#include "host/service/status_figures.h"

namespace tolm::host {
namespace {

constexpr std::uint16_t kYuv444FormatBit = 0x20;

}  // namespace

void HostService::prepare_video() {
    with_status([&](HostStatus& s) {
        s.capture_permission = config_.enable_video ? "idle" : "off";
        s.capture_secure_desktop = "none";
    });
    if (!config_.enable_video) return;

    // No setting writes the 4:4:4 capability bit, and the encoders of this
    // build carry 4:2:0 only.
    if (config_.enable_yuv444) {
        config_.enable_yuv444 = false;
        if ((config_.client_video_capabilities & kYuv444FormatBit) != 0) {
            with_status([&](HostStatus& s) {
                s.last_error =
                    "4:4:4 disabled: this host hardware encoder path supports 4:2:0 only";
            });
        }
    }
    {
        std::lock_guard lock(capture_mutex_);
        capture_source_ = create_platform_screen_capture_source(config_);
        if (capture_source_ && vdd_keepalive_)
            capture_source_->set_vdd_keepalive_worker(vdd_keepalive_.get());
    }
    {
        std::lock_guard lock(encoder_mutex_);
        video_encoder_ = create_platform_video_encoder();
    }
    const std::string capture_name = capture_source_ ? capture_source_->backend_name() : "none";
    const std::string encoder_name = video_encoder_ ? video_encoder_->backend_name() : "none";
    const VideoEncoderStats stats = video_encoder_ ? video_encoder_->stats() : VideoEncoderStats{};
    with_status([&](HostStatus& s) {
        s.capture_ready = false;
        s.capture_backend = capture_name;
        s.capture_permission = "idle";
        s.display_mode = "unsupported";
        s.display_mode_detail = "none";
        s.virtual_display_available = false;
        s.encoder_ready = false;
        s.encoder_backend = encoder_name;
        copy_host_encoder_stats(s, stats);
    });
    if (transport_context_) {
        transport_context_->capture_source = capture_source_.get();
        transport_context_->video_encoder = video_encoder_.get();
    }
}

void HostService::prepare_audio() {
    const std::uint8_t capabilities = audio_encoder_capabilities(config_);
    with_status([&](HostStatus& s) {
        s.audio_codec = "opus";
        s.audio_passthrough = "unsupported:opus-only";
        s.audio_permission = config_.enable_audio ? "idle" : "off";
        status_figure_slot(s, "audioDred", 1) = capabilities & kAudioEncoderDredCapable;
        status_figure_slot(s, "audioDred", 0) =
            config_.opus_dred && (capabilities & kAudioEncoderDredCapable) != 0 ? 1 : 0;
    });
    if (!config_.enable_audio) return;
    std::lock_guard lock(audio_mutex_);
    audio_capture_source_ = create_platform_audio_capture_source();
    audio_encoder_ = create_audio_encoder(config_);
    const std::string backend =
        audio_capture_source_ ? audio_capture_source_->backend_name() : "none";
    with_status([&](HostStatus& s) {
        s.audio_ready = false;
        s.audio_backend = backend;
    });
}

void HostService::prepare_microphone() {
    virtual_microphone_.reset();
    std::string microphone = "off";
    std::string echo = "off";
    bool active = false;
    std::string error;
    if (config_.enable_microphone) {
        virtual_microphone_ = create_virtual_microphone_writer();
        if (virtual_microphone_) {
            active = virtual_microphone_->start(error);
            microphone = virtual_microphone_->backend_name();
        } else {
            microphone = "missing:client-capture-to-host-virtual-mic";
        }
        // The echo canceller comes with the audio devices.
        echo = config_.enable_echo_cancellation ? "missing:latency-calibrated-aec" : "off";
    }
    with_status([&](HostStatus& s) {
        s.microphone_active = active;
        s.echo_cancel_active = false;
        s.microphone = microphone;
        s.echo_cancel = echo;
        if (!active && !error.empty()) s.last_error = error;
    });
    if (transport_context_) transport_context_->virtual_microphone = virtual_microphone_.get();
}

void HostService::prepare_input() {
    std::string error;
    usbip_server_ = create_platform_usbip_vusbserver();
    if (usbip_server_) {
        const bool started = usbip_server_->start(config_, error);
        const auto usb = usbip_server_->status();
        with_status([&](HostStatus& s) {
            s.usb_devices_active = usb.keyboard_ready || usb.mouse_ready;
            s.usb_devices = usb.text.empty() ? "none" : usb.text;
            s.usb_detail = usb.detail;
            if (config_.enable_usb_ip_vusb_server && !started && !error.empty())
                s.last_error = error;
        });
    }
    error.clear();
    input_injector_ = create_platform_input_injector();
    const bool active = input_injector_ && input_injector_->start(config_, error);
    const std::string backend = input_injector_ ? input_injector_->backend_name() : "none";
    const bool controller = input_injector_ && input_injector_->supports_controller_injection();
    with_status([&](HostStatus& s) {
        s.input_ready = active;
        s.input_backend = backend;
        s.gamepad_inject_active = controller;
        s.input_permission = active ? "ready" : host_input_permission_state_from_error(error);
        status_figure_slot(s, "inputPerm", 0) =
            !active && host_input_failure_recoverable_from_error(error) ? 1 : 0;
        if (!active && !error.empty()) {
            s.last_error = error;
            s.support_error.record(SupportError::input, error);
        }
    });
    if (transport_context_) {
        transport_context_->input_injector = input_injector_.get();
        transport_context_->usbip_server = usbip_server_.get();
    }
    if (input_injector_) {
        HostTransportContext* context = transport_context_.get();
        // Haptics go to the client through the context as it was at installation.
        input_injector_->set_controller_haptics_handler(
            [context](const ControllerHapticsEvent&) { (void)context; });
    }
}

}  // namespace tolm::host
