#pragma once

namespace tolm::app {

// Claims "--mcp-server" and serves MCP on standard input and output.
bool handle_mcp_server_cli(int argc, char** argv, int& exit_code);

// Claims "--mcp-print-catalog" or "--mcp-bridge" and runs the MCP bridge command line.
bool handle_mcp_bridge_cli(int argc, char** argv, int& exit_code);

}  // namespace tolm::app
