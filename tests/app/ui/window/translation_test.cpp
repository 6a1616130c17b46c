// The interface's texts in English, Japanese and Korean, chosen for the whole
// process and changed while windows are open.
#include "app/ui/translation.h"

#include <gtest/gtest.h>

#include "ui/main.h"

namespace {

struct Translations : ::testing::Test {
    void TearDown() override { tolm::app::ui::select_ui_translation("en"); }
};

TEST_F(Translations, LabelsFollowTheSelectedLanguageInEveryWindow) {
    auto main = MainWindow::create();
    auto session = RemoteSessionWindow::create();
    auto text = main->global<NativeText>();
    auto other = session->global<NativeText>();

    struct Case {
        const char* code;
        bool found;
        const char* idle;
        const char* waiting;
        const char* no_hosts;
        const char* automatic;
    };
    for (const Case& c :
         {Case{"ja-JP", true, "待機中", "待機中", "登録されたコンピューターはありません", "自動"},
          Case{"ko", true, "대기 중", "대기 중", "등록된 컴퓨터가 없습니다.", "자동"},
          Case{"en", true, "Idle", "Waiting", "No computers", "Automatic"},
          Case{"fr", false, "Idle", "Waiting", "No computers", "Automatic"},
          Case{"ko_KR", false, "Idle", "Waiting", "No computers", "Automatic"},
          Case{"", false, "Idle", "Waiting", "No computers", "Automatic"}}) {
        EXPECT_EQ(tolm::app::ui::select_ui_translation(c.code), c.found) << c.code;
        EXPECT_EQ(text.invoke_label("Idle"), c.idle) << c.code;
        EXPECT_EQ(text.invoke_label("Waiting"), c.waiting) << c.code;
        EXPECT_EQ(text.invoke_label("No hosts"), c.no_hosts) << c.code;
        EXPECT_EQ(text.invoke_label("auto"), c.automatic) << c.code;
        EXPECT_EQ(other.invoke_label("Idle"), c.idle) << "second window, " << c.code;
    }
}

TEST_F(Translations, ErrorsAndHintsAreTranslated) {
    auto main = MainWindow::create();
    auto text = main->global<NativeText>();
    tolm::app::ui::select_ui_translation("ko");
    EXPECT_EQ(text.invoke_error_message("ERR-1011", "ERR-1011"),
              "인증 시간이 만료됐습니다. 다시 로그인해 주세요.\nERR-1011");
    EXPECT_EQ(main->global<InputRules>().invoke_message(TextInputPolicy::digits),
              "숫자 0~9만 입력할 수 있습니다.");
    // The mirrored language code does not choose the translation.
    text.set_language("en");
    EXPECT_EQ(text.invoke_label("Idle"), "대기 중");
    tolm::app::ui::select_ui_translation("ja");
    EXPECT_EQ(text.invoke_label("TOLM-1008"),
              "新しいネットワークの確認が必要です。\nこのコンピューターで同じネットワークを使ってメ"
              "ールの確認リンクを開き、"
              "再度ログインしてください。リンクは15分間有効です。\nERR-1008");
    EXPECT_EQ(main->global<InputRules>().invoke_message(TextInputPolicy::ascii),
              "半角英数字と記号のみ入力できます。");
}

}  // namespace
