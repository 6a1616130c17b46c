#include "app/settings/records/client_config.h"

#include <algorithm>
#include <cctype>

namespace tolm {

std::string normalize_video_codec_name(std::string name) {
    std::string cleaned;
    cleaned.reserve(name.size());
    for (char c : name) {
        if (c == '-' || c == '.' || c == '_' || std::isspace(static_cast<unsigned char>(c)))
            continue;
        cleaned.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    if (cleaned == "h264" || cleaned == "avc") return "h264";
    if (cleaned == "h265" || cleaned == "hevc") return "hevc";
    if (cleaned == "av1") return "av1";
    return cleaned;
}

}  // namespace tolm

namespace tolm::client {
namespace {

struct PlayoutProfile {
    std::uint32_t min_us, max_us, initial_us, queued_ms;
};

PlayoutProfile playout_profile(const ClientConfig& config) {
    const auto profile = normalize_audio_latency_profile(config.audio_latency_profile);
    if (profile == "low") return {30000, 60000, 40000, 30};
    if (profile == "balanced") return {45000, 90000, 60000, 45};
    if (profile == "stable") return {70000, 140000, 90000, 60};
    return {40000, 120000, 60000, 45};
}

constexpr std::uint32_t kMaxMediaQueue = 512;

}  // namespace

ClientConfig::ClientConfig()
    : decoder_backend(default_client_decoder_backend()),
      renderer_backend(default_client_renderer_backend()) {}

std::uint32_t client_audio_min_playout_delay_us(const ClientConfig& config) {
    return playout_profile(config).min_us;
}

std::uint32_t client_audio_max_playout_delay_us(const ClientConfig& config) {
    return playout_profile(config).max_us;
}

std::uint32_t client_audio_initial_playout_delay_us(const ClientConfig& config) {
    return config.audio_initial_playout_delay_us != 0 ? config.audio_initial_playout_delay_us
                                                      : playout_profile(config).initial_us;
}

std::uint32_t client_audio_output_max_queued_ms(const ClientConfig& config) {
    return config.audio_max_queued_ms != 0 ? config.audio_max_queued_ms
                                           : playout_profile(config).queued_ms;
}

std::uint32_t client_media_queue_audio_share(const ClientConfig& config) {
    const auto limit = std::min(config.bud_media_queue_limit, kMaxMediaQueue);
    if (limit == 0) return 0;
    return std::max<std::uint32_t>(1, limit / 8);
}

std::uint32_t client_media_queue_video_share(const ClientConfig& config) {
    const auto limit = std::min(config.bud_media_queue_limit, kMaxMediaQueue);
    return limit - client_media_queue_audio_share(config);
}

void apply_low_resource_stream_profile(ClientConfig& config) {
    config.low_resource = true;
    config.fps = 20;
    config.video_codec = "h264";
    config.video_codec_auto = false;
    config.yuv444 = false;
    config.reduced_colour = false;
    config.ten_bit_sdr = false;
    config.decoder_backend = "auto";
    config.reduced_quality = false;
}

bool native_windows_cpu_decoder_selected(const ClientConfig& config) {
    return canonical_client_decoder_backend(config.decoder_backend) == "software";
}

void apply_native_windows_cpu_stream_profile(ClientConfig& config) {
    std::uint32_t width = config.width == 0 ? 1280 : config.width;
    std::uint32_t height = config.height == 0 ? 720 : config.height;
    if (width > 1920) {
        height = height * 1920 / width;
        width = 1920;
    }
    if (height > 1080) {
        width = width * 1080 / height;
        height = 1080;
    }
    const auto even = [](std::uint32_t v) { return std::max<std::uint32_t>(2, v & ~1u); };
    config.width = static_cast<std::uint16_t>(even(width));
    config.height = static_cast<std::uint16_t>(even(height));
    config.video_codec = "h264";
    config.decoder_backend = "software";
    config.yuv444 = false;
    config.ten_bit_sdr = false;
    config.reduced_colour = false;
    config.cpu_stream_profile = true;
    config.reduced_quality = false;
}

void prepare_native_windows_startup_profile(ClientConfig& config) {
    if (config.video_enabled && native_windows_cpu_decoder_selected(config))
        apply_native_windows_cpu_stream_profile(config);
}

ClientConfig client_config_for_ui(const host::HostConfig& host, const ClientInputSettings& input,
                                  const ClientAccountContext& account, bool interface_session,
                                  bool skip_account) {
    ClientConfig config;
    if (!skip_account) {
        config.backend_url = account.backend_url;
        config.auth_token = account.auth_token;
        config.controller_id = account.controller_id;
        config.host_id = host.host_id;
    }
    config.session_flag_h = true;
    config.interface_session = interface_session;
    config.width = 1920;
    config.height = 1080;
    config.local_port = 0;
    config.session_flag_d = false;

    config.bitrate_kbps =
        input.stream_bitrate_kbps != 0 ? input.stream_bitrate_kbps : host.bitrate_kbps;
    config.clipboard_file_pace_kbps =
        (input.clipboard_file_pace_kbps != 0 || input.has_clipboard_file_pace)
            ? input.clipboard_file_pace_kbps
            : host.clipboard_file_pace_kbps;

    config.video_codec = "h264";
    config.decoder_backend =
        input.decoder_backend.empty() ? default_client_decoder_backend() : input.decoder_backend;
    config.renderer_backend =
        input.renderer_backend.empty() ? default_client_renderer_backend() : input.renderer_backend;
    config.gpu_presentation_mode =
        (input.gpu_presentation_mode == "copy" || input.gpu_presentation_mode == "direct")
            ? input.gpu_presentation_mode
            : "auto";
    config.enable_av1_decode = input.enable_av1_decode;
    config.audio_latency_profile = normalize_audio_latency_profile(input.audio_latency_profile);

    config.remote_printer_name = host.remote_printer_name;
    config.audio_output_device_id = input.audio_output_device_id;
    config.audio_enabled = input.stream_audio_enabled;
    config.yuv444 = input.stream_yuv444.value_or(host.enable_yuv444);
    config.allow_hdr = host.allow_hdr;
    config.reduced_colour = false;
    config.ten_bit_sdr = input.stream_ten_bit_sdr.value_or(host.enable_ten_bit_sdr);
    config.microphone_enabled = host.enable_microphone;
    config.session_flag_a = true;
    config.performance_overlay = input.performance_overlay;
    config.enable_vsync = input.enable_vsync;
    config.absolute_mouse_mode = input.absolute_mouse_mode;
    config.transport_profile = host.transport_profile;
    config.input_settings = input;

    config.transport_profile = "bud";
    config.bud_diagnostic_adapter = true;
    config.bud_product_audio = true;
    config.bud_product_input = true;
    config.bud_product_control = true;
    config.media_path = "pump";
    return config;
}

}  // namespace tolm::client
