#include "app/ui/program_picker.h"

#include "ui/main.h"

namespace tolm::app::ui {

namespace {
bool launch_settings_editable(const MainWindow& w) {
    return w.get_ai_mcp_launch_settings_open() && !w.get_logging_out();
}
}  // namespace

void bind_mcp_process_picker(const MainWindow& window, OpenFileDialog dialog,
                             LaunchNameFromPath launch_name) {
    // The handler lives in the window; it reaches the window weakly.
    std::weak_ptr<tolm::ui::ComponentInstance> weak = window.instance_ptr();
    window.global<McpProcessPicker>().on_browse(
        [weak, dialog = std::move(dialog), launch_name = std::move(launch_name)](int target) {
            auto instance = weak.lock();
            if (!instance || !dialog) return;
            MainWindow w(instance);
            if (!launch_settings_editable(w) || w.get_ai_mcp_launch_lists_saving() ||
                (target != 0 && target != 1))
                return;
            const int sequence = w.get_ai_mcp_launch_editor_sequence();
            dialog({"Programs (*.exe)", "exe"}, [weak, target, sequence,
                                                 launch_name](std::optional<std::string> path) {
                if (!path) return;  // cancelled
                std::string name = launch_name ? launch_name(*path) : std::string();
                // Every write to the global happens on the interface thread, and
                // only while the editor that asked is still the one shown.
                tolm::ui::invoke_from_event_loop([weak, target, sequence, name = std::move(name)] {
                    auto instance = weak.lock();
                    if (!instance) return;
                    MainWindow w(instance);
                    if (!launch_settings_editable(w) ||
                        w.get_ai_mcp_launch_editor_sequence() != sequence)
                        return;
                    auto picker = w.global<McpProcessPicker>();
                    picker.set_name(tolm::ui::SharedString(name));
                    picker.set_target(target);
                    picker.set_serial(picker.get_serial() + 1);
                });
            });
        });
}

}  // namespace tolm::app::ui
