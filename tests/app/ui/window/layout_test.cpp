// Size hints, derived texts and theme roles of the small widgets.
#include "layout/layout.h"

#include <gtest/gtest.h>

#include "app/ui/translation.h"
#include "drive.h"

using tolm::ui::Color;

namespace {

TEST(WidgetLayout, SizeHintsFollowTheirContent) {
    auto w = lx::Layout::create();
    EXPECT_FLOAT_EQ(w->get_pill_plain(), 24.0f);  // paddings only
    EXPECT_FLOAT_EQ(w->get_pill_icon(), 44.0f);   // 12 + 14 + 6 + 12
    EXPECT_FLOAT_EQ(w->get_pill_height(), 28.0f);
    EXPECT_FLOAT_EQ(w->get_tab_empty(), 104.0f);
    EXPECT_FLOAT_EQ(w->get_title_min_height(), 24.0f);
    EXPECT_FLOAT_EQ(w->get_check_height(), 52.0f);
    w->global<lx::TolmPlatform>().set_is_mobile(true);
    EXPECT_FLOAT_EQ(w->get_check_height(), 64.0f);
}

TEST(WidgetLayout, AccessibleTextsOfTheHeaderAndHints) {
    tolm::app::ui::select_ui_translation("en");
    auto w = lx::Layout::create();
    EXPECT_EQ(w->get_header_label(), "Local · Sort by Name");
    EXPECT_EQ(w->get_header_value(), "");
    w->set_header_active(true);
    EXPECT_EQ(w->get_header_value(), "Ascending");
    w->set_header_descending(true);
    EXPECT_EQ(w->get_header_value(), "Descending");
    tolm::app::ui::select_ui_translation("ja");
    EXPECT_EQ(w->get_header_label(), "Local · Nameで並べ替え");
    EXPECT_EQ(w->get_header_value(), "降順");
    tolm::app::ui::select_ui_translation("en");
    EXPECT_EQ(w->get_hint_label(), "F1 Shortcuts");
    EXPECT_EQ(w->get_editor_label(), " Help");
}

TEST(WidgetLayout, InverseTextIsTheOppositeOfText) {
    auto w = lx::Layout::create();
    EXPECT_EQ(w->get_text(), Color::from_argb_encoded(0xFFedf5ff));
    EXPECT_EQ(w->get_inverse_text(),
              Color::from_argb_encoded(0xFF1a1b20));  // the light scheme's on_surface
    w->set_dark(false);
    tolm::ui::testing::settle();  // the change handler runs on the next turn
    EXPECT_EQ(w->get_inverse_text(), Color::from_argb_encoded(0xFFedf5ff));
}

}  // namespace
