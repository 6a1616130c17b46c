#pragma once

// What the host service tests share: a configuration that stays on loopback
// (no public STUN, no UPnP, mDNS through fake sockets), the seams that keep
// it there, and a bounded wait.

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "backend/dev_backend.h"
#include "host/backend/mdns_fake_sockets.h"
#include "host/service/host_service.h"

namespace tolm::host::testing {

// Waits for a condition; bounded so a fault fails the test instead of hanging it.
template <typename Condition>
bool eventually(Condition condition, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// A first listen port per test process, so parallel runs rarely meet; start
// moves on from a taken one by itself.
inline std::uint16_t rig_listen_port() {
    return static_cast<std::uint16_t>(20000 + (static_cast<unsigned>(::getpid()) * 37u) % 30000u);
}

inline HostConfig rig_config(const std::string& backend_url, const std::string& token) {
    HostConfig config;
    config.backend_url = backend_url;
    config.auth_token = token;
    config.stun_server.clear();
    config.listen_port = rig_listen_port();
    config.enable_upnp = false;
    config.enable_mdns = true;
    return config;
}

inline HostServiceSeams rig_seams(
    SignalingChannelFactory signaling,
    std::shared_ptr<FakeSockets::Shared> announced = std::make_shared<FakeSockets::Shared>()) {
    HostServiceSeams seams;
    seams.signaling_factory = std::move(signaling);
    seams.mdns_sockets = [announced] { return std::make_unique<FakeSockets>(announced); };
    seams.prepare_backend_client = [](BackendClient& client) {
        client.public_stun_servers.clear();  // loopback only
        client.endpoint_refreshed_at = BackendClient::Clock::now();
    };
    return seams;
}

}  // namespace tolm::host::testing
