#include "app/settings/app_settings/settings_merge.h"

#include <algorithm>
#include <limits>

#include "app/settings/app_settings/app_settings_rows.h"
#include "app/settings/login/saved_login.h"
#include "app/settings/login/saved_login_access.h"
#include "app/settings/settings_file.h"
#include "platform/fs/file_lock.h"

namespace tolm {
namespace {

using Line = SettingsLines::Line;

bool is_auth_key(std::string_view key) {
    return key == "auth.email" || key == "auth.token" || key == "auth.expired";
}

bool left_out_of_merge(std::string_view key) {
    return is_auth_key(key) || key == "host.aiMcpLaunchAllowlist" ||
           key == "host.aiMcpLaunchBlocklist";
}

struct EffectKeys {
    std::string_view name, switch_key, revision_key;
};

constexpr EffectKeys kEffects[] = {
    {"upscaling", "client.experimentalUpscaling", "client.videoUpscalingRevision"},
    {"interpolation", "client.experimentalInterpolation", "client.videoInterpolationRevision"},
    {"vendor", "client.experimentalVendorSuperResolution",
     "client.videoVendorSuperResolutionRevision"},
};

const EffectKeys* effect_for_switch(std::string_view key) {
    for (const auto& e : kEffects)
        if (e.switch_key == key) return &e;
    return nullptr;
}

Line* find_setting(SettingsLines& lines, std::string_view key) {
    for (auto& line : lines.lines)
        if (line.has_value && line.key == key) return &line;
    return nullptr;
}

const Line* find_setting(const SettingsLines& lines, std::string_view key) {
    return find_setting(const_cast<SettingsLines&>(lines), key);
}

std::string value_or_zero(const SettingsLines& lines, std::string_view key) {
    const auto* line = find_setting(lines, key);
    return line ? line->value : "0";
}

// The change is written only if the file still holds what this process saw.
bool revision_guard_allows(const EffectKeys& effect, const SettingsLines& old_lines,
                           const SettingsLines& file) {
    if (value_or_zero(old_lines, effect.revision_key) != value_or_zero(file, effect.revision_key))
        return false;
    const auto* in_old = find_setting(old_lines, effect.switch_key);
    const auto* in_file = find_setting(file, effect.switch_key);
    if (!in_old && !in_file) return true;
    return in_old && in_file && in_old->value == in_file->value;
}

void remove_auth_lines(SettingsLines& file) {
    std::erase_if(file.lines, [](const Line& l) { return l.has_value && is_auth_key(l.key); });
}

}  // namespace

bool write_confirmed_authentication_locked(const std::filesystem::path& settings_path,
                                           std::string_view file_text,
                                           const AppSettingsSnapshot& current) {
    const auto stored = stored_auth_token_value(current.auth_token);
    if (!stored) return false;
    std::string text =
        "auth.email=" + current.auth_email + "\nauth.token=" + *stored + "\nauth.expired=0\n";
    std::size_t start = 0;
    while (start < file_text.size()) {
        auto end = file_text.find('\n', start);
        const bool terminated = end != std::string_view::npos;
        if (!terminated) end = file_text.size();
        const auto raw = file_text.substr(start, end - start);
        start = end + 1;
        auto line = raw;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const auto eq = line.find('=');
        if (eq != std::string_view::npos && is_auth_key(line.substr(0, eq))) continue;
        text.append(raw);
        if (terminated) text.push_back('\n');
    }
    return write_settings_text_locked(settings_path, text, SettingsWriteMode::Binary);
}

bool save_app_settings_changes(const AppSettingsSnapshot& previous,
                               const AppSettingsSnapshot& current, std::string_view backend_url,
                               bool confirm_authentication, bool revision_guard,
                               const std::optional<std::string>& expected_token) {
    if (!platform::windows_saved_login_access_allowed()) return false;
    const auto path = settings_file::settings_path();
    platform::ScopedFileUpdateLock lock(path);
    if (!lock.locked) return false;

    std::string file_text, file_token;
    if (!read_credential_snapshot(path, file_text, file_token)) return false;
    if (expected_token && *expected_token != file_token) return false;
    if (confirm_authentication) {
        if (backend_url.empty() || current.auth_token.empty() ||
            current.auth_token.size() > kMaxAuthTokenBytes ||
            !settings_file::safe_line_value(current.auth_token) ||
            !settings_file::safe_line_value(current.auth_email))
            return false;
    }

    std::string new_text, old_text;
    if (!render_app_settings_locked(current, backend_url, confirm_authentication, new_text)) {
        return confirm_authentication &&
               write_confirmed_authentication_locked(path, file_text, current);
    }
    if (!render_app_settings_locked(previous, backend_url, false, old_text)) old_text.clear();
    const auto new_lines = parse_settings_lines(new_text);
    const auto old_lines = parse_settings_lines(old_text);
    auto file = parse_settings_lines(file_text);

    const bool signed_out =
        !file_token.empty() && file_token == previous.auth_token && current.auth_token.empty();
    if (confirm_authentication) {
        remove_auth_lines(file);
        for (const auto& line : new_lines.lines)
            if (line.has_value && is_auth_key(line.key)) file.lines.push_back(line);
    } else if (signed_out) {
        remove_auth_lines(file);
        file.lines.push_back({true, "auth.expired", "0"});
    }

    for (const auto& line : new_lines.lines) {
        if (!line.has_value || left_out_of_merge(line.key)) continue;
        const auto* in_old = find_setting(old_lines, line.key);
        const bool changed = !in_old || in_old->value != line.value;
        if (revision_guard && changed) {
            const auto* effect = effect_for_switch(line.key);
            if (effect && !revision_guard_allows(*effect, old_lines, file)) continue;
        }
        auto* in_file = find_setting(file, line.key);
        if (!in_file)
            file.lines.push_back(line);
        else if (changed)
            in_file->value = line.value;
    }
    for (const auto& line : old_lines.lines) {
        if (!line.has_value || left_out_of_merge(line.key) || find_setting(new_lines, line.key))
            continue;
        const auto it = std::find_if(file.lines.begin(), file.lines.end(), [&](const Line& l) {
            return l.has_value && l.key == line.key;
        });
        if (it != file.lines.end()) file.lines.erase(it);
    }
    return write_settings_text_locked(path, file.to_text(), SettingsWriteMode::Text);
}

bool save_video_effect_preference(std::string_view effect_name, bool enabled) {
    const auto effect = std::find_if(std::begin(kEffects), std::end(kEffects),
                                     [&](const EffectKeys& e) { return e.name == effect_name; });
    if (effect == std::end(kEffects)) return false;
    const auto path = settings_file::settings_path();
    platform::ScopedFileUpdateLock lock(path);
    if (!lock.locked) return false;
    std::string text;
    if (!settings_file::read_optional_file(path, text, SIZE_MAX)) return false;
    auto lines = parse_settings_lines(text);
    std::uint64_t highest = 0;
    for (const auto& line : lines.lines) {
        if (!line.has_value || line.key != effect->revision_key) continue;
        const auto n = app_settings_detail::read_whole_number(line.value);
        if (!n) return false;
        highest = std::max(highest, *n);
    }
    const auto next =
        (highest == 0 || highest == std::numeric_limits<std::uint64_t>::max()) ? 1 : highest + 1;
    const auto set = [&lines](std::string_view key, const std::string& value) {
        bool found = false;
        for (auto& line : lines.lines) {
            if (line.has_value && line.key == key) {
                line.value = value;
                found = true;
            }
        }
        if (!found) lines.lines.push_back({true, std::string(key), value});
    };
    set(effect->switch_key, enabled ? "1" : "0");
    set(effect->revision_key, std::to_string(next));
    return write_settings_text_locked(path, lines.to_text(), SettingsWriteMode::Text);
}

}  // namespace tolm
