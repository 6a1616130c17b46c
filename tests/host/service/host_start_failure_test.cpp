// Start through failing seams: each failure either rolls the host back with
// its reason in the status, or leaves a degraded host running. These hosts
// have no backend, so they stay on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "app/settings/device_identity/device_identity.h"
#include "app/settings/temp_state_dir.h"
#include "base/log/event_log.h"
#include "host/service/host_service.h"
#include "host/service/host_service_rig.h"
#include "platform/fs/file_lock.h"

namespace tolm::host::testing {
namespace {

// The system's calls, except for the ones a test tells to fail.
class FailingStartLayer : public HostStartLayer {
  public:
    bool fail_terminal_executor = false;
    bool fail_background_executor = false;
    bool fail_ticket_key = false;
    bool fail_certificate = false;
    int transport_result = 0;
    int listen_result = 0;
    int listens = 0;

    bool start_executor(TaskExecutor& executor, std::uint64_t workers, const std::string& name,
                        std::uint64_t capacity) override {
        if (name == "tolm-terminal" && fail_terminal_executor) return false;
        if (name == "tolm-host-bg" && fail_background_executor) return false;
        return HostStartLayer::start_executor(executor, workers, name, capacity);
    }
    int load_ticket_key(const std::string& path, std::uint8_t key[32],
                        std::uint32_t* generated) override {
        if (fail_ticket_key) return -1;
        return HostStartLayer::load_ticket_key(path, key, generated);
    }
    bool ensure_certificate_bundle(const TolmHostCertificatePaths& paths, const std::string& name,
                                   std::string& error) override {
        if (fail_certificate) {
            error = "certificate store refused the bundle";
            return false;
        }
        return HostStartLayer::ensure_certificate_bundle(paths, name, error);
    }
    int create_transport(const TolmBudTransportConfig& config,
                         const TolmBudTransportPeerCallbacks& callbacks,
                         TolmBudTransport** transport) override {
        seen_bind_address = config.bind_address != nullptr ? config.bind_address : "";
        seen_ticket_key = config.ticket_key != nullptr;
        if (transport_result != 0) {
            // The transport owns the socket from creation on, failures included.
            if (config.listen_socket != nullptr) tolm_bud_socket_close(config.listen_socket);
            return transport_result;
        }
        return HostStartLayer::create_transport(config, callbacks, transport);
    }
    int listen(TolmQuicSession* session) override {
        ++listens;
        if (listen_result != 0) return listen_result;
        return HostStartLayer::listen(session);
    }

    std::string seen_bind_address;
    bool seen_ticket_key = false;
};

class HostStartFailure : public ::testing::Test {
  protected:
    std::unique_ptr<HostService> make(HostConfig config = rig_config("", "")) {
        config.enable_mdns = false;
        HostServiceSeams seams;
        seams.start_layer = layer;
        return std::make_unique<HostService>(config, seams);
    }

    tolm::test::TempStateDir dir;
    std::shared_ptr<FailingStartLayer> layer = std::make_shared<FailingStartLayer>();
};

TEST_F(HostStartFailure, FatalFailuresRollBackWithTheirReason) {
    struct Row {
        const char* name;
        std::function<void(FailingStartLayer&)> arrange;
        std::string error;
    };
    const Row rows[] = {
        {"terminal executor", [](FailingStartLayer& l) { l.fail_terminal_executor = true; },
         "failed to start terminal request workers"},
        {"certificate bundle", [](FailingStartLayer& l) { l.fail_certificate = true; },
         "certificate store refused the bundle"},
        {"transport creation", [](FailingStartLayer& l) { l.transport_result = -7; },
         "failed to create BUD host transport: -7"},
    };
    for (const auto& row : rows) {
        *layer = FailingStartLayer{};
        row.arrange(*layer);
        auto service = make();
        EXPECT_FALSE(service->start()) << row.name;
        const auto status = service->status_copy();
        EXPECT_EQ(status.last_error, row.error) << row.name;
        EXPECT_FALSE(status.sharing) << row.name;
        EXPECT_FALSE(service->running()) << row.name;
        EXPECT_EQ(service->transport(), nullptr) << row.name;
        EXPECT_EQ(service->backend_client(), nullptr) << row.name;
        EXPECT_FALSE(service->identity_key_present()) << row.name;
    }
}

TEST_F(HostStartFailure, ARequiredPortThatIsTakenIsTriedOnce) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::uint16_t port = ntohs(address.sin_port);

    HostConfig config = rig_config("", "");
    config.listen_port = port;
    config.listen_port_strict = true;
    auto service = make(config);
    EXPECT_FALSE(service->start());
    EXPECT_EQ(service->status_copy().last_error,
              "Required BUD UDP port is unavailable: " + std::to_string(port));
    EXPECT_EQ(layer->listens, 0);
    ::close(fd);
}

TEST_F(HostStartFailure, EightFailedListenersLeaveTheLastMessage) {
    layer->listen_result = -9;
    auto service = make();
    EXPECT_FALSE(service->start());
    EXPECT_EQ(layer->listens, 8);
    const auto status = service->status_copy();
    EXPECT_EQ(status.last_error.rfind("failed to start BUD host listener on UDP ", 0), 0u)
        << status.last_error;
    EXPECT_NE(status.last_error.find(": -9"), std::string::npos);
}

TEST_F(HostStartFailure, DegradedStartsKeepTheHostRunning) {
    // No ticket key: the transport runs without resumption. No background
    // executor: its work falls back to the tick.
    layer->fail_ticket_key = true;
    layer->fail_background_executor = true;
    HostConfig config = rig_config("", "");
    config.enable_upnp = true;
    auto service = make(config);
    ASSERT_TRUE(service->start()) << service->status_copy().last_error;
    EXPECT_TRUE(service->running());
    EXPECT_FALSE(service->ticket_key_present());
    EXPECT_FALSE(layer->seen_ticket_key);
    EXPECT_TRUE(service->identity_key_present());
    EXPECT_NE(service->transport(), nullptr);
    EXPECT_TRUE(service->tick_once());
    service->stop();
    EXPECT_FALSE(service->tick_once());
    EXPECT_FALSE(service->identity_key_present() && service->transport() != nullptr);
}

TEST_F(HostStartFailure, AHostWithoutBackendListensOnLoopbackUnlessAnAddressIsNamed) {
    {
        auto service = make();
        ASSERT_TRUE(service->start()) << service->status_copy().last_error;
        EXPECT_EQ(layer->seen_bind_address, "127.0.0.1");
        EXPECT_TRUE(service->ticket_key_present());
        EXPECT_TRUE(layer->seen_ticket_key);
    }
    const auto warnings = [] {
        std::lock_guard lock(debug_log_mutex());
        const auto& lines = debug_log_lines();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("gets full control of this computer") != std::string::npos;
        });
    };
    const auto before = warnings();
    HostConfig config = rig_config("", "");
    config.bind_address = "127.0.0.1";
    auto service = make(config);
    ASSERT_TRUE(service->start()) << service->status_copy().last_error;
    EXPECT_EQ(layer->seen_bind_address, "127.0.0.1");
    EXPECT_EQ(warnings(), before + 1);
}

TEST_F(HostStartFailure, ASecondHostOnTheSameIdentityIsRefused) {
    const auto folder = ensure_device_identity().key_folder;
    platform::ScopedFileUpdateLock first_host(folder / "host-runtime");
    ASSERT_TRUE(first_host.locked);
    auto service = make(rig_config("https://backend.invalid", "token"));
    EXPECT_FALSE(service->start());
    const auto status = service->status_copy();
    EXPECT_EQ(status.last_error,
              "HOST_ALREADY_RUNNING: Another Pellaro host is already running for this computer.");
    EXPECT_EQ(status.support_error.code, SupportError::host_startup);
    EXPECT_TRUE(service->stopping());
}

}  // namespace
}  // namespace tolm::host::testing
