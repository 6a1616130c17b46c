// The host service's backend road against the local development backend:
// start registers the device and announces it on the LAN, the worker's
// heartbeat reaches the backend, stop reports the host offline.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "host/service/host_service.h"
#include "host/service/host_service_rig.h"
#include "host_backend_e2e_fixture.h"
#include "mdns_fake_sockets.h"

namespace tolm::host {
namespace {

bool contains(const std::vector<std::uint8_t>& packet, const std::string& text) {
    return std::search(packet.begin(), packet.end(), text.begin(), text.end()) != packet.end();
}

TEST_F(HostBackendEndToEnd, HostServiceRegistersHeartbeatsAndGoesOffline) {
    auto announced = std::make_shared<FakeSockets::Shared>();
    HostService service(testing::rig_config(backend->base_url(), backend->create_login("owner")),
                        testing::rig_seams(signaling_factory(), announced));

    ASSERT_TRUE(service.start()) << service.status_copy().last_error;
    ASSERT_TRUE(service.running());
    const auto reg = service.registration();
    ASSERT_EQ(reg.remote_id.size(), 9u);
    EXPECT_TRUE(std::all_of(reg.remote_id.begin(), reg.remote_id.end(),
                            [](char c) { return c >= '0' && c <= '9'; }));
    EXPECT_EQ(backend->remote_id(reg.host_id), reg.remote_id);
    const auto stored = backend->registration(reg.host_id);
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["budFingerprint"], bud_fingerprint);
    auto status = service.status_copy();
    EXPECT_TRUE(status.registered);
    EXPECT_TRUE(status.sharing);
    EXPECT_EQ(status.remote_id, reg.remote_id);
    EXPECT_TRUE(status.mdns_active);
    std::size_t announcements = 0;
    {
        std::lock_guard lock(announced->mutex);
        announcements = announced->multicast.size();
        ASSERT_GE(announcements, 1u);
        EXPECT_TRUE(contains(announced->multicast.front(), reg.host_id));
    }

    if (service.backend_client()->signaling == nullptr)
        GTEST_SKIP() << "registration checked; the signalling client does not start in this build";
    // The worker publishes its status after the backend has taken the heartbeat, so
    // wait for both.
    bool stored_heartbeat = false;
    bool reported = false;
    for (int i = 0; i < 300 && !(stored_heartbeat && reported); ++i) {
        stored_heartbeat = backend->host_metadata(reg.host_id).has_value();
        reported = service.status_copy().heartbeat_transport == "mqtt";
        if (!(stored_heartbeat && reported))
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(stored_heartbeat) << service.status_copy().last_error;
    EXPECT_EQ(service.status_copy().heartbeat_transport, "mqtt");

    service.stop();
    status = service.status_copy();
    EXPECT_EQ(status.heartbeat_transport, "mqtt-offline");
    EXPECT_FALSE(status.sharing);
    EXPECT_FALSE(status.registered);
    EXPECT_FALSE(status.mdns_active);
    std::lock_guard lock(announced->mutex);
    EXPECT_GT(announced->multicast.size(), announcements);  // the goodbye
}

TEST_F(HostBackendEndToEnd, HostServiceDoesNotStartWhenRegistrationFails) {
    auto announced = std::make_shared<FakeSockets::Shared>();
    HostService service(testing::rig_config(backend->base_url(), "not-a-login"),
                        testing::rig_seams(signaling_factory(), announced));

    EXPECT_FALSE(service.start());
    EXPECT_EQ(service.transport(), nullptr);
    EXPECT_FALSE(service.running());
    EXPECT_EQ(service.backend_client(), nullptr);
    const auto status = service.status_copy();
    EXPECT_EQ(status.last_error.rfind("Host registration failed: ", 0), 0u) << status.last_error;
    EXPECT_FALSE(status.registered);
    EXPECT_EQ(status.support_error.code, SupportError::backend_request);
    std::lock_guard lock(announced->mutex);
    EXPECT_TRUE(announced->multicast.empty());
}

}  // namespace
}  // namespace tolm::host
