// The entry follows debug-mode.conf for the roles that have debug logging and
// leaves it alone for those that run without it.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "process_runner.h"

namespace tolm::test {
namespace {

TEST(ProcessEntry, DebugModeIsFollowedOnlyByRolesWithDebugLogging) {
    struct Case {
        std::string program_name;
        std::vector<std::string> args;
        bool logs;
    } cases[] = {
        {"pellaro", {"--version"}, true},
        {"pellaro", {"--mcp-server"}, true},
        {"pellaro", {"--two-process-host"}, true},  // refused after the watcher started
        {"pellaro", {}, true},
        {"pellaro", {"--elevated-helper", "wake-on-lan", "extra"}, false},
        {"PellaroRoomViewer.exe", {"--room-v2-stream-session"}, true},
        {"PellaroRoomViewer.exe", {"--terminal-popup"}, false},
        {"PellaroRoomViewer.exe", {"--room-v2-controller-identity"}, false},
    };
    for (const Case& c : cases) {
        ProcessSandbox sandbox;
        {
            std::ofstream(sandbox.state_dir() / "debug-mode.conf", std::ios::binary)
                << "debugMode=1\n";
        }
        const auto program = sandbox.copy_program(PELLARO_BINARY, c.program_name);
        const ProcessResult result = sandbox.run(program, c.args);
        const std::string log = read_file(sandbox.state_dir() / "pellaro-ui-debug.log");
        const std::string line =
            "diagnostics.debug_mode observed=1 pid=" + std::to_string(result.pid) + "\n";
        EXPECT_EQ(log.find(line) != std::string::npos, c.logs)
            << c.program_name << " " << testing::PrintToString(c.args) << "\nlog: " << log;
    }
}

}  // namespace
}  // namespace tolm::test
