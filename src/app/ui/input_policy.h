// The character tests and text utilities behind the interface's InputRules.
// They work on the bytes of UTF-8 text and never decode it.
#pragma once

#include <string>
#include <string_view>

class InputRules;

namespace tolm::app::ui::input_policy {

// Every byte in 0x20..0x7E (true for the empty text).
bool accepts_ascii(std::string_view text);
// Every byte an ASCII digit (true for the empty text).
bool accepts_digits(std::string_view text);
// The text without leading and trailing tab, LF, VT, FF, CR, space, U+00A0,
// U+200B and U+FEFF (the last three only as complete UTF-8 sequences).
std::string trim_outer_whitespace(std::string_view text);
// The digits of a shown identifier, spaces and hyphen-minus dropped; the empty
// text as soon as any other byte occurs.
std::string identifier_for_copy(std::string_view text);

// Installs the four handlers on a window's InputRules, then sets `ready`.
void bind(const ::InputRules& rules);

}  // namespace tolm::app::ui::input_policy
