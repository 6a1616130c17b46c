#pragma once

#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings/mcp_policy/ai_terms_consent.h"

namespace tolm::mcp {

std::vector<std::string> default_online_denied_tools();

// The MCP server and AI-access policy of settings.conf. A malformed or
// contradictory text gives the default policy: every AI feature off.
struct ServerPolicy {
    bool remote_terminal_enabled = false;
    bool mcp_server_enabled = false;
    bool loaded = false;
    bool mcp_server_configured = false;
    bool remote_terminal_configured = false;
    bool ai_terms_accepted = false;
    app::AiRemoteAccessTermsConsent ai_terms;
    std::string signed_in_account;
    bool mcp_lifecycle_present = false;
    bool mcp_explicitly_disabled = false;
    std::string mcp_stop_epoch;
    bool online_enabled = false;
    std::string online_account;
    bool gui_managed = false;
    std::vector<std::string> online_denied_tools = default_online_denied_tools();
    bool online_denied_tools_configured = false;
    bool online_denied_tools_present = false;
    std::string ai_mcp_launch_allowlist;
    std::string ai_mcp_launch_blocklist;
    bool ai_mcp_launch_lists_valid = true;

    bool online_enabled_for_signed_in_account() const;
};

ServerPolicy read_server_policy(std::istream& in);
ServerPolicy read_server_policy_text(std::string_view text);

std::optional<std::vector<std::string>> parse_online_denied_tools(std::string_view text);
std::string format_online_denied_tools(const std::vector<std::string>& tools);
std::optional<std::vector<std::string>> parse_ai_mcp_launch_process_list(std::string_view text);
std::string normalize_ai_mcp_launch_name(std::string_view text);

}  // namespace tolm::mcp
