#include "app/ui/interface.h"

#include <cstdlib>
#include <string_view>

#include "app/ui/translation.h"
#include "app/ui/window_setup.h"
#include "ui/main.h"

namespace tolm::app::ui {

std::string system_language_code() {
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (!value || !*value) continue;
        std::string_view v = value;
        v = v.substr(0, v.find(':'));  // LANGUAGE lists several
        v = v.substr(0, v.find('.'));  // drop the character set
        v = v.substr(0, v.find('@'));
        if (v == "C" || v == "POSIX") return {};
        std::string code(v);
        for (char& c : code)
            if (c == '_') c = '-';
        return code;
    }
    return {};
}

int run_interface(App&, bool) {
    auto window = MainWindow::create();
    apply_platform_flags(*window);
    apply_m3_color_scheme(*window);
    const std::string code = system_language_code();
    select_ui_translation(code);
    window->set_ui_language(resolve_ui_language(code).code);
    window->invoke_apply_theme_mode();
    window->run();
    return 0;
}

}  // namespace tolm::app::ui
