#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/settings/records/client_input_settings.h"
#include "app/settings/records/host_config.h"

namespace tolm {

// Canonical codec names: "h264", "hevc", "av1"; other names come back
// lower-cased without separators or white space.
std::string normalize_video_codec_name(std::string name);

}  // namespace tolm

namespace tolm::client {

class VideoSurfaceSink;
class OverviewSessionLifetime;
class NativeVideoDevice;

// Everything a client session needs to know before it starts.
struct ClientConfig {
    ClientConfig();

    std::function<void(int)> phase_callback;
    std::string backend_url;
    std::string auth_token;
    std::uint64_t aux_id = 0;
    std::string aux_text;
    bool aux_flag = false;
    std::function<void()> overlay_callback;
    std::string controller_id;
    std::string host_id;
    std::string stun_server = host::kDefaultStunServer;
    std::uint16_t width = 1920;
    std::uint16_t height = 1080;
    std::uint16_t fps = 60;
    std::uint16_t full_view_fps = 0;
    bool cpu_stream_profile = false;
    bool reduced_quality = false;
    bool aux_flag_b = false;
    bool low_resource = false;
    bool native_resolution = false;
    std::int32_t display_index = -1;
    bool aux_flag_d = false;
    std::uint32_t bitrate_kbps = 10000;
    std::uint32_t clipboard_file_pace_kbps = 0;
    std::string video_codec = "hevc";
    bool video_codec_auto = true;
    std::string decoder_backend;
    std::string renderer_backend;
    std::string gpu_presentation_mode = "auto";
    std::string transport_profile = "bud";
    std::string audio_latency_profile = "auto";
    std::string remote_printer_name;
    std::string bind_address;
    std::string aux_text_b;
    std::uint16_t aux_word = 0;
    std::uint16_t stun_port = 3478;
    std::uint16_t local_port = 48000;
    std::uint64_t stream_window_id = 0;
    std::shared_ptr<VideoSurfaceSink> video_surface_sink;
    std::shared_ptr<OverviewSessionLifetime> overview_session;
    std::uint64_t overview_key_a = 0;
    std::uint64_t overview_key_b = 0;
    bool aux_flag_e = false;
    std::shared_ptr<NativeVideoDevice> native_video_device;
    std::shared_ptr<void> aux_handle;
    bool remote_is_macos = false;
    bool aux_flag_f = false;
    std::uint32_t audio_initial_playout_delay_us = 0;
    std::uint32_t audio_max_queued_ms = 0;
    std::uint32_t audio_output_device_id = 0;
    bool video_enabled = true;
    bool audio_enabled = true;
    bool audio_muted = false;
    bool microphone_enabled = false;
    bool session_flag_a = true;
    bool agent_input_allowed = false;
    bool session_flag_b = false;
    bool performance_overlay = true;
    bool session_flag_c = true;
    bool interface_session = false;
    bool session_flag_d = true;
    bool session_flag_e = true;
    bool inherit_display_transport = true;
    bool session_flag_f = false;
    bool session_flag_g = true;
    bool session_flag_h = false;
    bool absolute_mouse_mode = true;
    bool enable_vsync = false;
    ClientInputSettings input_settings;
    bool yuv444 = false;
    bool enable_av1_decode = false;
    bool reduced_colour = false;
    bool allow_hdr = true;
    bool ten_bit_sdr = false;
    bool bud_diagnostic_adapter = false;
    bool bud_product_audio = false;
    bool bud_product_input = false;
    bool bud_product_control = false;
    bool bud_product_media_enabled = true;
    std::uint32_t bud_media_queue_limit = 512;
    std::uint16_t bud_diagnostic_local_port = 0;
    std::string bud_diagnostic_remote_address;
    std::uint16_t bud_diagnostic_remote_port = 0;
    std::string media_path = "bridge";
};

// Playout delays of the audio latency profile, overridden by the record's
// non-zero initial delay or queue limit.
std::uint32_t client_audio_min_playout_delay_us(const ClientConfig& config);
std::uint32_t client_audio_max_playout_delay_us(const ClientConfig& config);
std::uint32_t client_audio_initial_playout_delay_us(const ClientConfig& config);
std::uint32_t client_audio_output_max_queued_ms(const ClientConfig& config);

// How many transport-media datagrams of each kind may wait.
std::uint32_t client_media_queue_audio_share(const ClientConfig& config);
std::uint32_t client_media_queue_video_share(const ClientConfig& config);

void apply_low_resource_stream_profile(ClientConfig& config);
bool native_windows_cpu_decoder_selected(const ClientConfig& config);
// The software-decoding profile: at most 1920 x 1080, even sizes, H.264.
void apply_native_windows_cpu_stream_profile(ClientConfig& config);
void prepare_native_windows_startup_profile(ClientConfig& config);

// The client record the interface builds for one session. `skip_account`
// leaves the account, controller and host identifiers empty.
struct ClientAccountContext {
    std::string backend_url;
    std::string auth_token;
    std::string controller_id;
};
ClientConfig client_config_for_ui(const host::HostConfig& host, const ClientInputSettings& input,
                                  const ClientAccountContext& account, bool interface_session,
                                  bool skip_account);

}  // namespace tolm::client
