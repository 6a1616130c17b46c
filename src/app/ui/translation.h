// Choosing the interface language for the whole process.
#pragma once

#include <string>
#include <string_view>

namespace tolm::app::ui {

struct UiLanguage {
    std::string code;  // "en", "ja" or "ko"
    bool found;        // false when English was taken as the fallback
};

// The language the interface shows for a language code: the code itself when
// the catalogues have it, else the code cut before its last "-", and so on;
// English when nothing matches (an empty code included).
UiLanguage resolve_ui_language(std::string_view code);

// Selects the resolved language for every window of the process. True when the
// code or one of its shortened forms was selected, false for the fallback.
bool select_ui_translation(std::string_view code);

}  // namespace tolm::app::ui
