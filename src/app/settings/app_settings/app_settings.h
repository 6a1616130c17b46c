#pragma once

#include <string>
#include <string_view>

#include "app/settings/records/client_input_settings.h"
#include "app/settings/records/host_config.h"

namespace tolm {

// The settings of one process as last loaded or saved.
struct AppSettingsSnapshot {
    host::HostConfig host;
    client::ClientInputSettings input;
    bool host_service_enabled = false;
    bool start_on_login_enabled = false;
    bool log_mode = false;
    bool product_feature_approval_enabled = false;
    std::string theme_mode;
    std::string auth_email;
    std::string auth_token;  // unprotected
};

namespace host {
// "auto", "cbr" or "vbr"; anything else "auto"; with `cbr_as_vbr` "cbr" gives "vbr".
std::string normalize_host_rate_control_policy(std::string_view policy, bool cbr_as_vbr);
// "xbox360", "ds4" or "auto".
std::string normalize_controller_layout(std::string_view layout);
}  // namespace host

namespace client {
// "copy", "direct" or "auto".
std::string canonical_gpu_presentation_mode(std::string_view mode);
}  // namespace client

// Overlays what settings.conf holds on the given values. Never fails.
void load_app_settings(AppSettingsSnapshot& settings);
void load_app_settings(host::HostConfig& host, client::ClientInputSettings& input,
                       bool& host_service_enabled, bool& start_on_login_enabled, bool& log_mode,
                       bool& product_feature_approval_enabled, std::string& theme_mode,
                       std::string& auth_email, std::string& auth_token);

// The complete file text for these values; the caller holds the settings lock.
bool render_app_settings_locked(const AppSettingsSnapshot& settings, std::string_view backend_url,
                                bool confirm_authentication, std::string& out);

// Whole-file save under the settings lock.
bool save_app_settings(const AppSettingsSnapshot& settings, std::string_view backend_url,
                       bool confirm_authentication = false);

}  // namespace tolm
