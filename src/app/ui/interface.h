// The windowed interface role, as it runs inside the interface host process.
#pragma once

#include <string>
#include <vector>

namespace tolm {
class App;
}

namespace tolm::app::ui {

// The language code of the user's system (LANGUAGE, LC_ALL, LC_MESSAGES or
// LANG, as "ja-JP"), or the empty code when none names one.
std::string system_language_code();

// Creates the main window, prepares its globals as the application does at
// start (platform flags, schemes, input rules, texts, language, theme), shows
// it and runs the event loop until the last window closes.
int run_interface(App& app, bool start_in_tray);

}  // namespace tolm::app::ui
