#include "host/service/upnp_upkeep.h"

#include <gtest/gtest.h>

#include "integration/upnp_mapper/fake_gateway.h"

namespace tolm::host {
namespace {

TEST(UpnpAddressFilter, OnlyPublicUnicastIpv4IsPublished) {
    const struct {
        const char* address;
        bool published;
    } rows[] = {
        {"203.0.113.7", true},     {"100.128.0.7", true},
        {"223.255.255.255", true}, {"192.168.1.1", false},
        {"100.64.0.1", false},     {"100.127.255.255", false},
        {"10.1.2.3", false},       {"172.16.0.1", false},
        {"172.31.255.255", false}, {"172.32.0.1", true},
        {"127.0.0.1", false},      {"169.254.3.4", false},
        {"0.1.2.3", false},        {"224.0.0.1", false},
        {"240.0.0.1", false},      {"203.0.113.7x", false},
        {"203.0.113.7 ", false},   {"203.0.113", false},
        {"203.0.113.256", false},  {"", false},
        {"gateway.lan", false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(upnp_public_ipv4_address(row.address), row.published) << row.address;
    }
}

// The upkeep against the loopback gateway; jobs are kept and run by the test
// in place of the background executor.
class UpnpUpkeepTest : public ::testing::Test {
  protected:
    void SetUp() override {
        config.enable_upnp = true;
        UpnpUpkeepHooks hooks;
        hooks.stopping = [this] { return stopping; };
        hooks.submit = [this](std::function<void()> job) {
            if (refuse) return false;
            jobs.push_back(std::move(job));
            return true;
        };
        hooks.request_backend_heartbeat = [this] { ++heartbeats; };
        hooks.default_route_address = [] { return std::string("127.0.0.1"); };
        upkeep = std::make_unique<UpnpUpkeep>(hooks);
        upkeep->mapper().set_ssdp_daemon_socket(gateway.ssdp_socket());
        upkeep->arm();
    }
    void run_jobs() {
        auto pending = std::move(jobs);
        jobs.clear();
        for (auto& job : pending) job();
    }

    integration::testing::FakeGateway gateway;
    HostConfig config;
    HostStatus status;
    bool stopping = false;
    bool refuse = false;
    int heartbeats = 0;
    std::vector<std::function<void()>> jobs;
    std::unique_ptr<UpnpUpkeep> upkeep;
    SteadyNs now = 1000 * kNsPerSecond;
};

TEST_F(UpnpUpkeepTest, MapsPublishesAndAsksForAHeartbeatOnlyOnChange) {
    upkeep->maintain_upnp_mapping(config, now, 41234, status);
    ASSERT_EQ(jobs.size(), 1u);
    upkeep->maintain_upnp_mapping(config, now + 2 * kNsPerSecond, 41234, status);
    EXPECT_EQ(jobs.size(), 1u);  // one job at a time
    run_jobs();
    EXPECT_FALSE(upkeep->job_in_flight());
    const auto entries = gateway.entries();
    ASSERT_EQ(entries.count(41234), 1u);
    EXPECT_EQ(entries.at(41234).description, kUpnpMappingDescription);
    EXPECT_EQ(entries.at(41234).client, "127.0.0.1");
    EXPECT_EQ(entries.at(41234).lease, "3600");

    now += 2 * kNsPerSecond;
    upkeep->maintain_upnp_mapping(config, now, 41234, status);
    EXPECT_TRUE(status.upnp_active);
    EXPECT_EQ(status.upnp_state, upkeep->mapper().status());
    EXPECT_EQ(status.upnp_external_address, "100.128.0.7");
    EXPECT_EQ(status.upnp_external_port, 41234);
    EXPECT_EQ(heartbeats, 1);

    // Later jobs refresh; an identical result asks for nothing.
    ASSERT_EQ(jobs.size(), 1u);
    run_jobs();
    EXPECT_EQ(gateway.discoveries(), 1);
    now += 2 * kNsPerSecond;
    upkeep->maintain_upnp_mapping(config, now, 41234, status);
    EXPECT_EQ(heartbeats, 1);
    EXPECT_TRUE(status.upnp_active);
}

TEST_F(UpnpUpkeepTest, PrivateWanAddressIsMappedButNotPublished) {
    gateway.set_wan_address("192.168.1.1");
    upkeep->maintain_upnp_mapping(config, now, 41235, status);
    run_jobs();
    upkeep->maintain_upnp_mapping(config, now + kNsPerSecond, 41235, status);
    EXPECT_TRUE(status.upnp_active);
    EXPECT_EQ(status.upnp_external_address, "");
    EXPECT_EQ(status.upnp_external_port, 0);
}

TEST_F(UpnpUpkeepTest, NothingStartsWhenOffNotListeningOrTooSoon) {
    config.enable_upnp = false;
    status.upnp_state = "kept";
    upkeep->maintain_upnp_mapping(config, now, 41236, status);
    EXPECT_TRUE(jobs.empty());
    EXPECT_EQ(status.upnp_state, "kept");

    config.enable_upnp = true;
    upkeep->maintain_upnp_mapping(config, now, 0, status);  // not listening yet
    EXPECT_TRUE(jobs.empty());
    upkeep->maintain_upnp_mapping(config, now, 41236, status);  // the next attempt was not moved
    ASSERT_EQ(jobs.size(), 1u);
    run_jobs();
    upkeep->maintain_upnp_mapping(config, now + kNsPerSecond - 1, 41236, status);
    EXPECT_TRUE(jobs.empty());  // attempts are a second apart
}

TEST_F(UpnpUpkeepTest, RefusedSubmissionAndStoppingJob) {
    refuse = true;
    status.upnp_active = true;
    status.upnp_external_address = "203.0.113.7";
    upkeep->maintain_upnp_mapping(config, now, 41237, status);
    EXPECT_FALSE(status.upnp_active);
    EXPECT_EQ(status.upnp_state, "background-executor-unavailable");
    EXPECT_EQ(status.upnp_external_address, "");
    EXPECT_FALSE(upkeep->job_in_flight());

    refuse = false;
    now += kNsPerSecond;
    upkeep->maintain_upnp_mapping(config, now, 41237, status);
    ASSERT_EQ(jobs.size(), 1u);
    stopping = true;
    run_jobs();  // finds the service stopping: stores nothing, maps nothing
    EXPECT_FALSE(upkeep->job_in_flight());
    EXPECT_TRUE(gateway.entries().empty());
    stopping = false;
    upkeep->maintain_upnp_mapping(config, now + kNsPerSecond, 41237, status);
    EXPECT_EQ(status.upnp_state, "background-executor-unavailable");
}

}  // namespace
}  // namespace tolm::host
