#include "app/settings/app_settings/app_settings.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "app/settings/app_settings/app_settings_rows.h"
#include "app/settings/hotkeys/hotkey_settings.h"
#include "app/settings/language/language_override.h"
#include "app/settings/login/saved_login.h"
#include "app/settings/login/saved_login_access.h"
#include "app/settings/platform_policy/platform_settings_policy.h"
#include "app/settings/settings_file.h"
#include "platform/fs/file_lock.h"

namespace tolm {

namespace host {

std::string normalize_host_rate_control_policy(std::string_view policy, bool cbr_as_vbr) {
    if (policy == "cbr") return cbr_as_vbr ? "vbr" : "cbr";
    if (policy == "vbr") return "vbr";
    return "auto";
}

std::string normalize_controller_layout(std::string_view layout) {
    if (layout == "xbox360" || layout == "ds4") return std::string(layout);
    return "auto";
}

}  // namespace host

namespace client {

std::string canonical_gpu_presentation_mode(std::string_view mode) {
    if (mode == "copy" || mode == "direct") return std::string(mode);
    return "auto";
}

}  // namespace client

namespace {

using app_settings_detail::LoadState;
using app_settings_detail::RenderState;
using app_settings_detail::settings_rows;

constexpr std::string_view kHotkeyPrefix = "hotkey.";

void apply_platform_rules(AppSettingsSnapshot& s) {
    apply_default_host_name(s.host);
    normalize_platform_host_settings(s.host);
    normalize_platform_client_settings(s.input);
}

const std::unordered_map<std::string_view, const app_settings_detail::SettingsRow*>& row_index() {
    static const auto index = [] {
        std::unordered_map<std::string_view, const app_settings_detail::SettingsRow*> map;
        for (const auto& row : settings_rows())
            if (row.load) map.emplace(row.key, &row);
        return map;
    }();
    return index;
}

void apply_setting(LoadState& st, std::string_view key, std::string_view value, bool auth_allowed) {
    if (key.substr(0, kHotkeyPrefix.size()) == kHotkeyPrefix) {
        platform::HotkeyAction action;
        platform::HotkeyBinding binding;
        std::string error;
        if (platform::hotkey_action_from_id(key.substr(kHotkeyPrefix.size()), action) &&
            platform::parse_hotkey(value, binding, error))
            st.values.input.hotkeys[action] = binding;
        return;
    }
    if (key == "client.streamYuv444" || key == "client.streamTenBitSdr") {
        auto& field = key == "client.streamYuv444" ? st.values.input.stream_yuv444
                                                   : st.values.input.stream_ten_bit_sdr;
        field = app_settings_detail::read_flag(value).value_or(false);
        return;
    }
    if (key == "auth.email" || key == "auth.token") {
        if (!auth_allowed) return;
        if (key == "auth.email")
            st.values.auth_email = value;
        else
            st.values.auth_token = saved_auth_token_from_value(value);
        return;
    }
    const auto& index = row_index();
    if (const auto it = index.find(key); it != index.end()) it->second->load(st, value);
}

// The value of a line must never end it early or start another one.
void append_line(std::string& out, std::string_view key, std::string_view value) {
    out.append(key);
    out.push_back('=');
    for (char c : value)
        if (c != '\r' && c != '\n' && c != '\0') out.push_back(c);
    out.push_back('\n');
}

struct ChosenAuthentication {
    std::string email;
    std::string token;
    bool expired = false;  // the saved login stays expired
};

ChosenAuthentication choose_authentication(const AppSettingsSnapshot& s,
                                           const SavedAuthentication& saved, bool confirm) {
    if (confirm) return {s.auth_email, s.auth_token, false};
    const auto saved_or_given_email = saved.email.empty() ? s.auth_email : saved.email;
    if (saved.expired) return {saved_or_given_email, "", true};
    if (!s.auth_token.empty() && !saved.token.empty() && s.auth_token != saved.token)
        return {saved_or_given_email, saved.token, false};
    return {s.auth_email, s.auth_token, false};
}

// Under the stream-session rule the file's own values of what the interface
// owns are written back instead of this process's.
bool adopt_interface_owned_values(AppSettingsSnapshot& s, std::string_view current) {
    if (!try_load_saved_hotkey_settings(s.input.hotkeys)) return false;
    s.host.controller_layout = "auto";
    s.host.rate_control_policy = "auto";
    s.input.gpu_presentation_mode = "auto";
    s.host.software_encoding_fps = 30;
    s.host.enable_remote_terminal = false;
    settings_file::for_each_line(current, [&](std::string_view line) {
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) return true;
        const auto key = line.substr(0, eq);
        const auto value = line.substr(eq + 1);
        if (key == "startOnLoginEnabled" || key == "hostServiceEnabled") {
            auto& field =
                key == "hostServiceEnabled" ? s.host_service_enabled : s.start_on_login_enabled;
            if (const auto f = app_settings_detail::read_flag(value)) field = *f;
        } else if (key == "host.enableRemoteTerminal") {
            s.host.enable_remote_terminal = app_settings_detail::read_flag(value).value_or(false);
        } else if (key == "host.rateControlPolicy") {
            s.host.rate_control_policy = host::normalize_host_rate_control_policy(value, false);
        } else if (key == "host.controllerLayout") {
            s.host.controller_layout = host::normalize_controller_layout(value);
        } else if (key == "client.gpuPresentationMode") {
            s.input.gpu_presentation_mode = client::canonical_gpu_presentation_mode(value);
        } else if (key == "host.softwareEncodingFps") {
            const auto n = app_settings_detail::read_leading_number(value, UINT32_MAX);
            s.host.software_encoding_fps =
                (n && *n >= 1 && *n <= 60) ? static_cast<std::uint16_t>(*n) : 30;
        }
        return true;
    });
    return true;
}

bool stream_session_process() {
    return settings_file::env_flag_enabled("TOLM_STREAM_SESSION") ||
           settings_file::env_flag_enabled("TOLM_DISABLE_HOST_AUTOSTART");
}

}  // namespace

void load_app_settings(AppSettingsSnapshot& s) {
    s.auth_email.clear();
    s.auth_token.clear();
    const bool auth_allowed = platform::windows_saved_login_access_allowed();
    s.host.enable_remote_terminal = false;
    s.host.ai_remote_access_terms_accepted = false;
    s.host.enable_mcp_server = false;
    s.input.hotkeys = platform::HotkeySettings{};
    s.host.controller_layout = "auto";

    const auto path = settings_file::settings_path();
    std::string text;
    if (!settings_file::read_whole_file(path, text, SIZE_MAX)) {
        apply_platform_rules(s);
        return;
    }
    LoadState st{s, {}, {}, false};
    settings_file::for_each_line(text, [&](std::string_view line) {
        const auto eq = line.find('=');
        if (eq != std::string_view::npos)
            apply_setting(st, line.substr(0, eq), line.substr(eq + 1), auth_allowed);
        return true;
    });

    std::string error;
    if (!platform::validate_hotkey_settings(s.input.hotkeys, error))
        s.input.hotkeys = platform::HotkeySettings{};
    if (!st.vsync_policy_current && default_platform_client_vsync_enabled())
        s.input.enable_vsync = true;
    if (settings_platform_mismatch(st.display_selection_platform))
        clear_platform_display_selection(s.host);
    if (settings_platform_mismatch(st.capture_selection_platform))
        clear_platform_capture_selection(s.host);
    s.host.enable_input = s.host.enable_input || s.host.enable_keyboard_input ||
                          s.host.enable_mouse_input || s.host.enable_controller_input;

    const auto policy = mcp::read_server_policy_text(text);
    s.host.enable_remote_terminal = policy.remote_terminal_enabled;
    s.host.ai_remote_access_terms_accepted = policy.ai_terms_accepted;
    s.host.enable_mcp_server = policy.mcp_server_enabled;
    apply_platform_rules(s);
}

void load_app_settings(host::HostConfig& host, client::ClientInputSettings& input,
                       bool& host_service_enabled, bool& start_on_login_enabled, bool& log_mode,
                       bool& product_feature_approval_enabled, std::string& theme_mode,
                       std::string& auth_email, std::string& auth_token) {
    AppSettingsSnapshot s{std::move(host),
                          std::move(input),
                          host_service_enabled,
                          start_on_login_enabled,
                          log_mode,
                          product_feature_approval_enabled,
                          std::move(theme_mode),
                          {},
                          {}};
    load_app_settings(s);
    host = std::move(s.host);
    input = std::move(s.input);
    host_service_enabled = s.host_service_enabled;
    start_on_login_enabled = s.start_on_login_enabled;
    log_mode = s.log_mode;
    product_feature_approval_enabled = s.product_feature_approval_enabled;
    theme_mode = std::move(s.theme_mode);
    auth_email = std::move(s.auth_email);
    auth_token = std::move(s.auth_token);
}

bool render_app_settings_locked(const AppSettingsSnapshot& given, std::string_view backend_url,
                                bool confirm_authentication, std::string& out) {
    if (confirm_authentication && given.auth_token.empty()) return false;
    std::string error;
    if (!platform::validate_hotkey_settings(given.input.hotkeys, error)) return false;
    AppSettingsSnapshot s = given;

    const auto path = settings_file::settings_path();
    SavedAuthentication saved;
    if (!read_saved_authentication(path, saved)) return false;
    const auto chosen = choose_authentication(s, saved, confirm_authentication);

    std::string current;
    const bool have_file = settings_file::read_whole_file(path, current, SIZE_MAX);
    const auto policy = have_file ? mcp::read_server_policy_text(current) : mcp::ServerPolicy{};

    s.host.software_encoding_fps = std::clamp<std::uint16_t>(s.host.software_encoding_fps, 1, 60);
    if (stream_session_process() && !adopt_interface_owned_values(s, current)) return false;

    RenderState st{s, policy, policy.ai_terms.valid_for(chosen.email),
                   read_local_ui_language_override_text(current)};
    std::string text;
    for (const auto& row : settings_rows()) append_line(text, row.key, row.save(st));

    for (std::size_t i = 0; i < platform::kHotkeyActionCount; ++i) {
        const auto action = static_cast<platform::HotkeyAction>(i);
        append_line(text,
                    std::string(kHotkeyPrefix) + std::string(platform::hotkey_action_id(action)),
                    platform::hotkey_text(s.input.hotkeys[action]));
    }
    if (s.input.stream_yuv444)
        append_line(text, "client.streamYuv444", *s.input.stream_yuv444 ? "1" : "0");
    if (s.input.stream_ten_bit_sdr)
        append_line(text, "client.streamTenBitSdr", *s.input.stream_ten_bit_sdr ? "1" : "0");

    if (chosen.expired || (!backend_url.empty() && !chosen.token.empty())) {
        const auto stored = stored_auth_token_value(chosen.token);
        if (!stored) return false;  // never write the token in the clear
        append_line(text, "auth.email", chosen.email);
        append_line(text, "auth.token", *stored);
    }

    std::error_code ec;
    const bool lifetime_file = std::filesystem::is_regular_file(std::filesystem::symlink_status(
        settings_file::state_directory() / "mcp-gui-lifetime.json", ec));
    if (policy.gui_managed || lifetime_file) text.append("host.mcpGuiManaged=1\n");
    if (!policy.online_account.empty())
        append_line(text, "host.onlineMcpAccount", policy.online_account);
    if (policy.online_denied_tools_configured)
        append_line(text, "host.onlineMcpDeniedTools",
                    mcp::format_online_denied_tools(policy.online_denied_tools));
    if (have_file) {
        bool complete = true;
        std::size_t start = 0;
        while (start < current.size()) {
            auto end = current.find('\n', start);
            const bool terminated = end != std::string::npos;
            if (!terminated) end = current.size();
            std::string_view line(current.data() + start, end - start);
            start = end + 1;
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (line.starts_with("host.aiMcpLaunchAllowlist=") ||
                line.starts_with("host.aiMcpLaunchBlocklist=") ||
                line.starts_with("update.publisherKey=")) {
                if (!terminated) complete = false;
                text.append(line);
                text.push_back('\n');
            }
        }
        // A launch-list line cut short at the end of the file is not carried over half-read.
        if (!complete) return false;
    }
    if (policy.mcp_lifecycle_present) {
        append_line(text, "host.mcpExplicitlyDisabled", policy.mcp_explicitly_disabled ? "1" : "0");
        append_line(text, "host.mcpStopEpoch", policy.mcp_stop_epoch);
    }
    append_line(text, "auth.expired", chosen.expired ? "1" : "0");
    out = std::move(text);
    return true;
}

bool save_app_settings(const AppSettingsSnapshot& settings, std::string_view backend_url,
                       bool confirm_authentication) {
    if (!platform::windows_saved_login_access_allowed()) return false;
    const auto path = settings_file::settings_path();
    platform::ScopedFileUpdateLock lock(path);
    if (!lock.locked) return false;
    std::string text;
    if (!render_app_settings_locked(settings, backend_url, confirm_authentication, text))
        return false;
    return write_settings_text_locked(path, text, SettingsWriteMode::Text);
}

}  // namespace tolm
