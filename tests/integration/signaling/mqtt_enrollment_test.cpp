#include "integration/signaling/mqtt_enrollment.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tolm::integration {
namespace {

constexpr std::string_view kDomain = "broker.test";
constexpr std::int64_t kServer = 1893456000000;  // 2030-01-01T00:00:00Z

nlohmann::json valid_reply() {
    return {
        {"clientId", "pellaro-abc"},
        {"generation", "g1"},
        {"endpoint", "b1.iot.eu-west-1.broker.test"},
        {"region", "eu-west-1"},
        {"url", "wss://b1.iot.eu-west-1.broker.test/mqtt"},
        {"username", "?x-amz-customauthorizer-name=auth"},
        {"authorizer", "auth"},
        {"topics",
         {{"publish", "pellaro/v1/up/pellaro-abc"}, {"receive", "pellaro/v1/down/pellaro-abc"}}},
        {"protocolVersion", 1},
        {"transport", "mqtt-wss"},
        {"keepaliveSeconds", 30},
        {"watchdogSeconds", 90},
        {"role", "host"},
        {"credentialSource", "access-token-as-mqtt-password"},
        {"expiresAt", "2030-01-01T01:00:00Z"},
        {"serverTimeMs", kServer}};
}

bool check(const nlohmann::json& reply, std::int64_t round_trip = 5,
           EnrollmentRole role = EnrollmentRole::Host) {
    MqttEnrollment out;
    return parse_mqtt_enrollment(reply.dump(), role, kDomain, round_trip, out);
}

TEST(MqttEnrollmentTest, ValidReplyFillsTheEnrollment) {
    MqttEnrollment out;
    ASSERT_TRUE(parse_mqtt_enrollment(valid_reply().dump(), EnrollmentRole::Host, kDomain, 5, out));
    EXPECT_EQ(out.client_id, "pellaro-abc");
    EXPECT_EQ(out.receive_topic, "pellaro/v1/down/pellaro-abc");
    EXPECT_EQ(out.expires_at_ms - out.server_time_ms, 3600000);
    EXPECT_EQ(out.session_description, valid_reply().dump());
}

TEST(MqttEnrollmentTest, EveryRuleOfTheReplyIsChecked) {
    struct Case {
        const char* key;
        nlohmann::json value;
    } cases[] = {
        {"keepaliveSeconds", 60},
        {"watchdogSeconds", 120},
        {"clientId", "client-abc"},
        {"generation", "bad generation"},
        {"region", "eu-1"},
        {"endpoint", "b1.iot.eu-west-1.other.test"},
        {"url", "wss://evil.example/mqtt"},
        {"username", "auth"},
        {"transport", "mqtt-tcp"},
        {"protocolVersion", "1"},
        {"role", "controller"},
        {"credentialSource", "attended-credential-as-mqtt-password"},
        {"expiresAt", "2030-01-01T00:04:54Z"},  // 294 s
        {"expiresAt", "2030-01-01T01:00:00"},
        {"expiresAt", "2030-02-30T00:00:00Z"},
        {"serverTimeMs", 0},
        {"topics",
         {{"publish", "pellaro/v1/up/pellaro-other"}, {"receive", "pellaro/v1/down/pellaro-abc"}}},
    };
    for (const auto& c : cases) {
        auto reply = valid_reply();
        reply[c.key] = c.value;
        EXPECT_FALSE(check(reply)) << c.key << "=" << c.value.dump();
    }
    for (const char* key : {"clientId", "topics", "serverTimeMs", "expiresAt"}) {
        auto reply = valid_reply();
        reply.erase(key);
        EXPECT_FALSE(check(reply)) << key;
    }
    EXPECT_FALSE(check(valid_reply(), 10500));
    EXPECT_FALSE(check(valid_reply(), 5, EnrollmentRole::Controller));
    std::string padded = valid_reply().dump();
    padded.insert(padded.size() - 1, std::string(kMaxEnrollmentReply, ' '));
    MqttEnrollment out;
    EXPECT_FALSE(parse_mqtt_enrollment(padded, EnrollmentRole::Host, kDomain, 5, out));
}

TEST(MqttEnrollmentTest, ValidityWindowEdges) {
    struct Case {
        const char* expires;
        bool ok;
    } cases[] = {
        {"2030-01-01T00:04:55Z", true},
        {"2030-01-02T00:00:00Z", true},
        {"2030-01-01T00:04:55.999Z", true},
    };
    for (const auto& c : cases) {
        auto reply = valid_reply();
        reply["expiresAt"] = c.expires;
        EXPECT_EQ(check(reply), c.ok) << c.expires;
    }
    auto day_and_a_millisecond = valid_reply();
    day_and_a_millisecond["expiresAt"] = "2030-01-02T00:00:00Z";
    day_and_a_millisecond["serverTimeMs"] = kServer - 1;
    EXPECT_FALSE(check(day_and_a_millisecond));
    EXPECT_EQ(parse_utc_time_ms("2030-01-01T00:00:00.5Z"), kServer);
    EXPECT_EQ(parse_utc_time_ms("1970-01-01T00:00:00Z"), 0);
    EXPECT_EQ(parse_utc_time_ms("2024-02-29T00:00:00Z") % 1000, 0);
    EXPECT_EQ(parse_utc_time_ms("2023-02-29T00:00:00Z"), -1);
    EXPECT_EQ(parse_utc_time_ms("2030-01-01T00:00:00.Z"), -1);
}

TEST(MqttEnrollmentTest, RequestShapesAndAttendedCredentials) {
    EXPECT_EQ(enrollment_body(EnrollmentRole::Controller, ""), R"({"role":"controller"})");
    EXPECT_EQ(enrollment_body(EnrollmentRole::Host, "h1"), R"({"hostId":"h1","role":"host"})");
    EXPECT_EQ(enrollment_body(EnrollmentRole::AttendedHost, "h1"), "{}");
    EXPECT_EQ(enrollment_path(EnrollmentRole::AttendedHost), "/mqtt/attended/enrollments");
    const std::string prefix = "pellaro-att:";
    EXPECT_TRUE(is_attended_support_credential(prefix + std::string(64, 'a'), prefix));
    EXPECT_FALSE(is_attended_support_credential(prefix + std::string(64, 'A'), prefix));
    EXPECT_FALSE(is_attended_support_credential(prefix + std::string(63, 'a'), prefix));
}

}  // namespace
}  // namespace tolm::integration
