#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/settings/hotkeys/hotkey_settings.h"

namespace tolm::client {

// Platform defaults of the client's decoder and renderer choices.
std::string default_client_decoder_backend();
std::string default_client_renderer_backend();

// Lower-cased; empty gives "hardware"; "auto"/"default"/"platform" give "auto".
std::string canonical_client_decoder_backend(std::string name);
// Lower-cased; empty gives the platform default; "auto"/"default"/"platform" give "auto".
std::string canonical_client_renderer_backend(std::string name);

// "low", "auto", "stable" or "balanced" (ASCII case ignored); anything else "auto".
std::string normalize_audio_latency_profile(std::string profile);

// What the user chose for viewing other computers.
struct ClientInputSettings {
    ClientInputSettings();

    platform::HotkeySettings hotkeys;
    bool absolute_mouse_mode = true;
    bool swap_mouse_buttons = false;
    bool gamepad_mouse_alt_buttons = false;
    bool swap_command_control = true;
    bool reverse_scroll_direction = false;
    bool gamepad_mouse_emulation = false;
    bool room_gamepad_mouse = false;
    bool gamepad_mouse_nav_buttons = false;
    bool high_resolution_scroll = true;
    bool performance_overlay = false;
    bool enable_vsync = false;
    std::string gamepad_mouse_profile = "balanced";
    std::string audio_latency_profile = "auto";
    std::uint32_t audio_output_device_id = 0;
    std::string decoder_backend;
    std::string renderer_backend;
    std::string gpu_presentation_mode = "auto";
    bool enable_av1_decode = false;
    bool stream_native_resolution = true;
    std::uint32_t stream_bitrate_kbps = 0;
    std::uint16_t stream_width = 0;
    std::uint16_t stream_height = 0;
    std::uint16_t stream_fps = 0;
    std::string stream_video_codec;
    std::optional<bool> stream_yuv444;
    bool has_clipboard_file_pace = false;
    std::uint32_t clipboard_file_pace_kbps = 0;
    bool stream_audio_enabled = true;
    bool privacy_mode_requested = false;
    std::uint8_t preferred_display_index = 0;
    std::uint16_t stats_metrics_mask = 0x7FFF;
    std::optional<bool> stream_ten_bit_sdr;
    std::optional<bool> experimental_upscaling;
    std::optional<bool> experimental_interpolation;
    std::optional<bool> experimental_vendor_super_resolution;
    std::uint64_t video_upscaling_revision = 0;
    std::uint64_t video_interpolation_revision = 0;
    std::uint64_t video_vendor_super_resolution_revision = 0;
};

// True when something the input capture applies differs (the hotkeys, the
// mouse, wheel and gamepad options, the profile with empty read as "balanced").
bool input_capture_settings_changed(const ClientInputSettings& applied,
                                    const ClientInputSettings& next);

}  // namespace tolm::client
