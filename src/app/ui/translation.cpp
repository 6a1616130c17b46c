#include "app/ui/translation.h"

#include <array>

#include "app/ui/runtime/event_loop.h"

namespace tolm::app::ui {

namespace {
// The catalogues the program ships (the source texts are English).
constexpr std::array<std::string_view, 3> kLanguages = {"en", "ja", "ko"};

bool known(std::string_view code) {
    for (std::string_view l : kLanguages)
        if (l == code) return true;
    return false;
}
}  // namespace

UiLanguage resolve_ui_language(std::string_view code) {
    while (!code.empty()) {
        if (known(code)) return {std::string(code), true};
        std::size_t dash = code.rfind('-');
        if (dash == std::string_view::npos) break;
        code = code.substr(0, dash);
    }
    return {"en", false};
}

bool select_ui_translation(std::string_view code) {
    UiLanguage language = resolve_ui_language(code);
    tolm::ui::select_bundled_translation(language.code);
    return language.found;
}

}  // namespace tolm::app::ui
