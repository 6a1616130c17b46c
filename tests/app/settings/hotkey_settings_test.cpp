#include "app/settings/hotkeys/hotkey_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "app/settings/temp_state_dir.h"

namespace tolm::platform {
namespace {

TEST(HotkeyBindings, DefaultsAreCtrlAltShiftWithTheirTexts) {
    const HotkeySettings defaults;
    const char* texts[] = {"Ctrl+Alt+Shift+X",      "Ctrl+Alt+Shift+Q",   "Ctrl+Alt+Shift+V",
                           "Ctrl+Alt+Shift+1",      "Ctrl+Alt+Shift+2",   "Ctrl+Alt+Shift+3",
                           "Ctrl+Alt+Shift+Delete", "Ctrl+Alt+Shift+Tab", "Ctrl+Alt+Shift+F",
                           "Ctrl+Alt+Shift+B",      "Ctrl+Alt+Shift+`"};
    for (std::size_t i = 0; i < kHotkeyActionCount; ++i)
        EXPECT_EQ(hotkey_text(defaults.bindings[i]), texts[i]) << i;
    std::string error;
    EXPECT_TRUE(validate_hotkey_settings(defaults, error));
}

TEST(HotkeyBindings, ParsesAndRefusesAsTheRulesSay) {
    struct Case {
        const char* text;
        bool ok;
        std::uint16_t key;
        std::uint8_t modifiers;
        const char* error;
    } cases[] = {
        {" ctrl + alt + shift + x ", true, 0x58, 7, ""},
        {"Cmd+K", true, 0x4B, kHotkeyMeta, ""},
        {"Control+Option+F24", true, 135, kHotkeyCtrl | kHotkeyAlt, ""},
        {"Ctrl+Alt+Shift+Delete", true, 0x2E, 7, ""},
        {"Ctrl+`", true, 0xC0, kHotkeyCtrl, ""},
        {"", true, 0, 0, ""},
        {"Win+L", false, 0, 0, "This shortcut is reserved by the operating system."},
        {"Ctrl+Alt+Delete", false, 0, 0, "This shortcut is reserved by the operating system."},
        {"Shift+A", false, 0, 0, "Include Ctrl, Alt or Meta in the shortcut."},
        {"A", false, 0, 0, "Include Ctrl, Alt or Meta in the shortcut."},
        {"Ctrl+Alt", false, 0, 0, "A shortcut needs a key."},
        {"Ctrl+A+B", false, 0, 0, "Use exactly one key with modifiers."},
        {"Ctrl+Ctrl+A", false, 0, 0, "Duplicate modifier."},
        {"Ctrl++", false, 0, 0, "Unsupported shortcut key."},
        {"Ctrl+F25", false, 0, 0, "Unsupported shortcut key."},
    };
    for (const auto& c : cases) {
        HotkeyBinding binding{0x99, 0x3};
        std::string error = "stale";
        EXPECT_EQ(parse_hotkey(c.text, binding, error), c.ok) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
        if (c.ok) {
            EXPECT_EQ(binding, (HotkeyBinding{c.key, c.modifiers})) << c.text;
        } else {
            EXPECT_EQ(binding, (HotkeyBinding{0x99, 0x3})) << "output untouched: " << c.text;
        }
    }
}

TEST(HotkeyBindings, SetValidationNamesTheEarlierActionOfADuplicate) {
    HotkeySettings settings;
    std::string error;
    settings[HotkeyAction::disconnect] = settings[HotkeyAction::mouse_mode];
    EXPECT_FALSE(validate_hotkey_settings(settings, error));
    EXPECT_EQ(error, "This shortcut is already assigned to mouse_mode.");

    settings = HotkeySettings{};
    settings[HotkeyAction::display_1] = {};
    settings[HotkeyAction::display_2] = {};
    EXPECT_TRUE(validate_hotkey_settings(settings, error)) << "unbound actions are no duplicates";

    settings[HotkeyAction::fullscreen] = {0x41, 0x10};
    EXPECT_FALSE(validate_hotkey_settings(settings, error));
    EXPECT_EQ(error, "Unsupported shortcut key.");
}

TEST(HotkeyBindings, ActionIdentifiersAreExact) {
    HotkeyAction action;
    EXPECT_TRUE(hotkey_action_from_id("host_disconnect_all", action));
    EXPECT_EQ(action, HotkeyAction::host_disconnect_all);
    EXPECT_FALSE(hotkey_action_from_id("Fullscreen", action));
    EXPECT_FALSE(hotkey_action_from_id("", action));
}

TEST(SavedHotkeys, LoadsTheSavedSetWholeOrNotAtAll) {
    HotkeySettings defaults;
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"hotkey.disconnect=\r\nhotkey.unknown=Ctrl+Q\n", true},
        {"hotkey.fullscreen\n", false},
        {"hotkey.fullscreen=Ctrl+Alt+Shift+X\n", false},  // duplicates mouse_mode
        {"hotkey.fullscreen=Shift+F\n", false},
        {"host.fps=30\nhotkey=Ctrl+A\n", true},
    };
    for (const auto& c : cases) {
        HotkeySettings out;
        out[HotkeyAction::alt_tab] = {};
        EXPECT_EQ(tolm::parse_saved_hotkey_settings(c.text, out), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_EQ(out[HotkeyAction::alt_tab], HotkeyBinding{}) << "untouched";
        }
    }
    HotkeySettings out;
    ASSERT_TRUE(tolm::parse_saved_hotkey_settings("hotkey.disconnect=\n", out));
    EXPECT_EQ(out[HotkeyAction::disconnect], HotkeyBinding{});
    EXPECT_EQ(out[HotkeyAction::mouse_mode], defaults[HotkeyAction::mouse_mode]);
}

TEST(SavedHotkeys, FileLoaderFallsBackToDefaults) {
    test::TempStateDir state;
    HotkeySettings out;
    out[HotkeyAction::alt_tab] = {};
    EXPECT_TRUE(tolm::try_load_saved_hotkey_settings(out)) << "no file gives the defaults";
    EXPECT_EQ(out, HotkeySettings{});

    state.write("settings.conf", "hotkey.alt_tab=Ctrl+Alt+T\n");
    EXPECT_EQ(tolm::load_saved_hotkey_settings()[HotkeyAction::alt_tab],
              (HotkeyBinding{0x54, kHotkeyCtrl | kHotkeyAlt}));
    state.write("settings.conf", "hotkey.alt_tab=Ctrl+Alt+T\nhotkey.fullscreen\n");
    EXPECT_EQ(tolm::load_saved_hotkey_settings(), HotkeySettings{});
}

}  // namespace
}  // namespace tolm::platform
