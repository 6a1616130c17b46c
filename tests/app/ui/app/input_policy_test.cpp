// The byte tests and text utilities behind InputRules.
#include "app/ui/input_policy.h"

#include <gtest/gtest.h>

namespace tolm::app::ui::input_policy {
namespace {

TEST(InputPolicy, AsciiAcceptsPrintableBytesOnly) {
    struct Case {
        std::string text;
        bool ok;
    };
    for (const Case& c : std::initializer_list<Case>{{"", true},
                                                     {"Hello world!~", true},
                                                     {" ", true},
                                                     {"caf\xC3\xA9", false},
                                                     {"a\tb", false},
                                                     {"a\nb", false},
                                                     {std::string("a\x7F", 2), false},
                                                     {std::string("\0", 1), false}})
        EXPECT_EQ(accepts_ascii(c.text), c.ok) << c.text;
}

TEST(InputPolicy, DigitsAcceptsAsciiDigitsOnly) {
    struct Case {
        std::string text;
        bool ok;
    };
    for (const Case& c :
         std::initializer_list<Case>{{"", true},
                                     {"0123", true},
                                     {"12 3", false},
                                     {"-12", false},
                                     {"1.5", false},
                                     {"\xEF\xBC\x91\xEF\xBC\x92", false}})  // full-width 1 2
        EXPECT_EQ(accepts_digits(c.text), c.ok) << c.text;
}

TEST(InputPolicy, TrimOuterRemovesBlankAndInvisibleEnds) {
    struct Case {
        std::string in, out;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"\xC2\xA0 123456\n", "123456"},
             {"1 2", "1 2"},
             {"    ", ""},
             {"", ""},
             {"\t\r\v\f x \xE2\x80\x8B\xEF\xBB\xBF", "x"},
             {"\xE2\x80\x82x\xE3\x80\x80",
              "\xE2\x80\x82x\xE3\x80\x80"},  // en space, ideographic space stay
             {"\xC2 x", "\xC2 x"},           // a partial sequence stops trimming
             {"x \xC2", "x \xC2"},
             {" a\xC2\xA0"
              "b ",
              "a\xC2\xA0"
              "b"}})  // inner characters stay
        EXPECT_EQ(trim_outer_whitespace(c.in), c.out);
}

TEST(InputPolicy, IdentifierForCopyKeepsDigitsOrNothing) {
    EXPECT_EQ(identifier_for_copy("123 456 789"), "123456789");
    EXPECT_EQ(identifier_for_copy("123-456-789"), "123456789");
    EXPECT_EQ(identifier_for_copy("123 45a 789"), "");
    EXPECT_EQ(identifier_for_copy("123.456"), "");
    EXPECT_EQ(identifier_for_copy("123\xC2\xA0"
                                  "456"),
              "");
    EXPECT_EQ(identifier_for_copy(""), "");
}

}  // namespace
}  // namespace tolm::app::ui::input_policy
