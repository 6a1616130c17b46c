#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/settings/hotkeys/hotkey_settings.h"

namespace tolm::client {

struct ClientConfig;

enum StreamSettingsChange : std::uint16_t {
    kStreamChangeCodec = 0x0001,
    kStreamChangeResolution = 0x0002,
    kStreamChangeFps = 0x0004,
    kStreamChangeBitrate = 0x0008,
    kStreamChangeAudio = 0x0010,
    kStreamChangeYuv444 = 0x0020,
    kStreamChangeMouseMode = 0x0040,
    kStreamChangeClipboardPace = 0x0080,
    kStreamChangeDecoder = 0x0100,
    kStreamChangeRenderer = 0x0200,
    kStreamChangeInput = 0x0400,
    kStreamChangeMicrophone = 0x0800,
    kStreamChangeTenBit = 0x1000,
    kStreamChangeHotkeys = 0x2000,
};

// The choices that shape the stream of one remote window.
struct StreamSettings {
    std::string codec = "hevc";
    std::string decoder_backend = "hardware";
    std::string renderer_backend = "auto";
    std::uint16_t width = 1920;
    std::uint16_t height = 1080;
    std::uint16_t fps = 60;
    std::uint32_t bitrate_kbps = 10000;
    std::uint32_t clipboard_file_pace_kbps = 0;
    bool audio_enabled = true;
    bool yuv444 = false;
    bool absolute_mouse_mode = true;
    bool codec_auto = false;
    std::uint64_t metadata_serial = 0;
    bool audio_muted = false;
    std::uint16_t changed_fields = 0;
    bool swap_mouse_buttons = false;
    bool swap_command_control = false;
    bool reverse_scroll_direction = false;
    bool gamepad_mouse_emulation = false;
    bool gamepad_mouse_nav_buttons = false;
    bool high_resolution_scroll = true;
    std::string gamepad_mouse_profile = "balanced";
    bool microphone_enabled = false;
    bool native_resolution = false;
    bool ten_bit_sdr = false;
    platform::HotkeySettings hotkeys;
    std::string bitrate_state = "unknown";
    std::uint64_t bitrate_serial = 0;
    std::string bitrate_instance_key;
    std::uint64_t bitrate_window_id = 0;

    bool operator==(const StreamSettings&) const = default;
};

// codec_auto, a serial, a state, an instance key or a window id.
bool stream_settings_carry_bitrate_data(const StreamSettings& settings);

std::uint16_t changed_stream_settings(const StreamSettings& a, const StreamSettings& b);
StreamSettings merge_stream_settings(StreamSettings base, const StreamSettings& update);
StreamSettings stream_settings_from_config(const ClientConfig& config);
StreamSettings confirmed_video_preference_edit(StreamSettings edit, const StreamSettings& live);
std::string encode_stream_settings(const StreamSettings& settings);
bool decode_stream_settings(std::string_view text, StreamSettings& settings);

}  // namespace tolm::client
