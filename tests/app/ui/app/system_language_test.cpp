// The system's language code, as the interface first selects it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "app/ui/interface.h"

namespace {

TEST(SystemLanguage, ReadsTheFirstLocaleVariableThatNamesOne) {
    struct Case {
        const char* language;
        const char* lc_all;
        const char* lang;
        const char* code;
    };
    for (const Case& c : {Case{"ja_JP:en", "", "", "ja-JP"}, Case{"", "ko_KR.UTF-8", "", "ko-KR"},
                          Case{"", "", "en_US.UTF-8@euro", "en-US"},
                          Case{"", "C", "ja_JP.UTF-8", ""}, Case{"", "", "", ""}}) {
        setenv("LANGUAGE", c.language, 1);
        setenv("LC_ALL", c.lc_all, 1);
        unsetenv("LC_MESSAGES");
        setenv("LANG", c.lang, 1);
        EXPECT_EQ(tolm::app::ui::system_language_code(), c.code)
            << c.language << "|" << c.lc_all << "|" << c.lang;
    }
}

}  // namespace
