// A fresh host against the local development backend over loopback: it
// registers with a device identity proof, gets its remote ID, heartbeats over
// signalling and answers a paged snapshot of its session bindings.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "host_backend_e2e_fixture.h"

namespace tolm::host {
namespace {

TEST_F(HostBackendEndToEnd, FreshHostRegistersWithItsDeviceIdentity) {
    auto client = make_client(backend->create_login("owner"));
    BackendRegistration reg;
    register_fresh_host(*client, reg);
}

TEST_F(HostBackendEndToEnd, RegisteredHostHeartbeatsAndAnswersAPagedSnapshot) {
    auto client = make_client(backend->create_login("owner"));
    BackendRegistration reg;
    register_fresh_host(*client, reg);
    if (HasFatalFailure()) return;
    std::string error;
    // Five bindings: the snapshot arrives as pages of four and one.
    for (int i = 0; i < 5; ++i) {
        devbackend::SessionOptions options;
        options.push = false;
        devbackend::SessionGrant grant;
        ASSERT_TRUE(backend->open_session(reg.host_id, options, grant, error)) << error;
    }

    HostStatus status;
    status.sharing = true;
    status.bud_fingerprint = bud_fingerprint;
    client->endpoint_refreshed_at = BackendClient::Clock::now();  // no STUN here
    if (!client->start_websocket_heartbeat() && !client->signaling)
        GTEST_SKIP() << "registration checked; the signalling client does not start in this build";
    bool beat = false;
    for (int i = 0; i < 300 && !beat; ++i) {
        beat = client->send_heartbeat(status, HostRemoteTerminalPolicy::switched_off, false, error);
        if (!beat) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(beat) << error;
    EXPECT_EQ(status.heartbeat_transport, "mqtt");
    EXPECT_FALSE(client->authoritative_sync_required.load());
    {
        std::lock_guard lock(client->bindings_mutex);
        EXPECT_EQ(client->binding_secrets.size(), 5u);
    }
    std::size_t pages = 0;
    for (const auto& command : backend->commands())
        if (command.type == "host:sync") ++pages;
    EXPECT_EQ(pages, 2u);
    bool reported = false;  // the report, under whichever name the session sends it
    for (const auto& command : backend->commands()) {
        if (command.host_id == reg.host_id &&
            (command.type == "heartbeat" || command.type == "host:metadata"))
            reported = true;
    }
    EXPECT_TRUE(reported);
    client->heartbeat_stop_requested = true;
}

}  // namespace
}  // namespace tolm::host
