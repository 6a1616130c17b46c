#include "app/settings/platform_policy/platform_settings_policy.h"

#include <unistd.h>

#include <algorithm>

#include "app/settings/settings_file.h"

namespace tolm::host {
namespace {

using settings_file::ascii_lower;

bool one_of(std::string_view value, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), value) != names.end();
}

}  // namespace

std::string host_compact_backend_name(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c == '-' || c == '.' || c == '_' || c == ' ' || c == '\t' || c == '\n' || c == '\r' ||
            c == '\v' || c == '\f')
            continue;
        out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return out;
}

bool host_name_is_automatic(std::string_view name) {
    const auto first = name.find_first_not_of(" \t\n\r");
    if (first == std::string_view::npos) return true;
    const auto last = name.find_last_not_of(" \t\n\r");
    const auto trimmed = ascii_lower(name.substr(first, last - first + 1));
    // "Pellaro Host", the product name in Korean, and that name with "host".
    return trimmed == "pellaro host" || trimmed == "\xED\x8E\xA0\xEB\x9D\xBC\xEB\xA1\x9C" ||
           trimmed == "\xED\x8E\xA0\xEB\x9D\xBC\xEB\xA1\x9C \xED\x98\xB8\xEC\x8A\xA4\xED\x8A\xB8";
}

HostCaptureBackendPlan make_host_capture_backend_plan(std::string_view backend) {
    const auto name = host_compact_backend_name(backend);
    const bool known = name.empty() || one_of(name, {"auto", "dxgi", "desktopduplication", "wgc",
                                                     "windowsgraphicscapture", "gdi", "vdd",
                                                     "virtualdisplay", "x11"});
    return {known ? HostBackendPlanKind::supported : HostBackendPlanKind::unsupported};
}

HostEncoderBackendPlan make_host_encoder_backend_plan(std::string_view backend,
                                                      std::string_view codec, std::string& reason,
                                                      std::uint32_t, std::uint32_t, std::uint32_t) {
    HostEncoderBackendPlan plan;
    const auto name = host_compact_backend_name(backend);
    if (name.empty() || name == "auto") {
        plan.candidates = {"nvenc", "amf", "mediafoundation", "software"};
    } else if (one_of(name, {"nvenc", "amf", "mediafoundation", "software"})) {
        plan.candidates = {name};
    } else if (name == "mf") {
        plan.candidates = {"mediafoundation"};
    } else {
        reason = "unsupported encoder backend";
        return plan;
    }
    if (host_compact_backend_name(codec) == "av1") {
        // Only the vendor runtimes encode AV1.
        std::erase_if(plan.candidates,
                      [](const std::string& c) { return c != "nvenc" && c != "amf"; });
    }
    plan.kind = HostBackendPlanKind::supported;
    if (plan.candidates.empty()) reason = "no encoder for this codec";
    return plan;
}

}  // namespace tolm::host

namespace tolm {
namespace {

// Bits of the platform's host-settings policy: display and USB (0), NVENC
// (8), Windows capture, audio and driver tuning (16), VideoToolbox (24).
constexpr std::uint32_t kPlatformHostSettingsPolicy = 0x00010101;

bool platform_host_audio_device_token_supported(std::string_view compact) {
    return compact == "pulse" || compact == "pulseaudio" || compact == "alsa" ||
           compact == "wasapi";
}

bool always_accepted_audio_device(std::string_view compact) {
    for (std::string_view name : {"auto", "test", "default", "silence", "platform", "synthetic"})
        if (compact == name) return true;
    return false;
}

}  // namespace

std::string platform_hostname() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    std::string text(name);
    // The Windows computer name this stands in for has at most 15 characters.
    if (text.size() > 15) text.resize(15);
    return text;
}

std::string current_settings_platform() {
    return "windows";
}

bool settings_platform_mismatch(std::string_view platform) {
    return !platform.empty() && platform != current_settings_platform();
}

void apply_default_host_name(host::HostConfig& config) {
    if (!host::host_name_is_automatic(config.name)) return;
    auto name = platform_hostname();
    config.name = name.empty() ? "Pellaro Host" : std::move(name);
}

void clear_platform_display_selection(host::HostConfig& config) {
    config.output_name.clear();
    config.display_native_id = 0;
}

void clear_platform_capture_selection(host::HostConfig& config) {
    config.capture_source = "display";
    config.capture_window_id = 0;
    config.capture_region_x = config.capture_region_y = 0;
    config.capture_region_width = config.capture_region_height = 0;
}

bool default_platform_host_service_enabled() {
    return true;
}
bool default_platform_start_on_login_enabled() {
    return false;
}
bool default_platform_client_vsync_enabled() {
    return true;
}

void apply_platform_startup_settings_policy(bool settings_existed, bool& host_service_enabled,
                                            bool&) {
    if (!settings_existed) host_service_enabled = true;
}

void normalize_platform_host_settings(host::HostConfig& c) {
    if (c.software_encoding_fps == 0) c.software_encoding_fps = 1;
    if (c.software_encoding_fps > 60) c.software_encoding_fps = 60;

    if (host::make_host_capture_backend_plan(c.capture_backend).kind ==
        host::HostBackendPlanKind::unsupported)
        c.capture_backend = "auto";
    std::string reason;
    const auto encoder = host::make_host_encoder_backend_plan(c.encoder_backend, c.video_codec,
                                                              reason, c.width, c.height, c.fps);
    if (encoder.kind == host::HostBackendPlanKind::unsupported || encoder.candidates.empty())
        c.encoder_backend = "auto";

    const auto audio = host::host_compact_backend_name(c.audio_device);
    if (!audio.empty() && !always_accepted_audio_device(audio) &&
        !platform_host_audio_device_token_supported(audio))
        c.audio_device = "auto";

    constexpr auto policy = kPlatformHostSettingsPolicy;
    if (!(policy & (1u << 0))) {
        c.display_refresh_rate_hz = 0;
        c.restore_display_on_disconnect = false;
        c.enable_usb_ip_vusb_server = false;
    }
    if (!(policy & (1u << 8))) {
        c.nvenc_preset = "p1";
        c.nvenc_two_pass = c.nvenc_spatial_aq = c.nvenc_intra_refresh = false;
        c.nvenc_weighted_prediction = c.nvenc_filler_data = false;
        c.nvenc_vbv_percent = 100;
        c.nvenc_lookahead_depth = 0;
        c.nvenc_temporal_aq = c.nvenc_min_qp = false;
        c.nvenc_min_qp_h264 = 19;
        c.nvenc_min_qp_hevc = 23;
        c.nvenc_max_qp = 51;
        c.nvenc_h264_cavlc = false;
    }
    if (!(policy & (1u << 16))) {
        c.wgc_disable_secure_desktop = false;
        c.audio_capture_mode = "desktop";
        c.audio_mute_host_on_connect = false;
        c.qsv_preset = "veryfast";
        c.enable_nvidia_driver_prefs = c.enable_nvidia_open_gl_vulkan_dxgi_present = false;
        c.enable_nvidia_high_power_mode = false;
    }
    if (!(policy & (1u << 24))) {
        c.vt_preset = "realtime";
        c.vt_realtime = false;
        c.vt_allow_frame_reordering = false;
    }
}

void normalize_platform_client_settings(client::ClientInputSettings& s) {
    s.decoder_backend = client::canonical_client_decoder_backend(s.decoder_backend);
    s.renderer_backend = client::canonical_client_renderer_backend(s.renderer_backend);
    if (s.gpu_presentation_mode != "copy" && s.gpu_presentation_mode != "direct")
        s.gpu_presentation_mode = "auto";
}

}  // namespace tolm
