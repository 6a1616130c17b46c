#include <gtest/gtest.h>

#include "app/settings/records/host_status.h"

namespace tolm::host {
namespace {

// The backend fields ride in a base of the status record; copies and moves
// of the record must carry them like its own fields.
TEST(HostBackendStatusRecord, CopyAndMoveCarryBackendFields) {
    HostStatus s;
    s.heartbeat_transport = "mqtt";
    s.mqtt_heartbeats_sent = 7;
    s.route_preflight_attempts = 3;
    s.last_backend_error = "HTTP 401: Login session was revoked";
    s.remote_id = "123456789";

    HostStatus copy = s;
    EXPECT_EQ(copy.heartbeat_transport, "mqtt");
    EXPECT_EQ(copy.mqtt_heartbeats_sent, 7u);
    EXPECT_EQ(copy.route_preflight_attempts, 3u);

    HostStatus assigned;
    assigned = copy;
    EXPECT_EQ(assigned.last_backend_error, "HTTP 401: Login session was revoked");

    HostStatus moved = std::move(s);
    EXPECT_EQ(moved.heartbeat_transport, "mqtt");
    EXPECT_EQ(moved.remote_id, "123456789");
    EXPECT_TRUE(s.heartbeat_transport.empty());
}

}  // namespace
}  // namespace tolm::host
