#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "host/capture/host_display_snapshot.h"

namespace tolm::host {

// Public STUN server used when nothing else is configured.
inline constexpr const char* kDefaultStunServer = "stun.cloudflare.com";

// How this computer shares itself. A plain value: loaders clamp, the record
// does not validate itself.
struct HostConfig {
    bool service_prelogon = false;
    bool system_host = false;
    std::string name = "Pellaro Host";
    std::string host_id;
    std::string remote_access_id;
    std::string backend_url;
    std::string auth_token;  // never written to settings.conf
    std::string stun_server = kDefaultStunServer;
    std::string capture_backend = "auto";
    bool driverless_desktop_fallback = false;
    bool driverless_desktop_bootstrap = false;
    std::uint32_t driverless_desktop_client_slot = 0;
    std::uint64_t driverless_desktop_session_id = 0;
    std::function<void()> callback;  // open slot, copied with the record
    bool callback_flag = false;
    std::string encoder_backend = "auto";
    std::string rate_control_policy = "auto";
    bool lan_only = false;
    bool low_resource = false;
    std::string transport_profile = "bud";
    std::string output_name;
    std::string expected_display_id;
    std::string expected_display_key2;
    std::string expected_display_key3;
    std::uint64_t display_native_id = 0;
    std::string capture_source = "display";
    std::uint64_t capture_window_id = 0;
    std::uint32_t capture_region_x = 0;
    std::uint32_t capture_region_y = 0;
    std::uint32_t capture_region_width = 0;
    std::uint32_t capture_region_height = 0;
    bool wgc_disable_secure_desktop = false;
    std::string bind_address;
    std::string video_codec = "h264";
    std::uint8_t client_video_capabilities = 0;
    std::uint8_t client_preferred_slices = 0;
    std::string audio_device;
    std::string remote_printer_name;
    std::string audio_capture_mode = "desktop";
    std::uint8_t audio_channels = 0;
    std::string preferred_audio_codec = "opus";
    std::uint8_t client_audio_codec_mask = 0;
    std::string nvenc_preset = "p1";
    std::string qsv_preset = "veryfast";
    std::string vt_preset = "realtime";

    // Network, stream geometry and rates.
    std::uint16_t listen_port = 48000;
    bool listen_port_strict = false;
    bool require_provisioned_host_id = false;
    std::uint16_t stun_port = 3478;
    std::uint16_t width = 1920;
    std::uint16_t height = 1080;
    std::uint16_t fps = 60;
    std::uint16_t software_encoding_fps = 30;
    std::uint16_t display_refresh_rate_hz = 0;
    bool native_resolution = false;
    bool change_display_mode = true;
    std::uint32_t bitrate_kbps = 10000;
    std::uint32_t max_bitrate_kbps = 0;
    std::uint32_t clipboard_file_pace_kbps = 0;
    std::uint32_t audio_bitrate_kbps = 96;
    std::uint32_t video_packet_parameter = 0;
    std::uint16_t nvenc_vbv_percent = 100;
    std::uint8_t computer_tier = 1;
    std::uint8_t fec_percent = 10;

    // Audio and input.
    bool enable_video = true;
    bool enable_audio = true;
    bool audio_high_quality = false;
    bool opus_dred = false;
    bool audio_mute_host_on_connect = true;
    bool enable_microphone = false;
    bool enable_echo_cancellation = true;
    bool enable_input = true;
    bool enable_keyboard_input = true;
    bool enable_mouse_input = true;
    bool enable_controller_input = true;
    bool exclusive_mouse_control = false;
    std::uint32_t exclusive_mouse_timeout_ms = 1000;
    std::string controller_layout = "auto";

    // Features.
    bool enable_usb_ip_vusb_server = false;
    bool enable_client_recording = true;
    bool enable_remote_terminal = false;
    bool ai_remote_access_terms_accepted = false;
    bool enable_mcp_server = false;
    bool wake_on_lan = false;
    bool prevent_sleep = false;
    bool keep_remote_terminal_sessions_on_disconnect = true;
    bool enable_remote_printer = false;
    bool enable_hdr = false;
    bool allow_hdr = true;
    bool enable_ten_bit_sdr = false;

    // Working state of the selected display.
    std::string video_format_notice;
    bool display_color_depth_known = false;
    bool display_ten_bit_supported = false;
    bool display_hdr_signal = false;
    std::string color_depth_display;
    bool color_depth_own_virtual_display = false;  // the display is one of our own driver
    std::string display_color_depth_reason;
    std::uint16_t hdr_max_luminance_nits = 0;
    std::uint16_t hdr_max_full_frame_luminance_nits = 0;
    std::uint32_t hdr_min_luminance_millinits = 0;
    std::uint32_t hdr_color_space = 0;

    // Encoder tuning and network discovery.
    bool enable_nvidia_driver_prefs = false;
    bool enable_nvidia_open_gl_vulkan_dxgi_present = true;
    bool enable_nvidia_high_power_mode = true;
    bool enable_yuv444 = false;
    bool low_latency_mode = true;
    bool enable_upnp = true;
    bool enable_mdns = true;
    bool restore_display_on_disconnect = true;
    bool auto_virtual_display = true;
    bool nvenc_two_pass = false;
    bool nvenc_spatial_aq = false;
    bool nvenc_intra_refresh = false;
    bool nvenc_weighted_prediction = false;
    bool nvenc_filler_data = false;
    bool nvenc_full_range = false;
    bool enable_av1_encode = false;
    std::uint8_t nvenc_lookahead_depth = 0;
    bool nvenc_temporal_aq = false;
    bool nvenc_min_qp = false;
    std::uint8_t nvenc_min_qp_h264 = 19;
    std::uint8_t nvenc_min_qp_hevc = 23;
    std::uint8_t nvenc_max_qp = 51;
    bool nvenc_h264_cavlc = false;
    bool vt_realtime = true;
    bool vt_allow_frame_reordering = false;

    // Transport media path, fixed when hosting starts.
    bool bud_diagnostic_adapter = false;
    bool bud_product_audio = false;
    bool bud_product_input = false;
    bool bud_product_control = false;
    std::uint16_t bud_diagnostic_local_port = 0;
    std::string bud_diagnostic_remote_address;
    std::uint16_t bud_diagnostic_remote_port = 0;
    std::string media_path = "bridge";
};

// Audio channel counts other than 0, 2, 6, 8 and 12 read as 0 (automatic).
std::uint8_t normalize_audio_channels(std::uint32_t channels);

// Clears what a pre-logon host may not run, and the terminal and MCP server
// while the AI remote-access terms are not accepted.
void apply_host_start_restrictions(HostConfig& config);

// Fixes the transport profile and media path for a host that is starting;
// `disable_product_media_path` mirrors TOLM_DISABLE_BUD_PRODUCT_MEDIA_PATH.
void apply_host_transport_start(HostConfig& config, bool disable_product_media_path);

// Reads TOLM_DISABLE_BUD_PRODUCT_MEDIA_PATH.
bool product_media_path_disabled_by_environment();

void host_config_bind_expected_display(HostConfig& config, const HostDisplaySnapshot& display);
bool host_config_has_expected_display_identity(const HostConfig& config);
bool host_display_matches_expected(const HostConfig& config, const HostDisplaySnapshot& display);

// With native_resolution set, takes the stream size and refresh rate from a
// physical display captured whole; fails for any other capture.
bool host_config_resolve_native_resolution(HostConfig& config, const HostDisplaySnapshot& display,
                                           std::string& error);

}  // namespace tolm::host
