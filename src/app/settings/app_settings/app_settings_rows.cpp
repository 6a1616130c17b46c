#include "app/settings/app_settings/app_settings_rows.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "app/settings/platform_policy/platform_settings_policy.h"
#include "app/settings/settings_file.h"

namespace tolm::app_settings_detail {
namespace {

using client::ClientInputSettings;
using host::HostConfig;

constexpr auto& lower = settings_file::ascii_lower;

std::string as_text(bool value) {
    return value ? "1" : "0";
}
template <typename T>
std::string as_text(T value) {
    return std::to_string(value);
}
std::string as_text(const std::string& value) {
    return value;
}

// Where a row's field lives.
template <typename T>
struct HostField {
    T HostConfig::*member;
    T& of(AppSettingsSnapshot& s) const { return s.host.*member; }
    const T& of(const AppSettingsSnapshot& s) const { return s.host.*member; }
};
template <typename T>
struct ClientField {
    T ClientInputSettings::*member;
    T& of(AppSettingsSnapshot& s) const { return s.input.*member; }
    const T& of(const AppSettingsSnapshot& s) const { return s.input.*member; }
};

template <typename Field>
std::function<std::string(const RenderState&)> held(Field field) {
    return [field](const RenderState& st) { return as_text(field.of(st.values)); };
}

template <typename Field>
SettingsRow flag(std::string_view key, Field field, bool else_false = false) {
    return {key,
            [field, else_false](LoadState& st, std::string_view v) {
                if (const auto f = read_flag(v))
                    field.of(st.values) = *f;
                else if (else_false)
                    field.of(st.values) = false;
            },
            held(field)};
}

template <typename Field>
SettingsRow number(std::string_view key, Field field, std::uint64_t lo, std::uint64_t hi) {
    return {key,
            [field, lo, hi](LoadState& st, std::string_view v) {
                const auto n = read_leading_number(v, std::numeric_limits<std::uint32_t>::max());
                if (n && *n >= lo && *n <= hi)
                    field.of(st.values) =
                        static_cast<std::remove_reference_t<decltype(field.of(st.values))>>(*n);
            },
            held(field)};
}

template <typename Field>
SettingsRow any_u32(std::string_view key, Field field) {
    return number(key, field, 0, std::numeric_limits<std::uint32_t>::max());
}

template <typename Field>
SettingsRow whole(std::string_view key, Field field) {
    return {key,
            [field](LoadState& st, std::string_view v) {
                if (const auto n = read_whole_number(v)) field.of(st.values) = *n;
            },
            held(field)};
}

template <typename Field>
SettingsRow revision(std::string_view key, Field field) {
    return {key,
            [field](LoadState& st, std::string_view v) {
                const auto n = read_leading_number(v, std::numeric_limits<std::uint64_t>::max());
                if (n) field.of(st.values) = *n;
            },
            held(field)};
}

template <typename Field>
SettingsRow text(std::string_view key, Field field) {
    return {key, [field](LoadState& st, std::string_view v) { field.of(st.values) = v; },
            held(field)};
}

template <typename Field>
SettingsRow text_or(std::string_view key, Field field, std::string_view when_empty) {
    return {key,
            [field, when_empty](LoadState& st, std::string_view v) {
                field.of(st.values) = v.empty() ? when_empty : v;
            },
            held(field)};
}

// A text kept only when the normaliser accepts it; written normalised too.
template <typename Field>
SettingsRow normalised(std::string_view key, Field field,
                       std::string (*normalise)(std::string_view)) {
    return {key,
            [field, normalise](LoadState& st, std::string_view v) {
                field.of(st.values) = normalise(v);
            },
            [field, normalise](const RenderState& st) { return normalise(field.of(st.values)); }};
}

template <typename Field>
SettingsRow optional_flag(std::string_view key, Field field) {
    return {
        key,
        [field](LoadState& st, std::string_view v) {
            field.of(st.values) = read_flag(v).value_or(false);
        },
        [field](const RenderState& st) { return as_text(field.of(st.values).value_or(false)); }};
}

SettingsRow process_flag(std::string_view key, bool AppSettingsSnapshot::*member) {
    return {key,
            [member](LoadState& st, std::string_view v) {
                if (const auto f = read_flag(v)) st.values.*member = *f;
            },
            [member](const RenderState& st) { return as_text(st.values.*member); }};
}

std::string audio_capture_mode(std::string_view v) {
    return v == "application" ? "application" : "desktop";
}

std::string preferred_audio_codec(std::string_view v) {
    auto codec = lower(v);
    return (codec == "ac3" || codec == "eac3" || codec == "pcm_s16") ? codec : "opus";
}

std::string rate_control(std::string_view v) {
    return host::normalize_host_rate_control_policy(v, false);
}

std::string capture_source(std::string_view v) {
    return v == "window" ? "window" : "display";
}

std::string theme_mode(std::string_view v) {
    auto mode = lower(v);
    return (mode == "dark" || mode == "light" || mode == "system") ? mode : "system";
}

std::string audio_latency(std::string_view v) {
    return client::normalize_audio_latency_profile(std::string(v));
}

SettingsRow selection_platform(std::string_view key, std::string LoadState::*remembered) {
    return {key, [remembered](LoadState& st, std::string_view v) { st.*remembered = lower(v); },
            [](const RenderState&) { return current_settings_platform(); }};
}

std::vector<SettingsRow> build_rows() {
    using H = HostConfig;
    using C = ClientInputSettings;
    auto h = [](auto member) {
        return HostField<std::remove_reference_t<decltype(H{}.*member)>>{member};
    };
    auto c = [](auto member) {
        return ClientField<std::remove_reference_t<decltype(C{}.*member)>>{member};
    };
    std::vector<SettingsRow> rows = {
        {"host.name",
         [](LoadState& st, std::string_view v) {
             if (!v.empty()) st.values.host.name = v;
         },
         held(h(&H::name))},
        number("host.width", h(&H::width), 320, 8192),
        number("host.height", h(&H::height), 240, 8192),
        number("host.fps", h(&H::fps), 1, 240),
        {"host.softwareEncodingFps", number("", h(&H::software_encoding_fps), 1, 60).load,
         [](const RenderState& st) {
             return as_text(std::clamp<std::uint16_t>(st.values.host.software_encoding_fps, 1, 60));
         }},
        number("host.displayRefreshRateHz", h(&H::display_refresh_rate_hz), 0, 240),
        number("host.bitrateKbps", h(&H::bitrate_kbps), 1000, 500000),
        number("host.maxBitrateKbps", h(&H::max_bitrate_kbps), 0, 500000),
        number("host.clipboardFilePaceKbps", h(&H::clipboard_file_pace_kbps), 0, 1000000),
        number("host.audioBitrateKbps", h(&H::audio_bitrate_kbps), 16, 3072),
        flag("host.audioHighQuality", h(&H::audio_high_quality)),
        {"host.audioCaptureMode",
         [](LoadState& st, std::string_view v) {
             st.values.host.audio_capture_mode = audio_capture_mode(v);
         },
         held(h(&H::audio_capture_mode))},
        {"host.audioChannels",
         [](LoadState& st, std::string_view v) {
             auto& channels = st.values.host.audio_channels;
             const auto n = read_leading_number(v, std::numeric_limits<std::uint32_t>::max());
             if (n && *n <= 12) channels = static_cast<std::uint8_t>(*n);
             channels = host::normalize_audio_channels(channels);
         },
         held(h(&H::audio_channels))},
        normalised("host.preferredAudioCodec", h(&H::preferred_audio_codec), preferred_audio_codec),
        flag("host.audioMuteHostOnConnect", h(&H::audio_mute_host_on_connect)),
        number("host.computerTier", h(&H::computer_tier), 1, 4),
        text_or("host.captureBackend", h(&H::capture_backend), "auto"),
        text_or("host.encoderBackend", h(&H::encoder_backend), "auto"),
        normalised("host.rateControlPolicy", h(&H::rate_control_policy), rate_control),
        {"host.transportProfile",
         [](LoadState& st, std::string_view) { st.values.host.transport_profile = "bud"; },
         [](const RenderState&) { return std::string("bud"); }},
        text("host.outputName", h(&H::output_name)),
        whole("host.displayNativeId", h(&H::display_native_id)),
        selection_platform("host.displaySelectionPlatform", &LoadState::display_selection_platform),
        normalised("host.captureSource", h(&H::capture_source), capture_source),
        whole("host.captureWindowId", h(&H::capture_window_id)),
        any_u32("host.captureRegionX", h(&H::capture_region_x)),
        any_u32("host.captureRegionY", h(&H::capture_region_y)),
        any_u32("host.captureRegionWidth", h(&H::capture_region_width)),
        any_u32("host.captureRegionHeight", h(&H::capture_region_height)),
        selection_platform("host.captureSelectionPlatform", &LoadState::capture_selection_platform),
        flag("host.wgcDisableSecureDesktop", h(&H::wgc_disable_secure_desktop)),
        text("host.bindAddress", h(&H::bind_address)),
        text("host.audioDevice", h(&H::audio_device)),
        text("host.remotePrinterName", h(&H::remote_printer_name)),
        text_or("host.nvencPreset", h(&H::nvenc_preset), "p1"),
        text_or("host.qsvPreset", h(&H::qsv_preset), "veryfast"),
        text_or("host.vtPreset", h(&H::vt_preset), "realtime"),
        text("host.remoteAccessId", h(&H::remote_access_id)),
        number("host.listenPort", h(&H::listen_port), 1, 65535),
        number("host.nvencVbvPercent", h(&H::nvenc_vbv_percent), 25, 400),
        text_or("host.videoCodec", h(&H::video_codec), "hevc"),
        flag("host.enableVideo", h(&H::enable_video)),
        flag("host.enableAudio", h(&H::enable_audio)),
        flag("host.enableMicrophone", h(&H::enable_microphone)),
        flag("host.enableEchoCancellation", h(&H::enable_echo_cancellation)),
        flag("host.enableInput", h(&H::enable_input)),
        flag("host.enableKeyboardInput", h(&H::enable_keyboard_input)),
        flag("host.exclusiveMouseControl", h(&H::exclusive_mouse_control), true),
        {"host.exclusiveMouseTimeoutMs",
         [](LoadState& st, std::string_view v) {
             const auto n = read_leading_number(v, std::numeric_limits<std::uint64_t>::max());
             st.values.host.exclusive_mouse_timeout_ms =
                 static_cast<std::uint32_t>(std::clamp<std::uint64_t>(n.value_or(0), 100, 10000));
         },
         held(h(&H::exclusive_mouse_timeout_ms))},
        flag("host.wakeOnLan", h(&H::wake_on_lan)),
        flag("host.preventSleep", h(&H::prevent_sleep)),
        flag("host.enableMouseInput", h(&H::enable_mouse_input)),
        flag("host.enableControllerInput", h(&H::enable_controller_input)),
        normalised("host.controllerLayout", h(&H::controller_layout),
                   [](std::string_view v) { return host::normalize_controller_layout(v); }),
        flag("host.enableUsbIpVusbServer", h(&H::enable_usb_ip_vusb_server)),
        flag("host.enableClientRecording", h(&H::enable_client_recording)),
        {"host.enableRemoteTerminal", flag("", h(&H::enable_remote_terminal)).load,
         [](const RenderState& st) {
             return as_text(st.values.host.enable_remote_terminal && st.consent_valid);
         }},
        {"host.enableMcpServer", flag("", h(&H::enable_mcp_server), true).load,
         [](const RenderState& st) {
             return as_text(st.policy.mcp_server_configured && st.consent_valid);
         }},
        {"host.enableOnlineMcp", nullptr,
         [](const RenderState& st) { return as_text(st.policy.online_enabled && st.consent_valid); }},
        {"host.aiRemoteAccessTermsVersion", nullptr,
         [](const RenderState& st) { return st.policy.ai_terms.version; }},
        {"host.aiRemoteAccessTermsAcceptedAt", nullptr,
         [](const RenderState& st) { return st.policy.ai_terms.accepted_at; }},
        {"host.aiRemoteAccessTermsAccount", nullptr,
         [](const RenderState& st) { return st.policy.ai_terms.account; }},
        flag("host.keepRemoteTerminalSessionsOnDisconnect",
             h(&H::keep_remote_terminal_sessions_on_disconnect)),
        flag("host.enableRemotePrinter", h(&H::enable_remote_printer)),
        flag("host.allowHdr", h(&H::allow_hdr)),
        flag("host.enableTenBitSdr", h(&H::enable_ten_bit_sdr)),
        flag("host.enableNvidiaDriverPrefs", h(&H::enable_nvidia_driver_prefs)),
        flag("host.enableNvidiaOpenGlVulkanDxgiPresent",
             h(&H::enable_nvidia_open_gl_vulkan_dxgi_present)),
        flag("host.enableNvidiaHighPowerMode", h(&H::enable_nvidia_high_power_mode)),
        flag("host.enableYuv444", h(&H::enable_yuv444)),
        flag("host.lowLatencyMode", h(&H::low_latency_mode)),
        flag("host.enableUpnp", h(&H::enable_upnp)),
        flag("host.enableMdns", h(&H::enable_mdns)),
        flag("host.restoreDisplayOnDisconnect", h(&H::restore_display_on_disconnect)),
        flag("host.nvencTwoPass", h(&H::nvenc_two_pass)),
        flag("host.nvencSpatialAq", h(&H::nvenc_spatial_aq)),
        flag("host.nvencIntraRefresh", h(&H::nvenc_intra_refresh)),
        flag("host.nvencWeightedPrediction", h(&H::nvenc_weighted_prediction)),
        flag("host.nvencFillerData", h(&H::nvenc_filler_data)),
        flag("host.nvencFullRange", h(&H::nvenc_full_range)),
        flag("host.enableAv1Encode", h(&H::enable_av1_encode)),
        number("host.nvencLookaheadDepth", h(&H::nvenc_lookahead_depth), 0, 32),
        flag("host.nvencTemporalAq", h(&H::nvenc_temporal_aq)),
        flag("host.nvencMinQp", h(&H::nvenc_min_qp)),
        number("host.nvencMinQpH264", h(&H::nvenc_min_qp_h264), 0, 51),
        number("host.nvencMinQpHevc", h(&H::nvenc_min_qp_hevc), 0, 51),
        {"host.nvencMaxQp",
         [](LoadState& st, std::string_view v) {
             const auto n = read_whole_number(v);
             if (n && *n <= 51) st.values.host.nvenc_max_qp = static_cast<std::uint8_t>(*n);
         },
         held(h(&H::nvenc_max_qp))},
        flag("host.nvencH264Cavlc", h(&H::nvenc_h264_cavlc)),
        flag("host.vtRealtime", h(&H::vt_realtime)),
        flag("host.vtAllowFrameReordering", h(&H::vt_allow_frame_reordering)),

        flag("client.absoluteMouseMode", c(&C::absolute_mouse_mode)),
        flag("client.swapMouseButtons", c(&C::swap_mouse_buttons)),
        flag("client.swapCommandControl", c(&C::swap_command_control)),
        flag("client.reverseScrollDirection", c(&C::reverse_scroll_direction)),
        flag("client.gamepadMouseEmulation", c(&C::gamepad_mouse_emulation)),
        flag("client.gamepadMouseNavButtons", c(&C::gamepad_mouse_nav_buttons)),
        flag("client.highResolutionScroll", c(&C::high_resolution_scroll)),
        flag("client.performanceOverlay", c(&C::performance_overlay)),
        flag("client.enableVsync", c(&C::enable_vsync)),
        {"client.vsyncDefaultPolicyVersion",
         [](LoadState& st, std::string_view v) {
             const auto n = read_leading_number(v, std::numeric_limits<std::uint32_t>::max());
             if (n && *n <= 1) st.vsync_policy_current = *n == 1;
         },
         [](const RenderState&) { return std::string("1"); }},
        text_or("client.gamepadMouseProfile", c(&C::gamepad_mouse_profile), "balanced"),
        normalised("client.audioLatencyProfile", c(&C::audio_latency_profile), audio_latency),
        {"client.audioOutputDeviceId", any_u32("", c(&C::audio_output_device_id)).load,
         held(c(&C::audio_output_device_id))},
        {"client.decoderBackend",
         [](LoadState& st, std::string_view v) {
             st.values.input.decoder_backend =
                 v.empty() ? client::default_client_decoder_backend() : std::string(v);
         },
         held(c(&C::decoder_backend))},
        {"client.rendererBackend",
         [](LoadState& st, std::string_view v) {
             st.values.input.renderer_backend =
                 v.empty() ? client::default_client_renderer_backend() : std::string(v);
         },
         held(c(&C::renderer_backend))},
        normalised("client.gpuPresentationMode", c(&C::gpu_presentation_mode),
                   [](std::string_view v) { return client::canonical_gpu_presentation_mode(v); }),
        flag("client.enableAv1Decode", c(&C::enable_av1_decode)),
        flag("client.streamNativeResolution", c(&C::stream_native_resolution)),
        number("client.streamBitrateKbps", c(&C::stream_bitrate_kbps), 0, 500000),
        number("client.streamWidth", c(&C::stream_width), 0, 8192),
        number("client.streamHeight", c(&C::stream_height), 0, 8192),
        number("client.streamFps", c(&C::stream_fps), 0, 240),
        text("client.streamVideoCodec", c(&C::stream_video_codec)),
        flag("client.hasClipboardFilePace", c(&C::has_clipboard_file_pace), true),
        number("client.clipboardFilePaceKbps", c(&C::clipboard_file_pace_kbps), 0, 1000000),
        flag("client.streamAudioEnabled", c(&C::stream_audio_enabled)),
        flag("client.privacyModeRequested", c(&C::privacy_mode_requested)),
        number("client.preferredDisplayIndex", c(&C::preferred_display_index), 0, 7),
        number("client.statsMetricsMask", c(&C::stats_metrics_mask), 0, 65535),
        optional_flag("client.experimentalUpscaling", c(&C::experimental_upscaling)),
        optional_flag("client.experimentalInterpolation", c(&C::experimental_interpolation)),
        optional_flag("client.experimentalVendorSuperResolution",
                      c(&C::experimental_vendor_super_resolution)),
        revision("client.videoUpscalingRevision", c(&C::video_upscaling_revision)),
        revision("client.videoInterpolationRevision", c(&C::video_interpolation_revision)),
        revision("client.videoVendorSuperResolutionRevision",
                 c(&C::video_vendor_super_resolution_revision)),

        process_flag("hostServiceEnabled", &AppSettingsSnapshot::host_service_enabled),
        process_flag("startOnLoginEnabled", &AppSettingsSnapshot::start_on_login_enabled),
        process_flag("logMode", &AppSettingsSnapshot::log_mode),
        process_flag("productFeatureApprovalEnabled",
                     &AppSettingsSnapshot::product_feature_approval_enabled),
        {"ui.themeMode",
         [](LoadState& st, std::string_view v) { st.values.theme_mode = theme_mode(v); },
         [](const RenderState& st) { return theme_mode(st.values.theme_mode); }},
        {"ui.languageOverride", nullptr,
         [](const RenderState& st) { return st.language_override; }},
    };
    return rows;
}

}  // namespace

std::optional<bool> read_flag(std::string_view value) {
    const auto v = lower(value);
    if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
    if (v == "0" || v == "false" || v == "no" || v == "off") return false;
    return std::nullopt;
}

std::optional<std::uint64_t> read_leading_number(std::string_view value, std::uint64_t max) {
    std::size_t i = 0;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == '\n' ||
                                value[i] == '\r' || value[i] == '\v' || value[i] == '\f'))
        ++i;
    std::uint64_t n = 0;
    bool any = false;
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
        const auto d = static_cast<std::uint64_t>(value[i] - '0');
        if (n > (max - d) / 10) return std::nullopt;
        n = n * 10 + d;
        any = true;
    }
    if (!any) return std::nullopt;
    return n;
}

std::optional<std::uint64_t> read_whole_number(std::string_view value) {
    if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    return read_leading_number(value, std::numeric_limits<std::uint64_t>::max());
}

const std::vector<SettingsRow>& settings_rows() {
    static const std::vector<SettingsRow> rows = build_rows();
    return rows;
}

}  // namespace tolm::app_settings_detail
