#include "host/backend/route_candidates.h"

#include <gtest/gtest.h>

namespace tolm::integration {
namespace {

nlohmann::json candidate(nlohmann::json address, nlohmann::json port, const char* type = "host",
                         const char* protocol = "udp") {
    nlohmann::json c{{"address", std::move(address)}, {"port", std::move(port)}, {"type", type}};
    if (protocol != nullptr) c["protocol"] = protocol;
    return c;
}

std::vector<Ipv6Candidate> read(nlohmann::json list) {
    return ipv6_candidates_from_json(nlohmann::json{{"ipv6Candidates", std::move(list)}});
}

TEST(Ipv6RouteCandidates, KeepsFirstTwoUsableDistinctEntries) {
    const auto out = read({candidate("fe80::1", 1000), candidate("2001:db8::1", 1000, "srflx"),
                           candidate("2001:0db8:0:0:0:0:0:1", 1000), candidate("2001:db8::1", 1001),
                           candidate("2001:db8::2", 1002)});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].address, "2001:db8::1");
    EXPECT_EQ(out[0].port, 1000);
    EXPECT_EQ(out[1].address, "2001:db8::1");
    EXPECT_EQ(out[1].port, 1001);
}

TEST(Ipv6RouteCandidates, RefusesUnusableEntries) {
    const nlohmann::json refused[] = {
        candidate("fe80::1", 443),
        candidate("fe80::1%3", 443),
        candidate("::ffff:192.0.2.1", 443),
        candidate("fd00::1", 443),
        candidate("192.0.2.1", 443),
        candidate("2001:db8::1", 0),
        candidate("2001:db8::1", 65536),
        candidate("2001:db8::1", -443),
        candidate("2001:db8::1", "443"),
        candidate("2001:db8::1", 443.0),
        candidate("2001:db8::1", 443, "relay"),
        candidate("2001:db8::1", 443, "host", "tcp"),
        candidate("2001:db8::1", 443, "host", nullptr),
        candidate(42, 443),
        "2001:db8::1",
    };
    for (const auto& entry : refused) EXPECT_TRUE(read({entry}).empty()) << entry.dump();
    EXPECT_TRUE(ipv6_candidates_from_json(nlohmann::json::array()).empty());
    EXPECT_TRUE(ipv6_candidates_from_json({{"ipv6Candidates", "x"}}).empty());
}

TEST(BirthdaySpray, DecidesFromAddressAndNatTypes) {
    const struct {
        const char* address;
        bool is_public;
    } addresses[] = {
        {"198.51.100.7", true},
        {"100.64.1.1", false},
        {"100.128.0.1", true},
        {"172.31.0.1", false},
        {"172.32.0.1", true},
        {"169.254.1.1", false},
        {"169.255.0.1", true},
        {"224.0.0.1", false},
        {"198.51.100.7 ", false},
        {"256.1.1.1", false},
        {"+198.51.100.7", false},
        {"1.2.3", false},
        {"1.2.3.4.5", false},
        {"1..3.4", false},
        {"99999999999.1.1.1", false},
        {"0001.2.3.4", true},
        {"10.1.1.1", false},
        {"192.168.0.1", false},
        {"", false},
    };
    for (const auto& a : addresses) {
        EXPECT_EQ(birthday_punch_public_ipv4(a.address), a.is_public) << a.address;
    }

    EXPECT_EQ(birthday_punch_peer_symmetric_reason("", 5), "unknown");
    EXPECT_EQ(birthday_punch_peer_symmetric_reason("symmetric", 5), "natType");
    EXPECT_EQ(birthday_punch_peer_symmetric_reason("Symmetric", 0), "probes");
    EXPECT_EQ(birthday_punch_peer_symmetric_reason("blocked", 1), std::nullopt);

    EXPECT_FALSE(host_should_spray_birthday_ports("198.51.100.7", "symmetric", 0, "symmetric"));
    EXPECT_FALSE(host_should_spray_birthday_ports("198.51.100.7", "port_preserving", 0, "unknown"));
    EXPECT_FALSE(host_should_spray_birthday_ports("10.0.0.1", "symmetric", 0, "unknown"));
    EXPECT_TRUE(host_should_spray_birthday_ports("198.51.100.7", "blocked", 0, "stable_mapped"));
    EXPECT_FALSE(host_should_spray_birthday_ports("198.51.100.7", "blocked", 2, "stable_mapped"));
}

}  // namespace
}  // namespace tolm::integration
