#include "app/ui/interface.h"

#include <cstdlib>
#include <string_view>

#include "app/single_instance/tray_channel.h"
#include "app/ui/translation.h"
#include "app/ui/window_setup.h"
#include "base/log/event_log.h"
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

    // A second start of the program hands itself over to this interface
    // through the tray channel; bring the window forward on the UI thread.
    std::weak_ptr<tolm::ui::ComponentInstance> weak = window->instance_ptr();
    TrayInstanceListener listener([weak](bool) {
        tolm::ui::invoke_from_event_loop([weak] {
            if (auto instance = weak.lock()) instance->show();
        });
    });
    std::string error;
    if (!listener.start(error)) event_log("UI tray channel unavailable error=" + error);

    window->run();
    listener.stop();
    return 0;
}

}  // namespace tolm::app::ui
