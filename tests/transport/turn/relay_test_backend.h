#pragma once

// A stand-in for the backend side of an enterprise relay session, and the
// routing of the relay provider's well-known TURN ports to a loopback coturn.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "transport/stun/coturn_server.h"
#include "transport/turn/enterprise_relay.h"

namespace tolm::test {

namespace ti = tolm::integration;

inline constexpr const char* kTestTurnHost = "relay.pellaro.test";

// A stand-in for the backend: hands out grants and swaps the two sides' addresses.
class FakeBackend {
  public:
    explicit FakeBackend(std::vector<std::string> urls) : urls_(std::move(urls)) {}

    ti::EnterpriseRelayExchanges exchanges() {
        ti::EnterpriseRelayExchanges e;
        e.request = [this](const ti::EnterpriseRelayRequest& r, ti::EnterpriseRelayGrant& g,
                           std::string&) {
            g.enabled = true;
            g.provider = ti::kEnterpriseRelayProvider;
            g.session_token = r.session_token;
            g.role = r.role;
            g.relay_generation = 1;
            g.expires_at_ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1))
                    .count();
            g.ice_servers.push_back({urls_, CoturnServer::kUser, CoturnServer::kPassword});
            return true;
        };
        e.publish = [this](const ti::EnterpriseRelayRequest& r, const ti::EnterpriseRelayGrant&,
                           const TolmBudEndpoint& relayed, std::string& error) {
            std::lock_guard lock(mutex_);
            ++publishes_;
            if (reject_publish_) {
                error = "Enterprise relay endpoint was rejected.";
                return false;
            }
            published_[r.role] = relayed;
            return true;
        };
        e.poll_peer = [this](const ti::EnterpriseRelayRequest& r, const ti::EnterpriseRelayGrant&,
                             TolmBudEndpoint& peer, bool& ready, std::string&) {
            std::lock_guard lock(mutex_);
            ready = false;
            const auto other = published_.find(r.role == "host" ? "client" : "host");
            if (other == published_.end()) return true;
            peer = other->second;
            ready = true;
            return true;
        };
        return e;
    }

    std::mutex mutex_;
    std::map<std::string, TolmBudEndpoint> published_;
    std::vector<std::string> urls_;
    bool reject_publish_ = false;
    int publishes_ = 0;
};

inline ti::EnterpriseRelayRequest request_for(const char* role) {
    ti::EnterpriseRelayRequest r;
    r.session_token = "session-token";
    r.role = role;
    return r;
}

// Routes the relay's well-known ports to the test's coturn and counts attempts.
struct Routing {
    explicit Routing(uint16_t port) {
        ti::set_enterprise_relay_turn_host_for_test(kTestTurnHost);
        ti::set_enterprise_relay_target_rewrite_for_test(
            [this, port](std::string& host, uint16_t& p) {
                attempts.push_back(p);
                host = "127.0.0.1";
                p = port;
            });
    }
    ~Routing() {
        ti::set_enterprise_relay_turn_host_for_test("");
        ti::set_enterprise_relay_target_rewrite_for_test(nullptr);
        ti::set_enterprise_relay_exchanges({});
    }
    std::vector<uint16_t> attempts;
};

}  // namespace tolm::test
