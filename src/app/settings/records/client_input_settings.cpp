#include "app/settings/records/client_input_settings.h"

#include <algorithm>

#include "app/settings/settings_file.h"

namespace tolm::client {
namespace {

using settings_file::ascii_lower;

bool is_platform_alias(const std::string& name) {
    return name == "auto" || name == "default" || name == "platform";
}

const std::string& profile_or_balanced(const std::string& profile) {
    static const std::string kBalanced = "balanced";
    return profile.empty() ? kBalanced : profile;
}

}  // namespace

std::string default_client_decoder_backend() {
    return "hardware";
}
std::string default_client_renderer_backend() {
    return "d3d11";
}

std::string canonical_client_decoder_backend(std::string name) {
    name = ascii_lower(std::move(name));
    if (name.empty()) return "hardware";
    if (is_platform_alias(name)) return "auto";
    return name;
}

std::string canonical_client_renderer_backend(std::string name) {
    name = ascii_lower(std::move(name));
    if (name.empty()) return default_client_renderer_backend();
    if (is_platform_alias(name)) return "auto";
    return name;
}

std::string normalize_audio_latency_profile(std::string profile) {
    profile = ascii_lower(std::move(profile));
    if (profile == "low" || profile == "auto" || profile == "stable" || profile == "balanced")
        return profile;
    return "auto";
}

ClientInputSettings::ClientInputSettings()
    : decoder_backend(default_client_decoder_backend()),
      renderer_backend(default_client_renderer_backend()) {}

bool input_capture_settings_changed(const ClientInputSettings& a, const ClientInputSettings& b) {
    return a.swap_mouse_buttons != b.swap_mouse_buttons ||
           a.gamepad_mouse_alt_buttons != b.gamepad_mouse_alt_buttons ||
           a.reverse_scroll_direction != b.reverse_scroll_direction ||
           a.gamepad_mouse_emulation != b.gamepad_mouse_emulation ||
           a.room_gamepad_mouse != b.room_gamepad_mouse ||
           a.gamepad_mouse_nav_buttons != b.gamepad_mouse_nav_buttons ||
           a.high_resolution_scroll != b.high_resolution_scroll ||
           profile_or_balanced(a.gamepad_mouse_profile) !=
               profile_or_balanced(b.gamepad_mouse_profile) ||
           !(a.hotkeys == b.hotkeys);
}

}  // namespace tolm::client
