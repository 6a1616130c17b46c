#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings/records/client_input_settings.h"
#include "app/settings/records/host_config.h"

namespace tolm::host {

// White space, "-", "." and "_" removed, letters lower-cased.
std::string host_compact_backend_name(std::string_view name);
bool host_name_is_automatic(std::string_view name);

enum class HostBackendPlanKind { supported, unsupported };

struct HostCaptureBackendPlan {
    HostBackendPlanKind kind = HostBackendPlanKind::unsupported;
};

struct HostEncoderBackendPlan {
    HostBackendPlanKind kind = HostBackendPlanKind::unsupported;
    std::vector<std::string> candidates;
};

HostCaptureBackendPlan make_host_capture_backend_plan(std::string_view backend);
HostEncoderBackendPlan make_host_encoder_backend_plan(std::string_view backend,
                                                      std::string_view codec, std::string& reason,
                                                      std::uint32_t width, std::uint32_t height,
                                                      std::uint32_t fps);

}  // namespace tolm::host

namespace tolm {

std::string platform_hostname();
std::string current_settings_platform();
bool settings_platform_mismatch(std::string_view platform);
void apply_default_host_name(host::HostConfig& config);
void clear_platform_display_selection(host::HostConfig& config);
void clear_platform_capture_selection(host::HostConfig& config);
bool default_platform_host_service_enabled();
bool default_platform_start_on_login_enabled();
bool default_platform_client_vsync_enabled();
void apply_platform_startup_settings_policy(bool settings_existed, bool& host_service_enabled,
                                            bool& start_on_login_enabled);
void normalize_platform_host_settings(host::HostConfig& config);
void normalize_platform_client_settings(client::ClientInputSettings& settings);

}  // namespace tolm
