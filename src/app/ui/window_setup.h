// What the application sets on the interface's windows after creating them
// and before showing them.
#pragma once

#include <string>

class MainWindow;
class NativeText;
namespace tolm_popup_ui {
class TerminalWindow;
class FileTransferWindow;
}  // namespace tolm_popup_ui

namespace tolm::app::ui {

// The desktop build's platform flags (the program presents itself as the
// Windows desktop build, on every platform it is built for).
void apply_platform_flags(const MainWindow& window);
void apply_popup_platform_flags(const tolm_popup_ui::TerminalWindow& window);
void apply_popup_platform_flags(const tolm_popup_ui::FileTransferWindow& window);

// Installs the handler of NativeText.options: each key's label, in order.
void bind_native_text_options(const NativeText& native_text);

// The main window's start-up set: product schemes, the options handler and
// the input rules (handlers, then `ready`).
void apply_m3_color_scheme(const MainWindow& window);

}  // namespace tolm::app::ui
