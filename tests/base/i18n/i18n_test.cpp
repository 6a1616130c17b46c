#include "base/i18n/i18n.h"

#include <gtest/gtest.h>

#include <set>

#include "base/i18n/i18n_detail.h"

namespace tolm::i18n {
namespace {

// A text with a translation in every language, and one with a context.
constexpr const char* kPlain = "Connected";
constexpr const char* kStage = "connection stage";

TEST(I18n, LooksATextUpInEachLanguage) {
    struct Case {
        const char* language;
        std::string expected;
    } cases[] = {
        {"ko", "연결됨"},    {"ko-KR", "연결됨"},    {"KO_kr.UTF-8", "연결됨"},
        {"ja", "接続済み"},  {"ja-JP", "接続済み"},  {"ja_jp", "接続済み"},
        {"en", "Connected"}, {"en-US", "Connected"}, {"de", "Connected"},
        {"", "Connected"},   {"-", "Connected"},
    };
    for (const auto& c : cases) EXPECT_EQ(tr(c.language, kPlain), c.expected) << c.language;
    EXPECT_EQ(tr("ko", "A text nobody translated"), "A text nobody translated");
}

TEST(I18n, ContextEntriesAreSeparateFromPlainOnes) {
    // "Streaming" is translated only as a connection stage.
    EXPECT_EQ(trc("ko", kStage, "Streaming"), "스트리밍");
    EXPECT_EQ(trc("ja-JP", kStage, "Streaming"), "ストリーミング");
    EXPECT_EQ(tr("ko", "Streaming"), "Streaming");
    EXPECT_EQ(trc("ko", "no such context", "Streaming"), "Streaming");
    EXPECT_EQ(trc("en", kStage, "Streaming"), "Streaming");
    // A plain entry is not found under a context.
    EXPECT_EQ(trc("ko", kStage, kPlain), kPlain);
}

TEST(I18n, FormatReplacesEveryPlaceholderPairByPair) {
    EXPECT_EQ(tr_format("de", "{count} of {count} ({name})", {{"count", "3"}, {"name", "x"}}),
              "3 of 3 (x)");
    // An inserted value is not searched again for the same name, but a later
    // pair does search the whole text.
    EXPECT_EQ(tr_format("de", "{a}|{b}", {{"a", "{a}{b}"}, {"b", "B"}}), "{a}B|B");
    EXPECT_EQ(tr_format("de", "no placeholder", {{"count", "1"}}), "no placeholder");
    EXPECT_EQ(tr_format("ko",
                        "240 FPS is available only on a local network (LAN) connection; "
                        "streaming at {fps} FPS.",
                        {{"fps", "120"}}),
              "240 FPS는 로컬 네트워크(LAN) 연결에서만 사용할 수 있어 120 FPS로 스트리밍합니다.");
}

TEST(I18n, MessageWithADetailUsesTheEntryForItsFixedPart) {
    const std::string fixed = "Original preserved at: {detail}";
    ASSERT_NE(tr("ko", fixed), fixed) << "the catalogue needs this entry";
    const std::string translated = tr("ko", fixed);
    const std::string expected = translated.substr(0, translated.find("{detail}")) +
                                 "report: v2.txt" +
                                 translated.substr(translated.find("{detail}") + 8);
    EXPECT_EQ(tr_message("ko", "Original preserved at: report: v2.txt"), expected);
    EXPECT_EQ(tr_message("ko", "No colon in this message"), "No colon in this message");
    EXPECT_EQ(tr_message("ko", "Unknown prefix: x"), "Unknown prefix: x");
    EXPECT_EQ(tr_message("de", "Original preserved at: a"), "Original preserved at: a");
    EXPECT_EQ(tr_message("ko", kPlain), "연결됨") << "a whole-message entry wins";
}

TEST(I18n, NormalizesLanguageTags) {
    struct Case {
        const char* tag;
        const char* code;
    } cases[] = {
        {"ja_JP.UTF-8", "ja"}, {"EN", "en"}, {"ko@euro", "ko"}, {"ko-Kore-KR", "ko"},
        {"pt-BR", ""},         {"", ""},     {".UTF-8", ""},    {"english", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize(c.tag), c.code) << c.tag;
}

TEST(I18n, LanguagesInTableOrder) {
    const auto& list = languages();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].code, "ko");
    EXPECT_EQ(list[0].native_name, "한국어");
    EXPECT_EQ(list[1].code, "en");
    EXPECT_EQ(list[1].native_name, "English");
    EXPECT_EQ(list[2].code, "ja");
    EXPECT_EQ(list[2].native_name, "日本語");
    EXPECT_GT(translated_count("ko"), 0u);
    EXPECT_GE(translated_count("ko"), translated_count("ja"));
    EXPECT_EQ(translated_count("fr"), 0u);
    EXPECT_EQ(translated_count("ko-KR"), 0u);
}

TEST(I18nCatalogParser, KeepsOnlyUsableEntries) {
    const std::string text =
        "# comment\n"
        "msgid \"\"\n"
        "msgstr \"\"\n"
        "\"Language: ko\\n\"\n"
        "\n"
        "#, fuzzy\n"
        "msgid \"Fuzzy\"\n"
        "msgstr \"F\"\n"
        "\n"
        "msgid \"Empty\"\n"
        "msgstr \"\"\n"
        "\n"
        "msgid \"File\"\n"
        "msgid_plural \"Files\"\n"
        "msgstr[0] \"P\"\n"
        "\n"
        "  msgid \"Split \"\r\n"
        "\t\"text\"\n"
        "msgstr \"Joined \"\n"
        "\"text\"\n"
        "msgctxt \"ctx\"\n"  // a new entry without a blank line in between
        "msgid \"Split text\"\n"
        "msgstr \"in context\"\n"
        "#, c-format\n"
        "msgid \"Escapes\"\n"
        "msgstr \"q\\\"b\\\\n\\nr\\rt\\t \\q end\\\"\n"
        "msgid \"Dup\"\n"
        "msgstr \"first\"\n"
        "msgid \"Dup\"\n"
        "msgstr \"second\"\n"
        "msgid \"Unquoted\"\n"
        "msgstr no quotes\n"
        "msgid \"Last\"\n"
        "msgstr \"no final line end\"";
    const detail::Catalog catalog = detail::parse_catalog(text);
    const detail::Catalog expected = {
        {"Split text", "Joined text"},
        {std::string("ctx") + detail::kContextSeparator + "Split text", "in context"},
        {"Escapes", "q\"b\\n\nr\rt\t \\q end\\"},
        {"Dup", "second"},
        {"Last", "no final line end"},
    };
    EXPECT_EQ(catalog, expected);
}

// Every translation must carry exactly the placeholders of its English text,
// or a substituted value would go missing or a raw "{name}" would show.
TEST(I18nCatalogs, TranslationsKeepThePlaceholdersOfTheirKey) {
    const std::set<std::string> known = {"action",  "detail",   "count",    "counts", "fps",
                                         "url",     "size",     "shortcut", "name",   "folders",
                                         "sponsor", "renderer", "percent",  "mac",    "line",
                                         "lines",   "label",    "index",    "hz",     "files",
                                         "ext",     "computer", "column",   "code",   "account"};
    // The names in braces made of lower-case letters only.
    auto names = [](const std::string& text) {
        std::set<std::string> found;
        for (std::size_t open = text.find('{'); open != std::string::npos;
             open = text.find('{', open + 1)) {
            const std::size_t close = text.find('}', open);
            if (close == std::string::npos) break;
            const std::string name = text.substr(open + 1, close - open - 1);
            if (!name.empty() &&
                name.find_first_not_of("abcdefghijklmnopqrstuvwxyz") == std::string::npos) {
                found.insert(name);
            }
        }
        return found;
    };
    for (const auto& record : detail::kEmbeddedCatalogs) {
        const detail::Catalog catalog = detail::parse_catalog(record.text);
        EXPECT_FALSE(catalog.empty()) << record.code;
        for (const auto& [key, text] : catalog) {
            const std::string msgid = key.substr(key.find(detail::kContextSeparator) + 1);
            const auto in_key = names(msgid);
            EXPECT_EQ(in_key, names(text)) << record.code << ": " << msgid;
            for (const auto& name : in_key) EXPECT_TRUE(known.count(name)) << name;
        }
    }
}

}  // namespace
}  // namespace tolm::i18n
