#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings/app_settings/app_settings.h"
#include "app/settings/mcp_policy/server_policy.h"

namespace tolm::app_settings_detail {

// What a load collects beside the fields.
struct LoadState {
    AppSettingsSnapshot& values;
    std::string display_selection_platform;
    std::string capture_selection_platform;
    bool vsync_policy_current = false;
};

// What a render writes from beside the values.
struct RenderState {
    const AppSettingsSnapshot& values;
    const mcp::ServerPolicy& policy;
    bool consent_valid = false;
    std::string language_override;
};

// One key of settings.conf: how it loads and how it is written.
struct SettingsRow {
    std::string_view key;
    std::function<void(LoadState&, std::string_view)> load;
    std::function<std::string(const RenderState&)> save;
};

// The keys in the order they are written (host, client, process keys).
const std::vector<SettingsRow>& settings_rows();

// The readers the rows use.
std::optional<bool> read_flag(std::string_view value);
std::optional<std::uint64_t> read_leading_number(std::string_view value, std::uint64_t max);
std::optional<std::uint64_t> read_whole_number(std::string_view value);

}  // namespace tolm::app_settings_detail
