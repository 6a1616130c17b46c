#pragma once

#include <istream>
#include <string>
#include <string_view>

namespace tolm {

// "ko", "en" or "ja" from the last ui.languageOverride line; else empty.
std::string read_local_ui_language_override(std::istream& in);
std::string read_local_ui_language_override_text(std::string_view text);
std::string load_local_ui_language_override();
// Stores "ko", "en", "ja" or the empty text (no choice).
bool set_local_ui_language_override(std::string_view code);

}  // namespace tolm
