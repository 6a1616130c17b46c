#include "base/runtime_timer/runtime_ui_apartment.h"

#include "base/log/event_log.h"
#include "base/runtime_timer/runtime_platform.h"
#include "base/runtime_timer/runtime_trace.h"

namespace tolm::app {

bool platform_initialize_ui_apartment(std::string& error) {
    const std::int32_t result = runtime_platform().initialize_ui_apartment();
    if (result >= 0) {
        error.clear();
        if (debug_trace_enabled()) event_log("Windows UI thread initialized as OLE/STA");
        return true;
    }
    const std::string code = std::to_string(static_cast<std::uint32_t>(result));
    error = "OleInitialize failed result=" + code;
    event_log("Windows UI thread OLE/STA initialization failed result=" + code);
    return false;
}

void platform_uninitialize_ui_apartment(bool initialized) {
    if (initialized) runtime_platform().uninitialize_ui_apartment();
}

RuntimeUiApartment::RuntimeUiApartment() : initialized_(false) {
    initialized_ = platform_initialize_ui_apartment(error_);
}

RuntimeUiApartment::~RuntimeUiApartment() {
    platform_uninitialize_ui_apartment(initialized_);
}

}  // namespace tolm::app
