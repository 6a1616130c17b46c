#include "host/backend/network_metadata_keys.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tolm::host {
namespace {

using nlohmann::json;

json report() {
    return json{
        {"address", "192.168.1.2"},
        {"privateIp", "192.168.1.2"},
        {"lanAddresses", {"192.168.1.2", "10.0.0.5"}},
        {"publicAddress", "198.51.100.7"},
        {"publicPort", 40000},
        {"natType", "unknown"},
        {"networkInfo",
         {{"lanAddresses", {"192.168.1.2", "10.0.0.5"}},
          {"publicPort", 40000},
          {"stun", {{"publicAddress", "198.51.100.7"}, {"rttMs", 12}, {"successfulProbes", 1}}},
          {"candidates",
           {{{"type", "host"}, {"address", "192.168.1.2"}},
            {{"type", "srflx"}, {"address", "198.51.100.7"}},
            {{"type", "host"}, {"address", "10.0.0.5"}}}}}},
    };
}

std::string key(const json& value) {
    return network_metadata_key(value.dump());
}
std::string stable(const json& value) {
    return network_metadata_endpoint_stable_key(value.dump());
}

TEST(NetworkMetadataKey, OrderAndTimingDoNotMatter) {
    const auto base = key(report());
    auto reordered = report();
    reordered["lanAddresses"] = {"10.0.0.5", "192.168.1.2"};
    auto& candidates = reordered["networkInfo"]["candidates"];
    std::swap(candidates[0], candidates[2]);
    reordered["networkInfo"]["stun"]["rttMs"] = 80;
    reordered["networkInfo"]["stun"]["successfulProbes"] = 3;
    EXPECT_EQ(key(reordered), base);

    const auto parsed = json::parse(base);
    EXPECT_EQ(parsed["address"], "10.0.0.5");
    EXPECT_EQ(parsed["privateIp"], "10.0.0.5");
    EXPECT_FALSE(parsed.contains("lanAddress"));  // never added
    EXPECT_FALSE(parsed["networkInfo"]["stun"].contains("rttMs"));
}

TEST(NetworkMetadataKey, EndpointOnlyChangesLeaveTheStableKey) {
    auto moved_port = report();
    moved_port["publicPort"] = 40001;
    moved_port["networkInfo"]["publicPort"] = 40001;
    EXPECT_NE(key(moved_port), key(report()));
    EXPECT_EQ(stable(moved_port), stable(report()));

    auto moved_address = report();
    moved_address["publicAddress"] = "203.0.113.9";
    EXPECT_NE(key(moved_address), key(report()));
    EXPECT_NE(stable(moved_address), stable(report()));
}

TEST(NetworkMetadataKey, PrimaryAddressNeedsNonEmptyLanList) {
    for (json lan : {json(nullptr), json::array()}) {
        json value{{"address", "192.168.9.9"}};
        if (!lan.is_null()) value["lanAddresses"] = lan;
        EXPECT_EQ(json::parse(key(value))["address"], "192.168.9.9");
    }
}

TEST(NetworkMetadataKey, TextThatIsNoObjectIsItsOwnKey) {
    for (const std::string text : {"not json", "[1,2]", "\"text\""}) {
        EXPECT_EQ(network_metadata_key(text), text);
        EXPECT_EQ(network_metadata_endpoint_stable_key(text), text);
    }
}

}  // namespace
}  // namespace tolm::host
