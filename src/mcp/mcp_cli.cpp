#include "mcp/mcp_cli.h"

#include "app/runtime/unavailable_role.h"

namespace tolm::app {

bool handle_mcp_server_cli(int argc, char** argv, int& exit_code) {
    return claim_unavailable_role(argc, argv, {"--mcp-server"}, "the MCP server", exit_code);
}

bool handle_mcp_bridge_cli(int argc, char** argv, int& exit_code) {
    return claim_unavailable_role(argc, argv, {"--mcp-print-catalog", "--mcp-bridge"},
                                  "the MCP bridge", exit_code);
}

}  // namespace tolm::app
