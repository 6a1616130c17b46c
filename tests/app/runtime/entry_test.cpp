// Runs the real program and checks what its entry does with each command line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "process_runner.h"

namespace tolm::test {
namespace {

const std::string kInterfaceUnavailable =
    "Pellaro: the interface is not available in this build.\n";
const std::string kDeveloperOnly =
    "This command requires a developer testing build (BUILD_TESTING=ON).\n";

const std::string kVersionLine = "Pellaro app v1.0.140 protocol ToLM QUIC v1\n";

std::string unavailable(const std::string& role) {
    return "Pellaro: " + role + " is not available in this build.\n";
}

struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;  // the whole of standard error
    std::string out = "";
};

void expect_cases(const std::filesystem::path& program, const std::vector<Case>& cases) {
    ProcessSandbox sandbox;
    for (const Case& c : cases) {
        const ProcessResult result = sandbox.run(program, c.args);
        const std::string shown =
            program.filename().string() + " " + testing::PrintToString(c.args);
        EXPECT_EQ(result.exit_code, c.exit_code) << shown;
        EXPECT_EQ(result.err, c.err) << shown;
        EXPECT_EQ(result.out, c.out) << shown;
    }
}

TEST(ProcessEntry, StartUpExitCodesAndMessages) {
    const int bad_driver_code = ::geteuid() == 0 ? 87 : 5;  // elevation is checked first
    expect_cases(
        PELLARO_BINARY,
        {
            {{}, 2, kInterfaceUnavailable},
            {{"--start-in-tray"}, 2, kInterfaceUnavailable},
            {{"\xE6\x97\xA5\xE6\x9C\xAC"}, 2, kInterfaceUnavailable},
            // Not valid UTF-8: a stray byte, an overlong "/", a surrogate.
            {{"\xFF"}, 70, "Unable to decode Windows command line as UTF-8\n"},
            {{"--x", "\xC0\xAF"}, 70, "Unable to decode Windows command line as UTF-8\n"},
            {{"\xED\xA0\x80"}, 70, "Unable to decode Windows command line as UTF-8\n"},
            // Elevated helpers accept two exact shapes only.
            {{"--elevated-helper", "wake-on-lan", "extra"}, 64, ""},
            {{"--elevated-helper", "optional-driver", "--driver"}, 64, ""},
            {{"--elevated-helper", "optional-driver", "--drv", "gamepad"}, 64, ""},
            {{"--elevated-helper", "other"}, 64, ""},
            {{"--elevated-helper", "optional-driver", "--driver", "mouse"}, bad_driver_code, ""},
            // With fewer than three arguments it is no elevated helper.
            {{"--elevated-helper"}, 2, kInterfaceUnavailable},
        });
}

TEST(ProcessEntry, DeveloperOnlyCommandsAreRefused) {
    expect_cases(PELLARO_BINARY,
                 {
                     {{"--two-process-host"}, 64, kDeveloperOnly},
                     {{"--version", "--transport-smoke"}, 64, kDeveloperOnly},
                     {{"--bud-client-process"}, 64, kDeveloperOnly},
                     {{"--dns-sd-mdns-advertise", "--mcp-server"}, 64, kDeveloperOnly},
                     // Not options: they reach the interface.
                     {{"x-smoke"}, 2, kInterfaceUnavailable},
                     // With "--serve" the host child is no developer command.
                     {{"--two-process-host", "--serve"}, 2, unavailable("the host child process")},
                 });
}

TEST(ProcessEntry, EarlierHandlerWinsWhenTriggersOfTwoArePresent) {
    expect_cases(
        PELLARO_BINARY,
        {
            {{"--version", "--stream-session"}, 0, "", kVersionLine},
            {{"--stream-session", "--version"}, 0, "", kVersionLine},
            {{"--terminal-popup", "--file-transfer-popup"},
             2,
             unavailable("the file-transfer popup")},
            {{"--mcp-bridge", "--terminal-popup"}, 2, unavailable("the terminal popup")},
            {{"--mcp-bridge", "--remote-terminal-helper"},
             2,
             unavailable("the remote print and terminal helper")},
            {{"--mcp-print-catalog", "--mcp-server"}, 2, unavailable("the MCP server")},
            {{"--client-captures-status", "--mcp-bridge"}, 2, unavailable("the MCP bridge")},
            {{"--windows-service", "--remote-printer-inbox-status", "--inbox-root=/nonexistent"},
             0,
             "",
             "TOLM_REMOTE_PRINTER_INBOX ok=1 root=\"/nonexistent\" exists=0 rows=0 started=0 "
             "completed=0 cancelled=0 failed=0 raw=0 pdf=0 files=0 fileBytes=0 totalBytes=0 "
             "lastEvent=\"\" lastRequestId=0 lastSessionId=0 lastBytes=0 lastFileName=\"\" "
             "auditPath=\"/nonexistent/remote-printer-inbox-audit.jsonl\"\n"},
            {{"--remote-printer-status", "--windows-service-child"},
             2,
             unavailable("the Windows service")},
            {{"--remote-terminal-service-preflight", "--install-remote-printer"},
             2,
             unavailable("the remote printer tool")},
            {{"--version", "--approve-product-feature-session"},
             2,
             "",
             "TOLM_PRODUCT_FEATURE_PERMISSION ok=0 error=\"--session-id must be a non-zero "
             "uint32\"\n"},
            {{"--reset-host-certificate", "--version"}, 0, "", kVersionLine},
            {{"--rotate-host-cert", "--forget-host-trust", "host-a",
              "--trust-store-path=/nonexistent/store.txt"},
             0,
             "",
             "ToLM Trust Reset: host=host-a store=/nonexistent/store.txt\n"},
            {{"--windows-input-helper", "--print-route-summary"},
             0,
             "",
             "{\"connected\":false,\"natType\":\"\",\"selectedRoutePairType\":\"\","
             "\"requiresUdpPunchHole\":false,\"p2pRttMs\":0,\"routeFailureReason\":\"\","
             "\"lastError\":\"\"}\n"},
            {{"--stream-session", "--windows-input-helper"}, 2, unavailable("the input helper")},
            {{"--two-process-host", "--serve", "--stream-session"},
             2,
             unavailable("the stream session")},
            // After every handler declined: the bridge, then the start-up session.
            {{"--host", "--flutter-gui-bridge"}, 2, unavailable("the external interface bridge")},
            {{"--headless"}, 2, unavailable("the command-line session")},
        });
}

TEST(ProcessEntry, RoomViewerNameInAnyLetterCaseTakesOnlyItsOwnOptions) {
    const std::vector<Case> room_viewer_cases = {
        {{}, 64, ""},
        {{"--room-v2-controller-identity"}, 66, ""},  // no identity can be obtained yet
        {{"--room-v2-controller-identity", "extra"}, 64, ""},
        {{"--version"}, 64, ""},
        // No developer-only check and no other handler under this name.
        {{"--two-process-host"}, 64, ""},
        {{"--stream-session", "--room-v2-stream-session"}, 64, ""},
        {{"--terminal-popup"}, 2, unavailable("the terminal popup")},
        {{"--room-v2-stream-session"}, 2, unavailable("the stream session")},
    };
    ProcessSandbox sandbox;
    for (const char* name : {"pellaroroomviewer.exe", "PellaroRoomViewer.exe",
                             "PELLAROROOMVIEWER.EXE", "PellaroRoomViewer"}) {
        expect_cases(sandbox.copy_program(PELLARO_BINARY, name), room_viewer_cases);
    }
    for (const char* name : {"pellaroroomviewer.exe.old", "xpellaroroomviewer.exe"}) {
        expect_cases(sandbox.copy_program(PELLARO_BINARY, name),
                     {{{"--room-v2-controller-identity"}, 2, kInterfaceUnavailable}});
    }
}

}  // namespace
}  // namespace tolm::test
