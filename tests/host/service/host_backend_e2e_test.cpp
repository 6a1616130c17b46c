// A host service against the development backend over loopback: the push
// channel comes up over wss, an authoritative snapshot is applied, a session
// binding arrives by push event and the host's transport admits a peer that
// presents it, refuses one without it, and refuses it once it is revoked.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "app/settings/device_identity/device_identity.h"
#include "app/settings/temp_state_dir.h"
#include "backend/dev_backend.h"
#include "backend/process.h"
#include "host/service/host_service.h"
#include "host/service/host_service_rig.h"
#include "transport/hub/hub_test_support.h"

namespace tolm::host::testing {
namespace {

using devbackend::DevBackend;
using tolm::test::Recorder;
using tolm::test::Transport;

class HostBackendEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        if (devbackend::find_program("mosquitto").empty() ||
            devbackend::find_program("openssl").empty()) {
            GTEST_SKIP() << "mosquitto or openssl is not installed";
        }
        std::string error;
        backend = DevBackend::start({}, error);
        ASSERT_TRUE(backend) << error;
        setenv("TOLM_CURL_CA_BUNDLE", backend->ca_file().c_str(), 1);

        integration::WsSignalingOptions options;
        options.broker_domain = backend->broker_domain();
        options.connect_to = backend->broker_connect_to();
        options.ca_file = backend->ca_file();
        service = std::make_unique<HostService>(
            rig_config(backend->base_url(), backend->create_login("owner")),
            rig_seams([options] { return make_ws_signaling_channel(options); }));
        ASSERT_TRUE(service->start()) << service->status_copy().last_error;
        host_id = service->registration().host_id;
        ASSERT_FALSE(host_id.empty());
        // The peers pin the host's transport identity.
        char path[TOLM_BUD_IDENTITY_PATH_MAX] = {};
        ASSERT_EQ(tolm_bud_identity_default_paths(
                      ensure_device_identity().key_folder.string().c_str(), path),
                  0);
        ASSERT_EQ(tolm_bud_identity_load(path, &identity.key), 0);
        BackendClient& client = *service->backend_client();
        if (client.signaling == nullptr) {
            GTEST_SKIP() << "the signalling client does not start in this build";
        }
        ASSERT_TRUE(eventually([&] {
            return client.push_channel_ready() && client.synced_epoch != 0;
        })) << "push channel never became ready and synced";
    }

    void TearDown() override {
        if (service) service->stop();
        service.reset();
        backend.reset();
        unsetenv("TOLM_CURL_CA_BUNDLE");
    }

    // Whether a client presenting `binding` (or none) opens a peer on the host.
    bool admitted(const tolm::test::BindingPair* binding, Recorder& events, Transport& client) {
        TolmBudTransport* host = service->transport();
        TolmBudTransportStats before{};
        tolm_bud_transport_get_stats(host, &before);
        client = tolm::test::make_client(&events, identity, binding);
        EXPECT_EQ(tolm::test::connect_to(client.get(), host), 0);
        TolmBudTransportStats stats{};
        EXPECT_TRUE(eventually([&] {
            tolm_bud_transport_get_stats(host, &stats);
            return stats.peers_opened > before.peers_opened ||
                   stats.opens_rejected > before.opens_rejected;
        }));
        if (stats.peers_opened == before.peers_opened) return false;
        // The peer counts as admitted once its own side finished the handshake.
        EXPECT_TRUE(events.wait([&] { return !events.connected.empty(); }));
        return true;
    }

    test::TempStateDir dir;
    std::unique_ptr<DevBackend> backend;
    tolm::test::Identity identity;
    std::string host_id;
    std::unique_ptr<HostService> service;
};

tolm::test::BindingPair pair_of(const devbackend::SessionGrant& grant) {
    tolm::test::BindingPair pair(0);
    std::copy(grant.binding_id_bytes.begin(), grant.binding_id_bytes.end(), pair.id);
    std::copy(grant.secret_bytes.begin(), grant.secret_bytes.end(), pair.key);
    return pair;
}

TEST_F(HostBackendEndToEnd, PushedBindingAdmitsItsPeerUntilRevoked) {
    std::string error;
    devbackend::SessionGrant grant;
    ASSERT_TRUE(backend->open_session(host_id, {}, grant, error)) << error;
    const std::string raw_id(reinterpret_cast<const char*>(grant.binding_id_bytes.data()), 32);
    ASSERT_TRUE(eventually([&] {
        const auto ids = service->admitted_bindings();
        return std::find(ids.begin(), ids.end(), raw_id) != ids.end();
    }));

    const auto binding = pair_of(grant);
    Recorder without_events, with_events, stranger_events, again_events;
    Transport without, with, stranger, again;
    EXPECT_FALSE(admitted(nullptr, without_events, without));
    const tolm::test::BindingPair unknown(9);
    EXPECT_FALSE(admitted(&unknown, stranger_events, stranger));
    ASSERT_TRUE(admitted(&binding, with_events, with));

    // The backend ends the session: the binding is revoked, its peer closed
    // and a new peer presenting it refused.
    ASSERT_TRUE(backend->end_session(host_id, grant, error)) << error;
    ASSERT_TRUE(with_events.wait([&] { return !with_events.closed.empty(); }));
    EXPECT_TRUE(eventually([&] { return service->admitted_bindings().empty(); }));
    EXPECT_FALSE(admitted(&binding, again_events, again));
}

TEST_F(HostBackendEndToEnd, LocalDisconnectRevokesAndReportsTheSessionEnd) {
    std::string error;
    devbackend::SessionGrant grant;
    ASSERT_TRUE(backend->open_session(host_id, {}, grant, error)) << error;
    const std::string raw_id(reinterpret_cast<const char*>(grant.binding_id_bytes.data()), 32);
    ASSERT_TRUE(eventually([&] { return !service->admitted_bindings().empty(); }));
    const auto binding = pair_of(grant);
    Recorder events, again_events;
    Transport client, again;
    ASSERT_TRUE(admitted(&binding, events, client));

    ASSERT_TRUE(service->disconnect_client(raw_id, 0));
    ASSERT_TRUE(events.wait([&] { return !events.closed.empty(); }));
    EXPECT_FALSE(admitted(&binding, again_events, again));
    const auto end = backend->wait_for_command("session:end", std::chrono::seconds(20));
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->payload.value("sessionToken", ""), grant.session_token);
    EXPECT_EQ(end->payload.value("reason", ""), "host-ended");
}

}  // namespace
}  // namespace tolm::host::testing
