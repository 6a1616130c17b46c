#include "integration/transport_policy/transport_policy.h"

#include <gtest/gtest.h>

namespace tolm::integration {
namespace {

TEST(TransportPolicyTest, PrivateAndLoopbackTexts) {
    struct Case {
        const char* address;
        bool expected;
    } cases[] = {
        {"172.15.0.1", false}, {"172.32.0.1", false}, {"172.31.255.1", true}, {"172.16.0.1", true},
        {"10.0.0.1", true},    {"100.64.0.1", false}, {"::1", true},          {"fe80::1", false},
        {"localhost", true},   {"127.9.9.9", true},   {"192.168.0.1", true},  {"8.8.8.8", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_private_or_loopback_address(c.address), c.expected) << c.address;
    }
}

TEST(TransportPolicyTest, SameLanAndSubnets) {
    const std::vector<LocalIpv4Address> adapters = {
        {0xC0A80114, 24},  // 192.168.1.20/24
        {0x7F000001, 8},   // loopback is never a subnet
        {0x0A000005, 0},   // no prefix
        {0x0A000105, 32},
    };
    struct Case {
        const char* address;
        bool expected;
    } cases[] = {
        {"192.168.1.200", true}, {"192.168.2.1", false}, {"127.1.2.3", true}, {"localhost", true},
        {"example.com", false},  {"10.0.1.5", true},     {"10.0.1.6", false}, {"::1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(same_lan_with(c.address, adapters), c.expected) << c.address;
    EXPECT_EQ(subnets_of(adapters), (std::vector<std::string>{"10.0.1.5/32", "192.168.1.0/24"}));
    EXPECT_TRUE(platform_is_same_lan_address("127.1.2.3"));
    EXPECT_FALSE(platform_is_same_lan_address("some-host"));
    for (const auto& address : platform_local_global_ipv6_addresses()) {
        EXPECT_EQ(address.find("fe80"), std::string::npos) << address;
    }
}

TEST(TransportPolicyTest, ChooseTable) {
    struct Case {
        const char* address;
        const char* nat;
        bool punch_allowed;
        bool connectable;
        bool punch;
        const char* endpoint;
    } cases[] = {
        {"203.0.113.5", "open_internet", false, true, false, "203.0.113.5:48000"},
        {"203.0.113.5", "open_internet", true, true, false, "203.0.113.5:48000"},
        {"203.0.113.5", "symmetric", true, true, true, "203.0.113.5:48000 via udp-punch-hole"},
        {"203.0.113.5", "symmetric", false, false, false, "203.0.113.5:48000"},
        {"192.168.1.9", "blocked", true, true, false, "192.168.1.9:48000"},
    };
    for (const auto& c : cases) {
        TransportPolicyInput input;
        input.host.address = c.address;
        input.host.nat_type = c.nat;
        input.allow_udp_hole_punching = c.punch_allowed;
        input.port = 5555;
        const auto decision = TransportPolicy::choose(input);
        EXPECT_EQ(decision.connectable, c.connectable) << c.address << " " << c.nat;
        EXPECT_EQ(decision.udp_hole_punching, c.punch) << c.address << " " << c.nat;
        EXPECT_EQ(decision.endpoint, c.endpoint);
        EXPECT_EQ(decision.route_name, "p2p");
        EXPECT_EQ(decision.port, 5555);
    }
}

}  // namespace
}  // namespace tolm::integration
