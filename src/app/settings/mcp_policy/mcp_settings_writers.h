#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolm {

// Switches the local MCP server; disabling writes a fresh stop epoch when the
// interface manages the server's lifetime.
bool set_mcp_server_setting(bool enable);
// Enables the server as part of an MCP set-up (only under the interface).
bool enable_mcp_server_for_setup();
bool set_online_mcp_setting(bool enable);
bool set_online_denied_tools_setting(const std::vector<std::string>& tools);
std::pair<std::string, std::string> load_ai_mcp_launch_lists_setting();
bool set_ai_mcp_launch_lists_setting(std::string_view allowlist, std::string_view blocklist);
// Records the acceptance of the current AI remote-access terms.
bool accept_ai_remote_access_terms_setting(std::string_view account);

}  // namespace tolm
