// The main module's globals in real windows: dark start, theme switching,
// product schemes, independent globals per window, platform flags, texts.
#include <gtest/gtest.h>

#include "app/ui/window_setup.h"
#include "drive.h"
#include "ui/main.h"

using tolm::ui::Color;
using tolm::ui::SharedString;

namespace {

constexpr Color rgb(std::uint32_t v) {
    return Color::from_argb_encoded(0xFF000000u | v);
}

TEST(MainWindowGlobals, StartsDarkAndSwitchesAppearance) {
    auto w = MainWindow::create();
    auto palette = w->global<MaterialPalette>();
    EXPECT_EQ(palette.get_primary(), rgb(0xadc6ff));  // the library's dark default
    tolm::app::ui::apply_m3_color_scheme(*w);
    EXPECT_EQ(palette.get_primary(), rgb(0xa6c8ff));  // product dark

    struct Case {
        int mode;
        bool os_dark;
        Color primary;
    };
    for (const Case& c : {Case{1, true, rgb(0x176bff)}, Case{2, false, rgb(0xa6c8ff)},
                          Case{0, false, rgb(0x176bff)}, Case{0, true, rgb(0xa6c8ff)},
                          Case{7, false, rgb(0x176bff)}}) {
        w->set_theme_mode_index(c.mode);
        w->set_os_prefers_dark(c.os_dark);
        w->invoke_apply_theme_mode();
        EXPECT_EQ(palette.get_primary(), c.primary)
            << "mode " << c.mode << " os dark " << c.os_dark;
    }
}

TEST(MainWindowGlobals, EachWindowHasItsOwnGlobals) {
    auto main = MainWindow::create();
    auto session = RemoteSessionWindow::create();
    tolm::app::ui::apply_platform_flags(*main);
    tolm::app::ui::apply_m3_color_scheme(*main);
    EXPECT_TRUE(main->global<TolmPlatform>().get_is_windows());
    EXPECT_TRUE(main->global<TolmPlatform>().get_remote_terminal_host_supported());
    EXPECT_FALSE(session->global<TolmPlatform>().get_is_windows());
    EXPECT_FALSE(session->global<TolmPlatform>().get_remote_terminal_host_supported());
    EXPECT_EQ(session->global<MaterialPalette>().get_primary(), rgb(0xadc6ff));
    EXPECT_FALSE(session->global<InputRules>().get_ready());
    EXPECT_TRUE(main->global<InputRules>().get_ready());
}

TEST(MainWindowGlobals, RemoteTerminalHostSupportFollowsTheFlags) {
    auto w = MainWindow::create();
    auto p = w->global<TolmPlatform>();
    struct Case {
        bool mobile, windows, macos, supported;
    };
    for (const Case& c : {Case{true, true, true, false}, Case{false, true, false, true},
                          Case{false, false, true, true}, Case{false, false, false, false}}) {
        p.set_is_mobile(c.mobile);
        p.set_is_windows(c.windows);
        p.set_is_macos(c.macos);
        EXPECT_EQ(p.get_remote_terminal_host_supported(), c.supported);
    }
    EXPECT_FALSE(p.get_signed_device_features());
}

TEST(MainWindowGlobals, InputRulesJudgeUnderEachPolicy) {
    auto w = MainWindow::create();
    auto rules = w->global<InputRules>();
    // Before the application binds the rules, restricted fields refuse every non-empty text.
    EXPECT_TRUE(rules.invoke_accepts("", TextInputPolicy::digits));
    EXPECT_TRUE(rules.invoke_accepts("é", TextInputPolicy::any));
    EXPECT_FALSE(rules.invoke_accepts("12", TextInputPolicy::digits));
    tolm::app::ui::apply_m3_color_scheme(*w);
    EXPECT_TRUE(rules.invoke_accepts("12", TextInputPolicy::digits));
    EXPECT_FALSE(rules.invoke_accepts("1 2", TextInputPolicy::digits));
    EXPECT_TRUE(rules.invoke_accepts("Hi there!~", TextInputPolicy::ascii));
    EXPECT_FALSE(rules.invoke_accepts("caf\xC3\xA9", TextInputPolicy::ascii));
    EXPECT_EQ(rules.invoke_message(TextInputPolicy::digits), "Use digits 0–9 only.");
    EXPECT_EQ(rules.invoke_message(TextInputPolicy::ascii),
              "Use English letters, numbers and symbols only.");
    EXPECT_EQ(rules.invoke_message(TextInputPolicy::any),
              "Use English letters, numbers and symbols only.");
}

TEST(MainWindowGlobals, NativeTextLabelsAndErrorsInTheSourceLanguage) {
    auto w = MainWindow::create();
    auto text = w->global<NativeText>();
    EXPECT_EQ(text.get_language(), "ko");
    w->set_ui_language("en");
    tolm::ui::testing::settle();  // change handlers run on the next turn
    EXPECT_EQ(text.get_language(), "en");

    struct Case {
        const char* key;
        const char* shown;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"Idle", "Idle"},
             {"idle", "idle"},
             {"Idle ", "Idle "},
             {"", ""},
             {"auto", "Automatic"},
             {"ERR-1002", "ERR-1002"},
             {"TOLM-1001", "TOLM-1001"},
             {"ERR-1001\nEnter your email and password.",
              "Enter your email and password.\nERR-1001"},
             {"TOLM-1001\nEnter your email and password.",
              "Enter your email and password.\nERR-1001"},
             {"TOLM-1008",
              "Verify this new network.\nOpen the email verification link on this computer using "
              "the same network, "
              "then sign in again. The link is valid for 15 minutes.\nERR-1008"}})
        EXPECT_EQ(text.invoke_label(c.key), c.shown) << c.key;

    EXPECT_EQ(
        text.invoke_error_message("ERR-1001\nThe email or password is incorrect.", "ERR-1002"),
        "The email or password is incorrect.\nERR-1002");
    EXPECT_EQ(text.invoke_error_message("other", "ERR-1002"),
              "You do not have permission to perform this action.\nCheck the host's access, tier "
              "and approval "
              "settings with its owner.\nERR-1002");
    EXPECT_EQ(text.invoke_error_message("ERR-1001\nCheck the browser for Cloudflare security "
                                        "status, then try again. If still blocked, "
                                        "contact support.",
                                        ""),
              "Check the browser for Cloudflare security status, then try again. If still blocked, "
              "contact "
              "support.\n");
    EXPECT_EQ(text.invoke_error_message("other", "ERR-3001"), "ERR-3001");
    EXPECT_EQ(text.invoke_error_message("other", ""), "");
    EXPECT_EQ(text.invoke_error_message("other", "err-1001"), "err-1001");

    // Without a handler, options answers an empty list; with it, each key's label.
    auto keys = std::make_shared<tolm::ui::VectorModel<SharedString>>(
        std::vector<SharedString>{"auto", "Default audio output"});
    EXPECT_EQ(text.invoke_options(keys, "en")->row_count(), 0u);
    tolm::app::ui::bind_native_text_options(text);
    auto shown = text.invoke_options(keys, "whatever");
    ASSERT_EQ(shown->row_count(), 2u);
    EXPECT_EQ(*shown->row_data(0), "Automatic");
    EXPECT_EQ(*shown->row_data(1), "Default audio output");
}

}  // namespace
