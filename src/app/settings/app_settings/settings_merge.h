#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/settings/app_settings/app_settings.h"

namespace tolm {

// Saves only what changed between the previous and the current snapshot,
// applied to the lines the file holds now, so other processes' changes stay.
bool save_app_settings_changes(const AppSettingsSnapshot& previous,
                               const AppSettingsSnapshot& current, std::string_view backend_url,
                               bool confirm_authentication, bool revision_guard,
                               const std::optional<std::string>& expected_token = std::nullopt);

// Stores a confirmed sign-in in front of the file's other lines; the caller
// holds the settings lock.
bool write_confirmed_authentication_locked(const std::filesystem::path& settings_path,
                                           std::string_view file_text,
                                           const AppSettingsSnapshot& current);

// Records one experimental video effect ("upscaling", "interpolation",
// "vendor") with the next revision of its counter.
bool save_video_effect_preference(std::string_view effect, bool enabled);

}  // namespace tolm
