#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolm::platform {

// Value is the index into HotkeySettings; kNone is what a matcher reports
// when no binding matches.
enum class HotkeyAction : std::uint8_t {
    mouse_mode = 0,
    disconnect,
    clipboard_files,
    display_1,
    display_2,
    display_3,
    secure_attention,
    alt_tab,
    fullscreen,
    host_toggle_input,
    host_disconnect_all,
    none,
};

inline constexpr std::size_t kHotkeyActionCount = 11;

enum HotkeyModifier : std::uint8_t {
    kHotkeyShift = 0x01,
    kHotkeyCtrl = 0x02,
    kHotkeyAlt = 0x04,
    kHotkeyMeta = 0x08,
};

struct HotkeyBinding {
    std::uint16_t key = 0;  // virtual-key code; 0 = unbound
    std::uint8_t modifiers = 0;

    bool operator==(const HotkeyBinding&) const = default;
};

struct HotkeySettings {
    HotkeySettings();

    HotkeyBinding& operator[](HotkeyAction action) {
        return bindings[static_cast<std::size_t>(action)];
    }
    const HotkeyBinding& operator[](HotkeyAction action) const {
        return bindings[static_cast<std::size_t>(action)];
    }
    bool operator==(const HotkeySettings&) const = default;

    std::array<HotkeyBinding, kHotkeyActionCount> bindings;
};

// The identifier used in settings keys ("hotkey.<id>"); empty for `none`.
std::string_view hotkey_action_id(HotkeyAction action);
bool hotkey_action_from_id(std::string_view id, HotkeyAction& action);
std::string hotkey_key_text(std::uint16_t key);
std::string hotkey_text(const HotkeyBinding& binding);
bool parse_hotkey(std::string_view text, HotkeyBinding& binding, std::string& error);
bool valid_hotkey_binding(const HotkeyBinding& binding, std::string& error);
bool validate_hotkey_settings(const HotkeySettings& settings, std::string& error);

}  // namespace tolm::platform

namespace tolm {

// Loads the "hotkey." lines of the given settings text; the whole set or nothing.
bool parse_saved_hotkey_settings(std::string_view text, platform::HotkeySettings& settings);
bool try_load_saved_hotkey_settings(platform::HotkeySettings& settings);
platform::HotkeySettings load_saved_hotkey_settings();

}  // namespace tolm
