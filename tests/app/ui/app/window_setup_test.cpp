// What the application installs on a window's globals, seen through a window
// whose values live in maps.
#include "app/ui/window_setup.h"

#include <gtest/gtest.h>

#include "app/ui/input_policy.h"
#include "app/ui/material_scheme.h"
#include "app/ui/runtime/fake_instance.h"
#include "ui/main.h"
#include "ui/popup.h"

using tolm::ui::Color;
using tolm::ui::Model;
using tolm::ui::SharedString;
using tolm::ui::Value;
using tolm::ui::VectorModel;
using tolm::ui::testing::FakeInstance;

namespace {

struct WindowSetup : ::testing::Test {
    std::shared_ptr<FakeInstance> instance = std::make_shared<FakeInstance>();
    MainWindow window{instance};
};

TEST_F(WindowSetup, InputRulesGetHandlersThenReady) {
    // Record the order in which members are written.
    tolm::app::ui::input_policy::bind(window.global<InputRules>());
    auto rules = window.global<InputRules>();
    EXPECT_TRUE(rules.get_ready());
    EXPECT_TRUE(rules.invoke_accepts_ascii("abc"));
    EXPECT_FALSE(rules.invoke_accepts_digits("12a"));
    EXPECT_EQ(rules.invoke_trim_outer(" 42\n"), "42");
    EXPECT_EQ(rules.invoke_identifier_for_copy("1-2 3"), "123");
}

TEST_F(WindowSetup, ProductSchemesReplaceBothSchemes) {
    tolm::app::ui::apply_pellaro_material_scheme(window.global<MaterialPalette>());
    MaterialSchemes s = window.global<MaterialPalette>().get_schemes();
    EXPECT_EQ(s.light.primary, Color::from_rgb_uint8(0x17, 0x6b, 0xff));
    EXPECT_EQ(s.dark.primary, Color::from_rgb_uint8(0xa6, 0xc8, 0xff));
    EXPECT_EQ(s.light.on_surface, Color::from_rgb_uint8(0x10, 0x2c, 0x52));
    EXPECT_EQ(s.dark.surface_container_highest, Color::from_rgb_uint8(0x24, 0x39, 0x53));
    EXPECT_EQ(s.dark.error_container, Color::from_rgb_uint8(0x93, 0x00, 0x0a));

    // The popup module's palette takes the same values.
    auto popup_instance = std::make_shared<FakeInstance>();
    tolm_popup_ui::TerminalWindow terminal(popup_instance);
    tolm::app::ui::apply_pellaro_material_scheme(terminal.global<tolm_popup_ui::MaterialPalette>());
    EXPECT_EQ(terminal.global<tolm_popup_ui::MaterialPalette>().get_schemes().light.tertiary,
              Color::from_rgb_uint8(0x24, 0x76, 0x53));
}

TEST_F(WindowSetup, PlatformFlagsAreTheDesktopBuilds) {
    instance->props["show_macos_permissions"] = Value(true);
    tolm::app::ui::apply_platform_flags(window);
    auto p = window.global<TolmPlatform>();
    EXPECT_TRUE(p.get_is_windows());
    EXPECT_TRUE(p.get_is_desktop());
    EXPECT_FALSE(p.get_is_macos());
    EXPECT_FALSE(p.get_is_mobile());
    EXPECT_EQ(p.get_windows_japanese_font(), "Yu Gothic UI");
    EXPECT_FALSE(window.get_show_macos_permissions());
}

TEST_F(WindowSetup, OptionsHandlerLabelsEachKeyInOrder) {
    instance->callbacks["NativeText.label"] = [](const std::vector<Value>& args) {
        return Value(
            SharedString("<" + tolm::ui::from_value<SharedString>(args.at(0)).str() + ">"));
    };
    tolm::app::ui::bind_native_text_options(window.global<NativeText>());
    auto native = window.global<NativeText>();
    auto keys =
        std::make_shared<VectorModel<SharedString>>(std::vector<SharedString>{"auto", "", "x"});
    auto shown = native.invoke_options(keys, "ko");
    ASSERT_EQ(shown->row_count(), 3u);
    EXPECT_EQ(*shown->row_data(0), "<auto>");
    EXPECT_EQ(*shown->row_data(1), "<>");
    EXPECT_EQ(*shown->row_data(2), "<x>");
    // An absent list gives an empty list.
    EXPECT_EQ(native.invoke_options(nullptr, "ko")->row_count(), 0u);
}

}  // namespace
