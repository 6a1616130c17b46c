#include "integration/signaling/signaling_envelope.h"

#include <gtest/gtest.h>

#include <limits>

namespace tolm::integration {
namespace {

constexpr std::int64_t kServer = 1'900'000'000'000;
constexpr std::int64_t kSynced = 1'000'000;  // steady ms
constexpr std::int64_t kRoundTrip = 40;

MqttClock clock() {
    return MqttClock::from_enrollment(kServer, kServer + 3'600'000, kSynced, kRoundTrip);
}

TEST(MqttClockTest, EstimatesAndValidity) {
    const auto c = clock();
    EXPECT_EQ(c.valid_until_ms, kSynced + 3'600'000 - kRoundTrip);
    EXPECT_EQ(c.lower_ms(kSynced + 10), kServer + 10);
    EXPECT_EQ(c.upper_ms(kSynced + 10), kServer + 10 + kRoundTrip);
    EXPECT_EQ(c.upper_ms(kSynced + 86'400'001), 0);
    EXPECT_EQ(c.upper_ms(kSynced - 1), 0);
    EXPECT_EQ(MqttClock{}.upper_ms(kSynced), 0);
}

TEST(MqttClockTest, EnvelopeTimeRules) {
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    const auto c = clock();
    const std::int64_t now = kSynced + 1000;
    const std::int64_t upper = c.upper_ms(now);
    struct Case {
        std::int64_t issued;
        std::int64_t expires;
        std::int64_t now;
        bool ok;
        const char* why;
    } cases[] = {
        {upper, upper + 60000, now, true, "fresh"},
        {upper, upper + 90000, now, true, "90 s lifetime"},
        {upper, upper + 90001, now, false, "lifetime over 90 s"},
        {upper + 5000, upper + 6000, now, true, "5 s ahead"},
        {upper + 5001, upper + 6000, now, false, "over 5 s ahead"},
        {upper - 89999, upper + 1, now, true, "almost 90 s old"},
        {upper - 90001, upper + 1, now, false, "over 90 s old"},
        {upper - 1000, upper, now, false, "expired"},
        {upper, upper, now, false, "issued equals expiry"},
        {upper, upper + 60000, c.valid_until_ms, false, "credential window over"},
        // Times at the ends of the 64-bit range are refused without overflowing.
        {kMin, upper + 1, now, false, "issued at the smallest time"},
        {kMin, kMax, now, false, "widest span"},
        {upper, kMax, now, false, "expires at the largest time"},
        {kMax - 1, kMax, now, false, "both near the largest time"},
        {kMin, kMin + 1, now, false, "both near the smallest time"},
        {-1, upper + 1, now, false, "issued before 1970"},
    };
    for (const auto& k : cases) EXPECT_EQ(c.envelope(k.issued, k.expires, k.now), k.ok) << k.why;
    // From valid_until on, the upper estimate still answers while envelopes are refused.
    EXPECT_NE(c.upper_ms(c.valid_until_ms), 0);
}

TEST(MqttClockTest, DeadlinesBecomeSteadyTimePoints) {
    const auto c = clock();
    const std::int64_t now = kSynced + 1000;
    const std::int64_t deadline = c.upper_ms(now) + 30000;
    EXPECT_EQ(c.deadline_ns(deadline, false, now),
              (deadline - kServer + kSynced - kRoundTrip) * 1'000'000);
    EXPECT_EQ(c.deadline_ns(c.upper_ms(now), false, now), 0);
    EXPECT_EQ(c.deadline_ns(c.expires_at_ms + 1, false, now), 0);
    EXPECT_NE(c.deadline_ns(c.expires_at_ms + 1, true, now), 0);
    EXPECT_EQ(c.deadline_ns(c.upper_ms(now) + 86'400'001, true, now), 0);
    EXPECT_EQ(MqttClock{}.deadline_ns(deadline, true, now), 0);
}

TEST(SignalingEnvelopeTest, OutboundEnvelopesRoundTrip) {
    const auto out = build_envelope("session:end", {{"sessionId", "s1"}}, "gen1", kServer);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->expires_at, kServer + 60000);
    EXPECT_EQ(out->text.find(' '), std::string::npos);
    EXPECT_EQ(out->text.rfind(R"({"expiresAt":)", 0), 0u);
    const auto in = parse_envelope(out->text, "gen1");
    ASSERT_TRUE(in);
    EXPECT_EQ(in->type, "session:end");
    EXPECT_EQ(in->message_id, out->message_id);
    EXPECT_EQ(in->payload["sessionId"], "s1");
    EXPECT_FALSE(parse_envelope(out->text, "gen2"));
    EXPECT_FALSE(build_envelope("big", {{"x", std::string(4096, 'x')}}, "gen1", kServer));
}

TEST(SignalingEnvelopeTest, InboundShapeIsChecked) {
    const auto base =
        nlohmann::json::parse(build_envelope("t", nlohmann::json::object(), "g", 5)->text);
    struct Case {
        const char* key;
        nlohmann::json value;
    } cases[] = {
        {"version", 2},     {"version", "1"},    {"messageId", "not-a-uuid"}, {"issuedAt", 1.5},
        {"expiresAt", "6"}, {"payload", "text"}, {"generation", "x"},         {"type", 5},
    };
    for (const auto& c : cases) {
        auto doc = base;
        doc[c.key] = c.value;
        EXPECT_FALSE(parse_envelope(doc.dump(), "g")) << c.key;
    }
    auto no_type = base;
    no_type.erase("type");
    ASSERT_TRUE(parse_envelope(no_type.dump(), "g"));
    EXPECT_EQ(parse_envelope(no_type.dump(), "g")->type, "");
    EXPECT_FALSE(parse_envelope("[1]", "g"));
}

TEST(SignalingEnvelopeTest, MessageIdsAreVersionFourUuids) {
    for (int i = 0; i < 64; ++i) {
        const std::string id = message_uuid();
        ASSERT_TRUE(is_message_id(id)) << id;
        EXPECT_EQ(id[14], '4');
    }
    EXPECT_TRUE(is_message_id("123E4567-E89B-12D3-A456-426614174000"));
    EXPECT_FALSE(is_message_id("123e4567-e89b-92d3-a456-426614174000"));
    EXPECT_FALSE(is_message_id("123e4567-e89b-12d3-c456-426614174000"));
}

}  // namespace
}  // namespace tolm::integration
