#include "app/settings/records/stream_settings.h"

#include "app/settings/records/client_config.h"
#include "app/settings/state_files/text_line.h"

namespace tolm::client {
namespace {

bool input_options_differ(const StreamSettings& a, const StreamSettings& b) {
    return a.swap_mouse_buttons != b.swap_mouse_buttons ||
           a.swap_command_control != b.swap_command_control ||
           a.reverse_scroll_direction != b.reverse_scroll_direction ||
           a.gamepad_mouse_emulation != b.gamepad_mouse_emulation ||
           a.gamepad_mouse_nav_buttons != b.gamepad_mouse_nav_buttons ||
           a.high_resolution_scroll != b.high_resolution_scroll ||
           a.gamepad_mouse_profile != b.gamepad_mouse_profile;
}

bool known_bitrate_state(std::string_view state) {
    return state == "unknown" || state == "pending" || state == "confirmed" ||
           state == "rejected" || state == "unconfirmed";
}

constexpr std::size_t kMaxTextBytes = 2048;
constexpr std::size_t kMaxBackendBytes = 64;
constexpr std::size_t kMaxInstanceKeyBytes = 384;

bool valid_instance_key(const std::string& key) {
    return key.size() <= kMaxInstanceKeyBytes && key.find_first_of("\r\n") == std::string::npos;
}

bool final_checks(const StreamSettings& s) {
    if (s.codec != "h264" && s.codec != "hevc" && s.codec != "av1") return false;
    if (s.decoder_backend.size() > kMaxBackendBytes) return false;
    if (s.renderer_backend.size() > kMaxBackendBytes) return false;
    if (s.gamepad_mouse_profile != "balanced" && s.gamepad_mouse_profile != "fine" &&
        s.gamepad_mouse_profile != "fast")
        return false;
    const std::uint32_t max_size = s.native_resolution ? 16384 : 8192;
    if (s.width < 320 || s.width > max_size) return false;
    if (s.height < 240 || s.height > max_size) return false;
    if (s.fps < 1 || s.fps > 240) return false;
    if (s.bitrate_kbps < 1000 || s.bitrate_kbps > 500000) return false;
    if (s.clipboard_file_pace_kbps > 1000000) return false;
    return s.changed_fields < 0x4000;
}

}  // namespace

bool stream_settings_carry_bitrate_data(const StreamSettings& s) {
    return s.codec_auto || s.bitrate_serial != 0 || s.bitrate_state != "unknown" ||
           !s.bitrate_instance_key.empty() || s.bitrate_window_id != 0;
}

std::uint16_t changed_stream_settings(const StreamSettings& a, const StreamSettings& b) {
    std::uint16_t mask = 0;
    if (a.codec != b.codec || a.codec_auto != b.codec_auto) mask |= kStreamChangeCodec;
    if (a.width != b.width || a.height != b.height || a.native_resolution != b.native_resolution)
        mask |= kStreamChangeResolution;
    if (a.fps != b.fps) mask |= kStreamChangeFps;
    if (a.bitrate_kbps != b.bitrate_kbps) mask |= kStreamChangeBitrate;
    if (a.audio_enabled != b.audio_enabled) mask |= kStreamChangeAudio;
    if (a.yuv444 != b.yuv444) mask |= kStreamChangeYuv444;
    if (a.absolute_mouse_mode != b.absolute_mouse_mode) mask |= kStreamChangeMouseMode;
    if (a.clipboard_file_pace_kbps != b.clipboard_file_pace_kbps)
        mask |= kStreamChangeClipboardPace;
    if (a.decoder_backend != b.decoder_backend) mask |= kStreamChangeDecoder;
    if (a.renderer_backend != b.renderer_backend) mask |= kStreamChangeRenderer;
    if (input_options_differ(a, b)) mask |= kStreamChangeInput;
    if (a.microphone_enabled != b.microphone_enabled) mask |= kStreamChangeMicrophone;
    if (a.ten_bit_sdr != b.ten_bit_sdr) mask |= kStreamChangeTenBit;
    if (!(a.hotkeys == b.hotkeys)) mask |= kStreamChangeHotkeys;
    return mask;
}

StreamSettings merge_stream_settings(StreamSettings base, const StreamSettings& u) {
    const auto mask = u.changed_fields;
    if (mask & kStreamChangeCodec) {
        base.codec = u.codec;
        base.codec_auto = u.codec_auto;
    }
    if (mask & kStreamChangeResolution) {
        base.width = u.width;
        base.height = u.height;
        base.native_resolution = u.native_resolution;
    }
    if (mask & kStreamChangeFps) base.fps = u.fps;
    if (mask & kStreamChangeBitrate) {
        base.bitrate_kbps = u.bitrate_kbps;
        base.bitrate_state = u.bitrate_state;
        base.bitrate_serial = u.bitrate_serial;
        base.bitrate_instance_key = u.bitrate_instance_key;
        base.bitrate_window_id = u.bitrate_window_id;
    }
    if (mask & kStreamChangeAudio) {
        base.audio_enabled = u.audio_enabled;
        base.audio_muted = false;
    }
    if (mask & kStreamChangeYuv444) base.yuv444 = u.yuv444;
    if (mask & kStreamChangeMouseMode) base.absolute_mouse_mode = u.absolute_mouse_mode;
    if (mask & kStreamChangeClipboardPace)
        base.clipboard_file_pace_kbps = u.clipboard_file_pace_kbps;
    if (mask & kStreamChangeDecoder) base.decoder_backend = u.decoder_backend;
    if (mask & kStreamChangeRenderer) base.renderer_backend = u.renderer_backend;
    if (mask & kStreamChangeInput) {
        base.swap_mouse_buttons = u.swap_mouse_buttons;
        base.swap_command_control = u.swap_command_control;
        base.reverse_scroll_direction = u.reverse_scroll_direction;
        base.gamepad_mouse_emulation = u.gamepad_mouse_emulation;
        base.gamepad_mouse_nav_buttons = u.gamepad_mouse_nav_buttons;
        base.high_resolution_scroll = u.high_resolution_scroll;
        base.gamepad_mouse_profile = u.gamepad_mouse_profile;
    }
    if (mask & kStreamChangeMicrophone) base.microphone_enabled = u.microphone_enabled;
    if (mask & kStreamChangeTenBit) base.ten_bit_sdr = u.ten_bit_sdr;
    if (mask & kStreamChangeHotkeys) base.hotkeys = u.hotkeys;
    base.changed_fields = static_cast<std::uint16_t>(base.changed_fields | mask);
    return base;
}

StreamSettings stream_settings_from_config(const ClientConfig& config) {
    StreamSettings s;
    const auto& input = config.input_settings;
    s.codec = normalize_video_codec_name(config.video_codec);
    s.decoder_backend = config.decoder_backend;
    s.renderer_backend = config.renderer_backend;
    s.width = config.width;
    s.height = config.height;
    s.fps = config.fps;
    s.bitrate_kbps = config.bitrate_kbps;
    s.clipboard_file_pace_kbps = config.clipboard_file_pace_kbps;
    s.audio_enabled = config.audio_enabled;
    s.yuv444 = config.yuv444;
    s.absolute_mouse_mode = config.absolute_mouse_mode;
    s.codec_auto = config.overview_session ? false : config.video_codec_auto;
    s.audio_muted = config.audio_muted;
    s.swap_mouse_buttons = input.swap_mouse_buttons;
    s.swap_command_control = input.swap_command_control;
    s.reverse_scroll_direction = input.reverse_scroll_direction;
    s.gamepad_mouse_emulation = input.gamepad_mouse_emulation;
    s.gamepad_mouse_nav_buttons = input.gamepad_mouse_nav_buttons;
    s.high_resolution_scroll = input.high_resolution_scroll;
    s.gamepad_mouse_profile = input.gamepad_mouse_profile;
    s.hotkeys = input.hotkeys;
    s.microphone_enabled = config.microphone_enabled;
    s.native_resolution = config.native_resolution;
    s.ten_bit_sdr = config.ten_bit_sdr;
    return s;
}

StreamSettings confirmed_video_preference_edit(StreamSettings edit, const StreamSettings& live) {
    if (!(edit.changed_fields & kStreamChangeBitrate)) return edit;
    const bool confirmed =
        edit.bitrate_serial != 0 && edit.bitrate_serial == live.bitrate_serial &&
        (edit.bitrate_instance_key.empty() ||
         edit.bitrate_instance_key == live.bitrate_instance_key) &&
        (edit.bitrate_window_id == 0 || edit.bitrate_window_id == live.bitrate_window_id) &&
        live.bitrate_state == "confirmed";
    if (confirmed) {
        edit.bitrate_kbps = live.bitrate_kbps;
    } else {
        edit.changed_fields =
            static_cast<std::uint16_t>(edit.changed_fields & ~kStreamChangeBitrate);
    }
    return edit;
}

std::string encode_stream_settings(const StreamSettings& s) {
    const platform::HotkeySettings defaults;
    int version;
    if (stream_settings_carry_bitrate_data(s)) {
        version = s.codec_auto ? 7 : 6;
    } else if (s.changed_fields & kStreamChangeHotkeys) {
        version = 5;
    } else if (s.changed_fields != 0) {
        version = (s.ten_bit_sdr || (s.changed_fields & kStreamChangeTenBit)) ? 4 : 3;
    } else if (!(s.hotkeys == defaults)) {
        version = 5;
    } else {
        version = s.ten_bit_sdr ? 4 : 3;
    }

    state_files::TextLineWriter w;
    w.word("stream-settings-v" + std::to_string(version));
    w.quoted(s.codec).quoted(s.decoder_backend).quoted(s.renderer_backend);
    w.number(s.width).number(s.height).number(s.fps);
    w.number(s.bitrate_kbps).number(s.clipboard_file_pace_kbps);
    w.flag(s.audio_enabled).flag(s.yuv444).flag(s.absolute_mouse_mode);
    w.number(s.metadata_serial).flag(s.audio_muted).number(s.changed_fields);
    w.flag(s.swap_mouse_buttons).flag(s.swap_command_control).flag(s.reverse_scroll_direction);
    w.flag(s.gamepad_mouse_emulation).flag(s.gamepad_mouse_nav_buttons);
    w.flag(s.high_resolution_scroll).quoted(s.gamepad_mouse_profile).flag(s.microphone_enabled);
    w.flag(s.native_resolution);
    if (version >= 4) w.flag(s.ten_bit_sdr);
    if (version >= 5) {
        for (const auto& binding : s.hotkeys.bindings)
            w.number(binding.key).number(binding.modifiers);
    }
    if (version >= 6) {
        w.word(s.bitrate_state).number(s.bitrate_serial).quoted(s.bitrate_instance_key);
        w.number(s.bitrate_window_id);
    }
    if (version >= 7) w.flag(s.codec_auto);
    return w.text();
}

bool decode_stream_settings(std::string_view text, StreamSettings& out) {
    if (text.size() > kMaxTextBytes) return false;
    StreamSettings s;
    state_files::TextLineReader r(text);
    std::string tag;
    bool ok = r.word(tag) && r.quoted(s.codec) && r.quoted(s.decoder_backend) &&
              r.quoted(s.renderer_backend) && r.number_as(s.width) && r.number_as(s.height) &&
              r.number_as(s.fps) && r.number_as(s.bitrate_kbps) &&
              r.number_as(s.clipboard_file_pace_kbps) && r.flag(s.audio_enabled) &&
              r.flag(s.yuv444) && r.flag(s.absolute_mouse_mode) && r.number(s.metadata_serial) &&
              r.flag(s.audio_muted) && r.number_as(s.changed_fields);
    if (!ok) return false;
    constexpr std::string_view kTagPrefix = "stream-settings-v";
    if (tag.size() != 18 || tag.compare(0, kTagPrefix.size(), kTagPrefix) != 0) return false;
    const int version = tag.back() - '0';
    if (version < 1 || version > 7) return false;

    if (version == 1) {
        if (s.changed_fields > 1023) return false;
    } else {
        ok = r.flag(s.swap_mouse_buttons) && r.flag(s.swap_command_control) &&
             r.flag(s.reverse_scroll_direction) && r.flag(s.gamepad_mouse_emulation) &&
             r.flag(s.gamepad_mouse_nav_buttons) && r.flag(s.high_resolution_scroll) &&
             r.quoted(s.gamepad_mouse_profile) && r.flag(s.microphone_enabled);
        if (!ok) return false;
        if (version >= 3 && !r.flag(s.native_resolution)) return false;
        if (version >= 4 && !r.flag(s.ten_bit_sdr)) return false;
        if ((version == 2 || version == 3) && s.changed_fields > 4095) return false;
        if (version == 4 && (s.changed_fields & kStreamChangeHotkeys)) return false;
    }
    if (version >= 5) {
        for (auto& binding : s.hotkeys.bindings) {
            if (!r.number_as(binding.key) || !r.number_as(binding.modifiers)) return false;
            if (binding.key > 255 || binding.modifiers > 15) return false;
        }
        std::string error;
        if (!platform::validate_hotkey_settings(s.hotkeys, error)) return false;
    }
    if (version >= 6) {
        if (!r.word(s.bitrate_state) || !r.number(s.bitrate_serial) ||
            !r.quoted(s.bitrate_instance_key) || !r.number(s.bitrate_window_id))
            return false;
        if (!known_bitrate_state(s.bitrate_state)) return false;
        if (s.bitrate_state != "unknown" && s.bitrate_serial == 0) return false;
        if (!valid_instance_key(s.bitrate_instance_key)) return false;
    }
    if (version == 7 && !r.flag(s.codec_auto)) return false;
    if (!r.at_end() || !final_checks(s)) return false;
    out = std::move(s);
    return true;
}

}  // namespace tolm::client
