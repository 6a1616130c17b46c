#include "app/ui/window_setup.h"

#include "app/ui/input_policy.h"
#include "app/ui/material_scheme.h"
#include "ui/main.h"
#include "ui/popup.h"

namespace tolm::app::ui {

namespace {
void apply_platform_desktop_flags(const MainWindow& window) {
    window.set_show_macos_permissions(false);
    auto platform = window.global<TolmPlatform>();
    platform.set_is_macos(false);
    platform.set_is_windows(true);
    platform.set_is_linux(false);
    platform.set_is_desktop(true);
    platform.set_windows_japanese_font("Yu Gothic UI");
}

template <class Window>
void apply_popup_flags(const Window& window) {
    auto platform = window.template global<tolm_popup_ui::TolmPlatform>();
    platform.set_is_desktop(true);
    platform.set_is_windows(true);
}
}  // namespace

void apply_platform_flags(const MainWindow& window) {
    apply_platform_desktop_flags(window);
    auto platform = window.global<TolmPlatform>();
    platform.set_is_ios(false);
    platform.set_is_android(false);
    platform.set_is_mobile(false);
}

void apply_popup_platform_flags(const tolm_popup_ui::TerminalWindow& window) {
    apply_popup_flags(window);
}
void apply_popup_platform_flags(const tolm_popup_ui::FileTransferWindow& window) {
    apply_popup_flags(window);
}

void bind_native_text_options(const NativeText& native_text) {
    using tolm::ui::Model;
    using tolm::ui::SharedString;
    native_text.on_options(
        [weak = native_text.weak_instance()](const std::shared_ptr<Model<SharedString>>& keys,
                                             const SharedString&) {
            auto shown = std::make_shared<tolm::ui::VectorModel<SharedString>>();
            auto instance = weak.lock();
            if (keys && instance) {
                NativeText native_text(instance);
                for (std::size_t i = 0; i < keys->row_count(); ++i) {
                    auto key = keys->row_data(i);
                    shown->push_back(native_text.invoke_label(key ? *key : SharedString()));
                }
            }
            return std::shared_ptr<Model<SharedString>>(shown);
        });
}

void apply_m3_color_scheme(const MainWindow& window) {
    apply_pellaro_material_scheme(window.global<MaterialPalette>());
    bind_native_text_options(window.global<NativeText>());
    input_policy::bind(window.global<InputRules>());
}

}  // namespace tolm::app::ui
