#include "host/backend/host_addresses.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "host/backend/loopback_stun_server.h"
#include "transport/stun/reachability.h"

namespace tolm::host {
namespace {

using Strings = std::vector<std::string>;

TEST(HostLanAddresses, BindAddressFiltersTheList) {
    const Strings machine{"192.168.1.2", "10.0.0.5"};
    using backend_endpoint_detail::lan_ipv4_for_listener;
    for (const char* any : {"", "::", "0.0.0.0"})
        EXPECT_EQ(lan_ipv4_for_listener(machine, any), machine);
    EXPECT_EQ(lan_ipv4_for_listener(machine, "10.0.0.5"), Strings{"10.0.0.5"});
    EXPECT_TRUE(lan_ipv4_for_listener(machine, "10.0.0.6").empty());
}

TEST(HostLanAddresses, MachineListHoldsOnlyPrivateNonLoopbackAddresses) {
    for (const auto& address : local_lan_ipv4_addresses()) {
        EXPECT_FALSE(address.starts_with("127.")) << address;
        EXPECT_TRUE(private_or_loopback_ipv4(address)) << address;
    }
}

TEST(HostDisplayName, AutomaticNameUsesTheMachineName) {
    HostConfig config;
    EXPECT_EQ(host_display_name(config, "desk-7"), "desk-7");
    EXPECT_EQ(host_display_name(config, ""), "Pellaro Host");
    config.name = "Studio";
    EXPECT_EQ(host_display_name(config, "desk-7"), "Studio");
}

TEST(HostPublicEndpoint, PrivateOrLoopbackTextTest) {
    for (const char* yes :
         {"localhost", "127.0.0.9", "10.2.3.4", "192.168.0.1", "172.16.0.1", "172.31.255.255"})
        EXPECT_TRUE(private_or_loopback_ipv4(yes)) << yes;
    for (const char* no : {"172.15.0.1", "172.32.0.1", "192.169.0.1", "198.51.100.7", "::1", ""})
        EXPECT_FALSE(private_or_loopback_ipv4(no)) << no;
}

TEST(HostPublicEndpoint, BackendReplyOverridesWithPublicAddressesOnly) {
    BackendRegistration reg;
    reg.public_port = 40000;
    reg.local_port = 48000;
    apply_public_endpoint_from_response({{"publicIP", "198.51.100.7"}, {"publicPort", 70000}}, reg);
    EXPECT_EQ(reg.public_address, "198.51.100.7");
    EXPECT_EQ(reg.public_port, 40000);
    EXPECT_TRUE(reg.udp_punch_hole_available);

    BackendRegistration fresh;
    fresh.local_port = 48000;
    apply_public_endpoint_from_response({{"publicAddress", "198.51.100.8"}, {"publicPort", 0}},
                                        fresh);
    EXPECT_EQ(fresh.public_port, 48000);

    apply_public_endpoint_from_response(
        {{"publicAddress", "198.51.100.9"},
         {"data", {{"externalAddress", "203.0.113.4"}, {"externalPort", 41000}}}},
        fresh);
    EXPECT_EQ(fresh.public_address, "203.0.113.4");
    EXPECT_EQ(fresh.public_port, 41000);

    // A present but empty "publicAddress" wins over "publicIP"; then "wanAddress" is read.
    apply_public_endpoint_from_response(
        {{"publicAddress", ""}, {"publicIP", "198.51.100.1"}, {"wanAddress", "10.0.0.1"}}, fresh);
    EXPECT_EQ(fresh.public_address, "203.0.113.4");
}

TolmStunProbeResult answered(const char* address, std::uint16_t port, std::uint16_t ms) {
    TolmStunProbeResult r{};
    r.answered = 1;
    r.mapped.address = inet_addr(address);
    r.mapped.port = port;
    std::snprintf(r.mapped.text, sizeof r.mapped.text, "%s", address);
    r.elapsed_ms = ms;
    return r;
}

TEST(HostPublicEndpoint, SilentServersKeepTheEndpointAndReportTheLastStatus) {
    HostConfig config;
    config.stun_server = "stun.test";
    BackendRegistration reg;
    reg.public_address = "198.51.100.7";
    reg.public_port = 40000;
    Strings asked;
    std::string error;
    const bool ok = discover_public_endpoint_with(
        config, reg, error, {"a.test", "", "b.test"},
        [&](const TolmStunProbeRequest& request, TolmStunProbeResult&) {
            asked.emplace_back(request.server_host);
            EXPECT_EQ(request.timeout_ms, 3000u);
            return asked.size() == 3 ? -6 : -5;
        });
    EXPECT_FALSE(ok);
    EXPECT_EQ(asked, (Strings{"stun.test", "a.test", "b.test"}));
    EXPECT_EQ(error, "STUN failed to discover host public UDP endpoint: -6");
    EXPECT_EQ(reg.nat_type, "blocked");
    EXPECT_EQ(reg.public_address, "198.51.100.7");
    EXPECT_EQ(reg.public_port, 40000);

    config.stun_server.clear();
    EXPECT_FALSE(discover_public_endpoint_with(config, reg, error, {}, nullptr));
    EXPECT_EQ(error, "stun server is required for p2p host registration");
    EXPECT_FALSE(discover_public_endpoint_with_bud_transport(config, reg, error, nullptr));
    EXPECT_EQ(error, "BUD listener transport is required for live STUN refresh");
}

TEST(HostPublicEndpoint, SecondServerAnswersAfterFirstFails) {
    HostConfig config;
    BackendRegistration reg;
    std::string error;
    int calls = 0;
    ASSERT_TRUE(discover_public_endpoint_with(
        config, reg, error, {"a.test", "b.test"},
        [&](const TolmStunProbeRequest&, TolmStunProbeResult& result) {
            if (++calls == 1) return -6;
            result = answered("203.0.113.5", 41000, 20);
            return 0;
        }));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(reg.public_address, "203.0.113.5");
    EXPECT_EQ(reg.public_port, 41000);
    EXPECT_EQ(reg.local_port, config.listen_port);
    EXPECT_EQ(reg.nat_type, "unknown");
    EXPECT_EQ(reg.stun_probe_successes, 1);
    EXPECT_EQ(reg.stun_best_rtt_ms, 20);
    EXPECT_TRUE(reg.udp_punch_hole_available);
    EXPECT_TRUE(error.empty());
}

TEST(HostPublicEndpoint, ConfiguredLoopbackServerIsProbedOnce) {
    test::LoopbackStunServer server;
    HostConfig config;
    config.stun_server = "127.0.0.1";
    config.stun_port = server.port();
    config.listen_port = 0;  // any free local port
    config.bind_address = "127.0.0.1";
    BackendRegistration reg;
    std::string error;
    ASSERT_TRUE(discover_public_endpoint_with(
        config, reg, error, {"127.0.0.1"},
        [](const TolmStunProbeRequest& request, TolmStunProbeResult& result) {
            return tolm_platform_stun_query_ipv4_probe(&request, &result);
        }))
        << error;
    EXPECT_EQ(server.requests(), 1);
    EXPECT_EQ(reg.public_address, "203.0.113.5");
    EXPECT_EQ(reg.public_port, 41000);
    EXPECT_EQ(reg.nat_type, "unknown");
}

}  // namespace
}  // namespace tolm::host
