// Real keyboard and pointer input (xdotool on the Xvfb display) into the
// policy text input and the desktop switch.
#include <gtest/gtest.h>

#include "app/ui/input_policy.h"
#include "drive.h"
#include "harness/harness.h"

using tolm::ui::testing::drive;
using tolm::ui::testing::run;
using tolm::ui::testing::window_id;

namespace {

struct Interaction : ::testing::Test {
    tolm::ui::ComponentHandle<hx::Harness> w = hx::Harness::create();
    std::string id;

    void SetUp() override {
        auto rules = w->global<hx::InputRules>();
        using tolm::ui::SharedString;
        namespace policy = tolm::app::ui::input_policy;
        rules.on_accepts_ascii([](const SharedString& t) { return policy::accepts_ascii(t); });
        rules.on_accepts_digits([](const SharedString& t) { return policy::accepts_digits(t); });
        rules.on_trim_outer(
            [](const SharedString& t) { return SharedString(policy::trim_outer_whitespace(t)); });
        rules.set_ready(true);
        w->show();
        id = window_id("pellaro-harness");
        ASSERT_FALSE(id.empty());
    }
    void TearDown() override { w->hide(); }

    // Focuses the window, then runs xdotool with the given arguments.
    void xdo(const std::string& args) {
        drive([&] { run("xdotool windowfocus --sync " + id + " " + args); });
    }
    void type_into_field(const std::string& text) {
        w->invoke_focus_field();
        xdo("type --delay 40 '" + text + "'");
    }
};

TEST_F(Interaction, DigitsFieldUndoesRefusedKeysAndKeepsTheCursor) {
    w->set_policy(hx::TextInputPolicy::digits);
    type_into_field("12");
    EXPECT_EQ(w->get_field_text(), "12");
    EXPECT_EQ(w->get_edits(), 2);
    xdo("key Left");
    type_into_field("a");
    EXPECT_EQ(w->get_field_text(), "12");
    EXPECT_EQ(w->get_cursor(), 1);
    EXPECT_TRUE(w->get_rejected());
    EXPECT_EQ(w->get_hint(), "Use digits 0–9 only.");
    EXPECT_FALSE(w->get_can_submit());
    xdo("key Return");
    EXPECT_EQ(w->get_submits(), 0);  // rejected: Return submits nothing
    type_into_field("5");
    EXPECT_EQ(w->get_field_text(), "152");
    EXPECT_FALSE(w->get_rejected());
    EXPECT_EQ(w->get_last_edited(), "152");
    xdo("key Return");
    EXPECT_EQ(w->get_submits(), 1);
    EXPECT_EQ(w->get_field_text(), "152");  // Return never inserts a line break
}

TEST_F(Interaction, AsciiFieldRefusesOtherCharacters) {
    w->set_policy(hx::TextInputPolicy::ascii);
    type_into_field("ab c");
    EXPECT_EQ(w->get_field_text(), "ab c");
    w->invoke_focus_field();
    xdo("key --delay 200 eacute");
    EXPECT_EQ(w->get_field_text(), "ab c");
    EXPECT_TRUE(w->get_rejected());
    EXPECT_EQ(w->get_hint(), "Use English letters, numbers and symbols only.");
}

TEST_F(Interaction, PolicyChangeJudgesTheTextWithoutTouchingIt) {
    w->set_policy(hx::TextInputPolicy::any);
    type_into_field("abc");
    EXPECT_FALSE(w->get_rejected());
    w->set_policy(hx::TextInputPolicy::digits);
    tolm::ui::testing::settle();
    EXPECT_EQ(w->get_field_text(), "abc");
    EXPECT_TRUE(w->get_rejected());
    // The next refused edit empties the field: the last accepted text is empty.
    type_into_field("x");
    EXPECT_EQ(w->get_field_text(), "");
}

TEST_F(Interaction, SwitchReportsClicksAndKeysWithoutChangingItself) {
    xdo("mousemove --window " + id + " 36 104 click 1");
    EXPECT_EQ(w->get_toggles(), 1);
    EXPECT_TRUE(w->get_last_toggle());
    EXPECT_FALSE(w->get_switch_checked());  // the owner decides

    w->set_switch_checked(true);
    w->invoke_focus_switch();
    xdo("key space");
    EXPECT_EQ(w->get_toggles(), 2);
    EXPECT_FALSE(w->get_last_toggle());
    xdo("key Return");
    EXPECT_EQ(w->get_toggles(), 3);

    w->set_switch_enabled(false);
    xdo("mousemove --window " + id + " 36 104 click 1");
    xdo("key space");
    EXPECT_EQ(w->get_toggles(), 3);
}

}  // namespace
