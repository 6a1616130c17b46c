// The backend client's push events reach the running service through its
// handlers: most wake the heartbeat worker, "session:incoming" also asks for
// a network refresh, the direct MCP events go to the bridge and wake nobody.
#include <gtest/gtest.h>

#include "app/settings/temp_state_dir.h"
#include "host/service/host_service.h"
#include "host/service/host_service_rig.h"

namespace tolm::host::testing {
namespace {

TEST(HostBackendCallbacks, PushEventsWakeTheWorkerAsTheirNameSays) {
    tolm::test::TempStateDir dir;
    HostConfig config = rig_config("", "");
    config.enable_mdns = false;
    HostService service(config);
    ASSERT_TRUE(service.start()) << service.status_copy().last_error;
    BackendClient& client = *service.backend_client();

    struct Row {
        const char* event;
        bool wakes;
        bool network_refresh;
    };
    const Row rows[] = {
        {"session:incoming", true, true},          {"session:end", true, false},
        {"session:approval-request", true, false}, {"relay:requested", true, false},
        {"mcp.direct.call", false, false},         {"mcp.direct.connect", false, false},
        {"mcp.direct.wake", false, false},         {"mcp.direct.invalidated", false, false},
        {"mcp.direct.callx", true, false},  // only a prefix of a direct MCP event
        {"MCP.DIRECT.CALL", true, false},
    };
    for (const auto& row : rows) {
        client.route_refresh_requests = 0;
        const auto before = service.heartbeat_wake_sequence();
        client.push_event_callback(row.event, "{}");
        EXPECT_EQ(service.heartbeat_wake_sequence() > before, row.wakes) << row.event;
        EXPECT_EQ((client.route_refresh_requests.load() & 1u) != 0, row.network_refresh)
            << row.event;
    }

    // An inbound wake only wakes; a channel that became ready asks for a heartbeat.
    const auto before = service.heartbeat_wake_sequence();
    client.inbound_wake_callback();
    EXPECT_EQ(service.heartbeat_wake_sequence(), before + 1);
    client.push_channel_ready_callback();
    EXPECT_EQ(service.heartbeat_wake_sequence(), before + 2);

    // After stop the binding slots are empty.
    service.stop();
    EXPECT_EQ(service.backend_client(), nullptr);
}

}  // namespace
}  // namespace tolm::host::testing
