#include "app/commands/command_handlers.h"
#include "app/commands/command_test_support.h"
#include "app/settings/records/client_status.h"

namespace tolm::app {
namespace {

using testing::CommandTest;

TEST(RouteSummary, TextValuesAreEscapedJson) {
    client::ClientStatus status;
    status.connected = true;
    status.nat_type = "full \"cone\"";
    status.route_pair = "host\\srflx";
    status.udp_punch_required = true;
    status.rtt_ms = 65535;
    status.route_failure_reason = "line\nbreak";
    status.last_error = "tab\there \x01";
    status.route = "direct";
    status.stun_probe_successes = 255;
    status.route_retries = 3;
    EXPECT_EQ(
        route_summary_json(status, true),
        R"({"connected":true,"natType":"full \"cone\"","selectedRoutePairType":"host\\srflx",)"
        R"("requiresUdpPunchHole":true,"p2pRttMs":65535,"routeFailureReason":"line\nbreak",)"
        R"("lastError":"tab\there \u0001","transportRoute":"direct","stunSuccessfulProbes":255,)"
        R"("routeRetryCount":3})");
    status.last_error = "bad \xff byte";
    const std::string short_form = route_summary_json(status, false);
    EXPECT_TRUE(short_form.ends_with("\"lastError\":\"bad \xef\xbf\xbd byte\"}")) << short_form;
}

TEST_F(CommandTest, RouteSummaryOutputsAndExitCodes) {
    const std::string short_form =
        "{\"connected\":false,\"natType\":\"\",\"selectedRoutePairType\":\"\","
        "\"requiresUdpPunchHole\":false,\"p2pRttMs\":0,\"routeFailureReason\":\"\","
        "\"lastError\":\"\"}\n";
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string out;
    };
    const Case cases[] = {
        // No computer to connect to: the session start refuses index 0.
        {{"--print-route-summary"}, 0, short_form},
        {{"--print-route-summary", "--backend", "local", "--timeout-ms", "-5"}, 0, short_form},
        {{"--print-route-summary", "--target-host-id", "pc\"1"},
         40,
         "{\"error\":\"host not found: pc\\\"1\"}\n"},
        {{"--print-route-summary", "--backend=https://backend.invalid"},
         40,
         "{\"error\":\"refresh_hosts failed: the computer list of a backend is not available "
         "in this build\"}\n"},
    };
    for (const Case& c : cases) {
        const testing::BinaryRun r = run(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.args.back();
        EXPECT_EQ(r.out, c.out) << c.args.back();
    }
}

}  // namespace
}  // namespace tolm::app
