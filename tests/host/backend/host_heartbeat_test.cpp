#include <gtest/gtest.h>

#include "host/backend/backend_client_fixture.h"
#include "host/backend/loopback_stun_server.h"

namespace tolm::host::testing {
namespace {

using nlohmann::json;

std::string empty_snapshot_ack() {
    return json::array({json{{"budSessionBindings", json::array()},
                             {"revision", std::string(64, 'a')},
                             {"total", 0},
                             {"page", 0},
                             {"complete", true},
                             {"nextCursor", nullptr}}})
        .dump();
}

class HostHeartbeat : public BackendClientTest {
  protected:
    void SetUp() override {
        BackendClientTest::SetUp();
        script->auto_reply = empty_snapshot_ack();
        status.sharing = true;
        status.public_address = "198.51.100.7";
        status.public_port = 40000;
        status.nat_type = "port_preserving";
        // The endpoint was just refreshed: no STUN probe in these heartbeats.
        client->endpoint_refreshed_at = BackendClient::Clock::now();
    }

    bool beat() {
        return client->send_heartbeat(status, HostRemoteTerminalPolicy::switched_off, false, error);
    }

    std::vector<std::string> events() {
        std::lock_guard lock(script->mutex);
        std::vector<std::string> out;
        for (const auto& c : script->commands) out.push_back(c.event);
        return out;
    }

    json last_report() {
        std::lock_guard lock(script->mutex);
        return json::parse(script->commands.back().payload);
    }

    std::string error;
};

using Events = std::vector<std::string>;

TEST_F(HostHeartbeat, FirstBeatSyncsThenPublishesOnlyChanges) {
    ASSERT_TRUE(beat()) << error;
    EXPECT_EQ(events(), (Events{"host:sync", "heartbeat"}));
    EXPECT_EQ(status.heartbeat_transport, "mqtt");
    EXPECT_FALSE(client->authoritative_sync_required.load());
    const auto report = last_report();
    EXPECT_EQ(report["publicAddress"], "198.51.100.7");
    EXPECT_EQ(report["udpPunchHole"], true);
    EXPECT_EQ(report["port"], config.listen_port);
    EXPECT_FALSE(report["networkInfo"].contains("candidates"));
    EXPECT_FALSE(report["networkInfo"]["upnp"].contains("status"));
    EXPECT_FALSE(report["mediaCapabilities"].contains("encoderCapabilities"));
    EXPECT_EQ(report["appVersion"], "1.0.140");

    ASSERT_TRUE(beat());
    EXPECT_EQ(events().size(), 2u);  // nothing new

    status.connected_clients = 1;
    ASSERT_TRUE(beat());
    EXPECT_EQ(events().size(), 3u);
    EXPECT_EQ(last_report()["inUse"], true);
}

TEST_F(HostHeartbeat, EndpointOnlyChangesWaitUnlessForced) {
    ASSERT_TRUE(beat());
    status.public_port = 40001;
    ASSERT_TRUE(beat());
    EXPECT_EQ(events().size(), 2u);
    client->route_refresh_requests |= 1u;  // "session:incoming"
    ASSERT_TRUE(beat());
    EXPECT_EQ(events().size(), 3u);
    EXPECT_EQ(last_report()["publicPort"], 40001);
}

TEST_F(HostHeartbeat, NetworkChangeWithoutRefreshWithdrawsTheEndpoint) {
    client->route_refresh_requests |= 2u;
    ASSERT_TRUE(beat()) << error;
    EXPECT_TRUE(status.public_address.empty());
    EXPECT_EQ(status.public_port, 0);
    EXPECT_EQ(status.nat_type, "unknown");
    EXPECT_EQ(status.route_kind, "host-host");
    EXPECT_EQ(status.route_change_count, 1u);
    EXPECT_EQ(client->endpoint_refreshed_at, BackendClient::Clock::time_point{});
    EXPECT_EQ(last_report()["udpPunchHole"], false);
}

TEST_F(HostHeartbeat, EndpointRefreshOnTheTransportSocketEveryTwentySecondsOrOnRequest) {
    test::LoopbackStunServer stun;
    TolmBudSocket* socket = nullptr;
    ASSERT_EQ(tolm_bud_socket_open_udp("127.0.0.1", 0, &socket), 0);
    client->transport_socket = socket;
    client->public_stun_servers.clear();  // loopback only
    client->config.stun_server = "127.0.0.1";
    client->config.stun_port = stun.port();
    client->config.listen_port = 0;
    client->endpoint_refreshed_at = {};

    ASSERT_TRUE(beat()) << error;
    EXPECT_EQ(stun.requests(), 1);
    EXPECT_EQ(status.public_address, "203.0.113.5");
    EXPECT_EQ(status.public_port, 41000);
    EXPECT_EQ(status.nat_type, "unknown");
    EXPECT_EQ(status.route_kind, "host-srflx");
    EXPECT_EQ(status.punch_state, "running");
    EXPECT_EQ(status.stun_refresh_count, 1u);
    EXPECT_EQ(status.route_change_count, 1u);

    ASSERT_TRUE(beat());
    EXPECT_EQ(stun.requests(), 1);  // refreshed moments ago
    client->route_refresh_requests |= 1u;
    ASSERT_TRUE(beat());
    EXPECT_EQ(stun.requests(), 2);
    EXPECT_EQ(status.stun_refresh_count, 2u);
    EXPECT_EQ(status.route_change_count, 1u);  // same endpoint
    client->transport_socket = nullptr;
    tolm_bud_socket_close(socket);
}

TEST_F(HostHeartbeat, NewBrokerSessionResyncsAndRepublishes) {
    ASSERT_TRUE(beat());
    script->epoch = 2;
    client->authoritative_sync_required = true;
    ASSERT_TRUE(beat()) << error;
    EXPECT_EQ(events(), (Events{"host:sync", "heartbeat", "host:sync", "heartbeat"}));
}

TEST_F(HostHeartbeat, FailuresAndStates) {
    script->alive = false;
    EXPECT_FALSE(beat());
    EXPECT_EQ(error, "MQTT signaling is not connected");

    script->alive = true;
    client->heartbeat_stop_requested = true;
    EXPECT_FALSE(beat());
    EXPECT_EQ(error, "heartbeat stopping");
    client->heartbeat_stop_requested = false;

    script->auto_reply = R"([{"budSessionBindings":"x"}])";
    EXPECT_FALSE(beat());
    EXPECT_EQ(error, "Invalid paged MQTT host snapshot");
}

TEST_F(HostHeartbeat, SharingOffRevokesEverythingAndGoesOffline) {
    const auto id = authorize("token", false);
    status.sharing = true;
    EXPECT_FALSE(client->send_offline_heartbeat(status, error));
    EXPECT_EQ(error, "offline heartbeat requires a stopped sharing state");
    status.sharing = false;
    ASSERT_TRUE(client->send_offline_heartbeat(status, error)) << error;
    EXPECT_EQ(status.heartbeat_transport, "mqtt-offline");
    EXPECT_FALSE(authorized(id));
    EXPECT_TRUE(events().empty());
}

TEST_F(HostHeartbeat, NoBackendMeansOffline) {
    config.backend_url.clear();
    auto offline = make_client();
    ASSERT_TRUE(
        offline->send_heartbeat(status, HostRemoteTerminalPolicy::switched_off, false, error));
    EXPECT_EQ(status.heartbeat_transport, "offline");
}

}  // namespace
}  // namespace tolm::host::testing
