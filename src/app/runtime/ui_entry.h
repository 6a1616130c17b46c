#pragma once

namespace tolm {
class App;
}

namespace tolm::app::ui {

// Claims "--flutter-gui-bridge" and serves an external interface program with `app`.
bool handle_flutter_gui_bridge_cli(int argc, char** argv, App& app, int& exit_code);

// Runs the interface on the calling thread until it quits; returns its exit code.
int run_slint_gui(App& app, bool start_in_tray);

}  // namespace tolm::app::ui
