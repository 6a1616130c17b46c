// Which catalogue a language code selects.
#include "app/ui/translation.h"

#include <gtest/gtest.h>

namespace tolm::app::ui {
namespace {

TEST(UiLanguage, CodesAreShortenedAtTheirLastDashThenFallBackToEnglish) {
    struct Case {
        const char* code;
        const char* shown;
        bool found;
    };
    for (const Case& c :
         {Case{"ja", "ja", true}, Case{"ja-JP", "ja", true}, Case{"ko-KR-x-test", "ko", true},
          Case{"en", "en", true}, Case{"ko_KR", "en", false}, Case{"fr", "en", false},
          Case{"zh-Hant-TW", "en", false}, Case{"", "en", false}, Case{"-", "en", false},
          Case{"JA", "en", false}}) {
        UiLanguage l = resolve_ui_language(c.code);
        EXPECT_EQ(l.code, c.shown) << c.code;
        EXPECT_EQ(l.found, c.found) << c.code;
    }
}

TEST(UiLanguage, SelectingWithoutAWindowRuntimeStillReportsTheChoice) {
    EXPECT_TRUE(select_ui_translation("ja-JP"));
    EXPECT_FALSE(select_ui_translation("fr"));
}

}  // namespace
}  // namespace tolm::app::ui
