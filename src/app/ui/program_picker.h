// The application's side of McpProcessPicker: the agent settings ask for a
// program, the application shows an open-file dialog and hands back the
// program's launch name.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

class MainWindow;

namespace tolm::app::ui {

struct FileDialogFilter {
    std::string name;     // "Programs (*.exe)"
    std::string pattern;  // "exe"
};

// Shows a single-selection open-file dialog; `done` gets the chosen path, or
// nothing on cancel, on any thread.
using OpenFileDialog = std::function<void(const FileDialogFilter& filter,
                                          std::function<void(std::optional<std::string>)> done)>;
// The launch name of a program file.
using LaunchNameFromPath = std::function<std::string(std::string_view path)>;

// Installs the handler of McpProcessPicker.browse on the main window.
void bind_mcp_process_picker(const MainWindow& window, OpenFileDialog dialog,
                             LaunchNameFromPath launch_name);

}  // namespace tolm::app::ui
