#include "app/settings/hotkeys/hotkey_settings.h"

#include <algorithm>

#include "app/settings/settings_file.h"

namespace tolm::platform {
namespace {

constexpr std::array<std::string_view, kHotkeyActionCount> kActionIds = {
    "mouse_mode", "disconnect",        "clipboard_files",     "display_1",
    "display_2",  "display_3",         "secure_attention",    "alt_tab",
    "fullscreen", "host_toggle_input", "host_disconnect_all",
};

constexpr std::uint8_t kCtrlAltShift = kHotkeyCtrl | kHotkeyAlt | kHotkeyShift;

constexpr std::array<std::uint16_t, kHotkeyActionCount> kDefaultKeys = {
    0x58, 0x51, 0x56, 0x31, 0x32, 0x33, 0x2E, 0x09, 0x46, 0x42, 0xC0,
};

constexpr auto& lower = settings_file::ascii_lower;

std::string_view trim(std::string_view text) {
    const char* blanks = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

}  // namespace

HotkeySettings::HotkeySettings() {
    for (std::size_t i = 0; i < kHotkeyActionCount; ++i)
        bindings[i] = HotkeyBinding{kDefaultKeys[i], kCtrlAltShift};
}

std::string_view hotkey_action_id(HotkeyAction action) {
    const auto index = static_cast<std::size_t>(action);
    return index < kHotkeyActionCount ? kActionIds[index] : std::string_view{};
}

bool hotkey_action_from_id(std::string_view id, HotkeyAction& action) {
    for (std::size_t i = 0; i < kHotkeyActionCount; ++i) {
        if (kActionIds[i] == id) {
            action = static_cast<HotkeyAction>(i);
            return true;
        }
    }
    return false;
}

std::string hotkey_key_text(std::uint16_t key) {
    switch (key) {
        case 8:
            return "Backspace";
        case 9:
            return "Tab";
        case 13:
            return "Enter";
        case 27:
            return "Escape";
        case 32:
            return "Space";
        case 33:
            return "PageUp";
        case 34:
            return "PageDown";
        case 35:
            return "End";
        case 36:
            return "Home";
        case 37:
            return "Left";
        case 38:
            return "Up";
        case 39:
            return "Right";
        case 40:
            return "Down";
        case 45:
            return "Insert";
        case 46:
            return "Delete";
        case 192:
            return "`";
        default:
            break;
    }
    if ((key >= '0' && key <= '9') || (key >= 'A' && key <= 'Z'))
        return std::string(1, static_cast<char>(key));
    if (key >= 112 && key <= 135) return "F" + std::to_string(key - 111);
    return {};
}

std::string hotkey_text(const HotkeyBinding& binding) {
    if (binding.key == 0) return {};
    std::string text;
    if (binding.modifiers & kHotkeyCtrl) text += "Ctrl+";
    if (binding.modifiers & kHotkeyAlt) text += "Alt+";
    if (binding.modifiers & kHotkeyShift) text += "Shift+";
    if (binding.modifiers & kHotkeyMeta) text += "Meta+";
    return text + hotkey_key_text(binding.key);
}

bool valid_hotkey_binding(const HotkeyBinding& binding, std::string& error) {
    if (binding.key == 0) {
        if (binding.modifiers == 0) return true;
        error = "A shortcut needs a key.";
        return false;
    }
    if (hotkey_key_text(binding.key).empty() || binding.modifiers > 15) {
        error = "Unsupported shortcut key.";
        return false;
    }
    if ((binding.modifiers & (kHotkeyCtrl | kHotkeyAlt | kHotkeyMeta)) == 0) {
        error = "Include Ctrl, Alt or Meta in the shortcut.";
        return false;
    }
    const bool ctrl_alt_delete =
        binding.modifiers == (kHotkeyCtrl | kHotkeyAlt) && binding.key == 0x2E;
    const bool meta_l = (binding.modifiers & kHotkeyMeta) && binding.key == 0x4C;
    if (ctrl_alt_delete || meta_l) {
        error = "This shortcut is reserved by the operating system.";
        return false;
    }
    return true;
}

bool parse_hotkey(std::string_view text, HotkeyBinding& binding, std::string& error) {
    error.clear();
    if (text.empty()) {
        binding = HotkeyBinding{};
        return true;
    }
    HotkeyBinding parsed;
    bool have_key = false;
    std::size_t start = 0;
    while (true) {
        const auto plus = text.find('+', start);
        const auto piece = lower(trim(text.substr(
            start, plus == std::string_view::npos ? std::string_view::npos : plus - start)));
        std::uint8_t modifier = 0;
        if (piece == "ctrl" || piece == "control")
            modifier = kHotkeyCtrl;
        else if (piece == "alt" || piece == "option")
            modifier = kHotkeyAlt;
        else if (piece == "shift")
            modifier = kHotkeyShift;
        else if (piece == "meta" || piece == "cmd" || piece == "command" || piece == "win")
            modifier = kHotkeyMeta;
        if (modifier != 0) {
            if (parsed.modifiers & modifier) {
                error = "Duplicate modifier.";
                return false;
            }
            parsed.modifiers |= modifier;
        } else {
            if (have_key) {
                error = "Use exactly one key with modifiers.";
                return false;
            }
            for (std::uint16_t code = 1; code <= 255 && !have_key; ++code) {
                const auto name = hotkey_key_text(code);
                if (!name.empty() && lower(name) == piece) {
                    parsed.key = code;
                    have_key = true;
                }
            }
            if (!have_key) {
                error = "Unsupported shortcut key.";
                return false;
            }
        }
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    if (have_key && valid_hotkey_binding(parsed, error)) {
        binding = parsed;
        return true;
    }
    if (error.empty()) error = "A shortcut needs a key.";
    return false;
}

bool validate_hotkey_settings(const HotkeySettings& settings, std::string& error) {
    error.clear();
    for (std::size_t i = 0; i < kHotkeyActionCount; ++i) {
        const auto& binding = settings.bindings[i];
        if (!valid_hotkey_binding(binding, error)) return false;
        if (binding.key == 0) continue;
        for (std::size_t earlier = 0; earlier < i; ++earlier) {
            if (settings.bindings[earlier] == binding) {
                error = "This shortcut is already assigned to " + std::string(kActionIds[earlier]) +
                        ".";
                return false;
            }
        }
    }
    return true;
}

}  // namespace tolm::platform

namespace tolm {

bool parse_saved_hotkey_settings(std::string_view text, platform::HotkeySettings& settings) {
    platform::HotkeySettings working;
    constexpr std::string_view kPrefix = "hotkey.";
    bool ok = true;
    settings_file::for_each_line(text, [&](std::string_view line) {
        if (line.size() > settings_file::kMaxLineBytes) return ok = false;
        if (line.size() <= 6 || line.substr(0, kPrefix.size()) != kPrefix) return true;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) return ok = false;
        platform::HotkeyAction action;
        const auto id = line.substr(kPrefix.size(), eq - kPrefix.size());
        if (!platform::hotkey_action_from_id(id, action)) return true;
        std::string error;
        return ok = platform::parse_hotkey(line.substr(eq + 1), working[action], error);
    });
    if (!ok) return false;
    std::string error;
    if (!platform::validate_hotkey_settings(working, error)) return false;
    settings = working;
    return true;
}

bool try_load_saved_hotkey_settings(platform::HotkeySettings& settings) {
    std::error_code ec;
    const auto path = settings_file::settings_path();
    const auto status = std::filesystem::status(path, ec);
    if (ec && status.type() != std::filesystem::file_type::not_found) return false;
    if (status.type() == std::filesystem::file_type::not_found) {
        settings = platform::HotkeySettings{};
        return true;
    }
    std::string text;
    if (!settings_file::read_whole_file(path, text)) return false;
    return parse_saved_hotkey_settings(text, settings);
}

platform::HotkeySettings load_saved_hotkey_settings() {
    platform::HotkeySettings settings;
    try_load_saved_hotkey_settings(settings);
    return settings;
}

}  // namespace tolm
