#include "app/settings/mcp_policy/mcp_settings_writers.h"

#include <chrono>

#include "app/settings/login/saved_login.h"
#include "app/settings/mcp_policy/server_policy.h"
#include "app/settings/settings_file.h"

namespace tolm {
namespace {

bool lifetime_file_present() {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(
        settings_file::state_directory() / "mcp-gui-lifetime.json", ec);
    return !ec && std::filesystem::is_regular_file(status);
}

bool starts_with_key(std::string_view line, std::string_view key) {
    return line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=';
}

bool switch_mcp_server(bool enable, bool setup) {
    const bool lifetime = lifetime_file_present();
    if (setup && !lifetime) return false;
    return settings_file::rewrite_settings_locked([&](std::string_view current)
                                                      -> std::optional<std::string> {
        std::string full, kept;
        std::size_t start = 0;
        while (start < current.size()) {
            auto end = current.find('\n', start);
            const bool terminated = end != std::string_view::npos;
            if (!terminated) end = current.size();
            const auto line = current.substr(start, end - start);
            start = end + 1;
            if (line.size() > settings_file::kMaxLineBytes) return std::nullopt;
            full.append(line);
            if (terminated) full.push_back('\n');
            if (starts_with_key(line, "host.enableMcpServer") ||
                starts_with_key(line, "host.mcpExplicitlyDisabled") ||
                starts_with_key(line, "host.mcpStopEpoch"))
                continue;
            kept.append(line);
            kept.push_back('\n');
        }
        const auto policy = mcp::read_server_policy_text(full);
        if (setup) {
            if (!policy.loaded || !policy.ai_terms_accepted || policy.mcp_explicitly_disabled)
                return std::nullopt;
            if (policy.mcp_server_enabled) return std::string(current);
        }
        if (enable && !mcp::read_server_policy_text(kept).ai_terms_accepted) return std::nullopt;
        kept += enable ? "host.enableMcpServer=1\n" : "host.enableMcpServer=0\n";
        if (lifetime || policy.mcp_lifecycle_present) {
            const auto epoch =
                enable
                    ? policy.mcp_stop_epoch
                    : temporary_settings_path(settings_file::settings_path()).filename().string();
            kept += std::string("host.mcpExplicitlyDisabled=") + (enable ? "0" : "1") + "\n";
            kept += "host.mcpStopEpoch=" + epoch + "\n";
        }
        return kept;
    });
}

std::uint64_t now_seconds() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

}  // namespace

bool set_mcp_server_setting(bool enable) {
    return switch_mcp_server(enable, false);
}

bool enable_mcp_server_for_setup() {
    return switch_mcp_server(true, true);
}

bool set_online_mcp_setting(bool enable) {
    return edit_settings_lines(
        {"host.enableOnlineMcp", "host.onlineMcpAccount"},
        [enable](std::string_view current) -> std::optional<std::string> {
            if (!enable) return std::string("host.enableOnlineMcp=0\n");
            const auto policy = mcp::read_server_policy_text(current);
            const auto account = app::ai_terms_account(policy.signed_in_account);
            if (!policy.mcp_server_enabled || account.empty()) return std::nullopt;
            return "host.enableOnlineMcp=1\nhost.onlineMcpAccount=" + account + "\n";
        });
}

bool set_online_denied_tools_setting(const std::vector<std::string>& tools) {
    const auto text = mcp::format_online_denied_tools(tools);
    if (!mcp::parse_online_denied_tools(text)) return false;
    return edit_settings_lines({"host.onlineMcpDeniedTools"},
                               [text](std::string_view) -> std::optional<std::string> {
                                   return "host.onlineMcpDeniedTools=" + text + "\n";
                               });
}

std::pair<std::string, std::string> load_ai_mcp_launch_lists_setting() {
    std::string text;
    const auto policy = settings_file::read_whole_file(settings_file::settings_path(), text)
                            ? mcp::read_server_policy_text(text)
                            : mcp::ServerPolicy{};
    return {policy.ai_mcp_launch_allowlist, policy.ai_mcp_launch_blocklist};
}

bool set_ai_mcp_launch_lists_setting(std::string_view allowlist, std::string_view blocklist) {
    if (!mcp::parse_ai_mcp_launch_process_list(allowlist) ||
        !mcp::parse_ai_mcp_launch_process_list(blocklist))
        return false;
    const auto lines = "host.aiMcpLaunchAllowlist=" + std::string(allowlist) +
                       "\nhost.aiMcpLaunchBlocklist=" + std::string(blocklist) + "\n";
    return edit_settings_lines(
        {"host.aiMcpLaunchAllowlist", "host.aiMcpLaunchBlocklist"},
        [lines](std::string_view) -> std::optional<std::string> { return lines; });
}

bool accept_ai_remote_access_terms_setting(std::string_view account_text) {
    const auto account = app::ai_terms_login_account(account_text);
    if (account.empty()) return false;
    return settings_file::rewrite_settings_locked(
        [&](std::string_view current) -> std::optional<std::string> {
            SavedAuthentication saved;
            if (!read_saved_authentication(settings_file::settings_path(), saved))
                return std::nullopt;
            if (saved.expired || saved.token.empty() ||
                app::ai_terms_login_account(saved.email) != account)
                return std::nullopt;
            const auto policy = mcp::read_server_policy_text(current);
            const app::AiRemoteAccessTermsConsent consent{app::kCurrentAiTermsVersion,
                                                          std::to_string(now_seconds()), account};
            if (!consent.valid_for(saved.email)) return std::nullopt;

            std::string text;
            int expired_lines = 0, token_lines = 0;
            bool ok = settings_file::for_each_raw_line(current, [&](std::string_view line) {
                const auto key = line.substr(0, line.find('='));
                if (key == "auth.expired") ++expired_lines;
                if (key == "auth.token") ++token_lines;
                if (key == "host.aiRemoteAccessTermsVersion" ||
                    key == "host.aiRemoteAccessTermsAcceptedAt" ||
                    key == "host.aiRemoteAccessTermsAccount" ||
                    key == "host.enableRemoteTerminal" || key == "host.enableMcpServer")
                    return;
                text.append(line);
                text.push_back('\n');
            });
            if (!ok || expired_lines > 1 || token_lines > 1) return std::nullopt;
            const auto signed_in = policy.loaded
                                       ? policy.signed_in_account
                                       : mcp::read_server_policy_text(text).signed_in_account;
            if (signed_in != account) return std::nullopt;
            text += "host.aiRemoteAccessTermsVersion=" + consent.version + "\n";
            text += "host.aiRemoteAccessTermsAcceptedAt=" + consent.accepted_at + "\n";
            text += "host.aiRemoteAccessTermsAccount=" + consent.account + "\n";
            text += std::string("host.enableRemoteTerminal=") +
                    (policy.remote_terminal_enabled ? "1" : "0") + "\n";
            text += std::string("host.enableMcpServer=") + (policy.mcp_server_enabled ? "1" : "0") +
                    "\n";
            return text;
        });
}

}  // namespace tolm
