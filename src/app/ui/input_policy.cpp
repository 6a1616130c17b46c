#include "app/ui/input_policy.h"

#include <algorithm>
#include <array>

#include "ui/main.h"

namespace tolm::app::ui::input_policy {

namespace {

// Length of the blank or invisible character at `text[i]` (reading forward),
// or 0 when there is none.
std::size_t blank_at(std::string_view text, std::size_t i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c >= 9 && c <= 13) || c == ' ') return 1;
    static constexpr std::array<std::string_view, 3> kWide = {"\xC2\xA0", "\xE2\x80\x8B",
                                                              "\xEF\xBB\xBF"};
    for (std::string_view w : kWide)
        if (text.substr(i, w.size()) == w) return w.size();
    return 0;
}

// Length of the blank or invisible character that ends at `end` (exclusive).
std::size_t blank_before(std::string_view text, std::size_t end) {
    unsigned char c = static_cast<unsigned char>(text[end - 1]);
    if ((c >= 9 && c <= 13) || c == ' ') return 1;
    for (std::size_t n : {2u, 3u})
        if (end >= n && blank_at(text, end - n) == n) return n;
    return 0;
}

}  // namespace

bool accepts_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

bool accepts_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string trim_outer_whitespace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t n = blank_at(text, begin);
        if (n == 0) break;
        begin += n;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t n = blank_before(text, end);
        if (n == 0 || end - n < begin) break;
        end -= n;
    }
    return std::string(text.substr(begin, end - begin));
}

std::string identifier_for_copy(std::string_view text) {
    std::string digits;
    for (char c : text) {
        if (c >= '0' && c <= '9')
            digits.push_back(c);
        else if (c != ' ' && c != '-')
            return {};
    }
    return digits;
}

void bind(const ::InputRules& rules) {
    using tolm::ui::SharedString;
    rules.on_accepts_ascii([](const SharedString& t) { return accepts_ascii(t); });
    rules.on_accepts_digits([](const SharedString& t) { return accepts_digits(t); });
    rules.on_trim_outer(
        [](const SharedString& t) { return SharedString(trim_outer_whitespace(t)); });
    rules.on_identifier_for_copy(
        [](const SharedString& t) { return SharedString(identifier_for_copy(t)); });
    rules.set_ready(true);
}

}  // namespace tolm::app::ui::input_policy
