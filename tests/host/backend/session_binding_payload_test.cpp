#include "host/backend/session_binding_payload.h"

#include <gtest/gtest.h>

#include "host/backend/fake_signaling_channel.h"
#include "integration/signaling/mqtt_enrollment.h"

namespace tolm::host::testing {
namespace {

TEST(BindingExpiry, AcceptedAndRefusedTimes) {
    struct Case {
        const char* text;
        bool ok;
        std::int64_t ms;
    };
    const Case cases[] = {
        {"2030-01-01T00:00:00Z", true, kServerNowMs},
        {"2030-01-01T00:00:00.123456Z", true, kServerNowMs},
        {"2030-01-01T00:00:01.5Z", true, kServerNowMs + 1000},
        {"2024-02-29T12:00:00Z", true, 1709208000000},
        {"2030-01-01T00:00:00", false, 0},     // no Z
        {"2030-02-30T00:00:00Z", false, 0},    // no such day
        {"2023-02-29T00:00:00Z", false, 0},    // not a leap year
        {"1969-12-31T23:59:59Z", false, 0},    // before 1970
        {"2201-01-01T00:00:00Z", false, 0},    // after 2200
        {"2030-01-01T24:00:00Z", false, 0},    // hour
        {"2030-01-01T00:60:00Z", false, 0},    // minute
        {"2030-01-01T00:00:00.Z", false, 0},   // dot without digits
        {"2030-01-01T00:00:00+1Z", false, 0},  // not a fraction
        {"2030-01-01 00:00:00Z", false, 0},    // separator
        {"+030-01-01T00:00:00Z", false, 0},    // sign in the year
        {"", false, 0},
    };
    for (const auto& c : cases) {
        const std::int64_t ms = integration::parse_utc_time_ms(c.text);
        EXPECT_EQ(ms >= 0, c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(ms, c.ms) << c.text;
        }
    }
}

TEST(BindingExpiry, SameDeadlineWithOrWithoutFraction) {
    auto script = std::make_shared<ChannelScript>();
    FakeSignalingChannel channel(script);
    auto a = binding_object("id", "secret");
    auto b = a;
    b["expiresAt"] = "2030-01-01T01:00:00.999Z";
    const auto da = binding_expiry(a, &channel);
    const auto db = binding_expiry(b, &channel);
    EXPECT_NE(da, std::chrono::steady_clock::time_point{});
    EXPECT_LT(std::chrono::abs(da - db), std::chrono::seconds(1));
    EXPECT_EQ(binding_expiry(a, nullptr), std::chrono::steady_clock::time_point{});
    a["expiresAt"] = "2029-12-31T23:00:00Z";  // already past on the backend clock
    EXPECT_EQ(binding_expiry(a, &channel), std::chrono::steady_clock::time_point{});
}

TEST(BindingValues, VersionKdfAndTexts) {
    auto script = std::make_shared<ChannelScript>();
    FakeSignalingChannel channel(script);
    const auto good = binding_object("the-id", "the-secret");
    std::string id, secret;
    ASSERT_TRUE(extract_bud_session_binding_values(good, &channel, id, secret));
    EXPECT_EQ(id, "the-id");
    EXPECT_EQ(secret, "the-secret");

    struct Case {
        const char* member;
        nlohmann::json value;
    };
    const Case refused[] = {
        {"kdf", "HKDF-SHA512"}, {"kdf", 1},     {"version", 2},         {"version", "1"},
        {"version", 1.0},       {"secret", ""}, {"bindingId", nullptr}, {"expiresAt", 5},
    };
    for (const auto& c : refused) {
        auto binding = good;
        binding[c.member] = c.value;
        id = secret = "left over";
        EXPECT_FALSE(extract_bud_session_binding_values(binding, &channel, id, secret))
            << c.member << "=" << c.value.dump();
        EXPECT_TRUE(id.empty());
        EXPECT_TRUE(secret.empty());
    }
}

TEST(SessionPermissionsReader, RequiredAndOptionalMembers) {
    auto binding = binding_object("id", "s");
    auto p = extract_session_permissions(binding);
    EXPECT_TRUE(p.valid);
    EXPECT_TRUE(p.input);
    EXPECT_FALSE(p.clipboard);
    EXPECT_FALSE(p.has_ai_mcp);

    binding["permissions"]["aiMcp"] = false;
    binding["permissions"]["remoteTerminal"] = true;
    p = extract_session_permissions(binding);
    EXPECT_TRUE(p.valid && p.has_ai_mcp && !p.ai_mcp && p.has_remote_terminal && p.remote_terminal);

    const std::pair<const char*, nlohmann::json> refused[] = {
        {"aiMcp", "yes"}, {"input", nullptr}, {"fileTransfer", 1}};
    for (const auto& [name, value] : refused) {
        auto bad = binding_object("id", "s");
        bad["permissions"][name] = value;
        EXPECT_FALSE(extract_session_permissions(bad).valid) << name;
    }
    auto no_version = binding_object("id", "s");
    no_version["permissionsVersion"] = 2;
    EXPECT_FALSE(extract_session_permissions(no_version).valid);
}

TEST(ControllerIdentityReader, UserIdRulesAndLabels) {
    auto binding = binding_object("id", "s");
    binding["controllerIdentity"]["clientComputerName"] = "  Office PC  ";
    binding["controllerIdentity"]["userEmail"] = "a@example.test";
    binding["controllerIdentity"]["clientComputerId"] = 12345;
    binding["teamId"] = "0123";
    binding["approvalRequestId"] = "req-1";
    auto identity = extract_controller_identity(binding);
    EXPECT_EQ(identity.user_id, "42");
    EXPECT_EQ(identity.client_computer_name, "Office PC");
    EXPECT_EQ(identity.client_computer_id, "12345");
    EXPECT_EQ(identity.user_email, "a@example.test");
    EXPECT_EQ(identity.approval_request_id, "req-1");
    EXPECT_TRUE(identity.team_id.empty());  // leading zero

    binding["controllerIdentity"]["clientComputerName"] = "Office\tPC";
    binding["teamId"] = 77;
    identity = extract_controller_identity(binding);
    EXPECT_TRUE(identity.client_computer_name.empty());
    EXPECT_EQ(identity.team_id, "77");

    for (const nlohmann::json& user_id :
         {nlohmann::json("042"), nlohmann::json("123456789012345678901"), nlohmann::json(""),
          nlohmann::json("12a")}) {
        auto bad = binding_object("id", "s");
        bad["controllerIdentity"]["userId"] = user_id;
        bad["approvalRequestId"] = "req-1";
        const auto empty = extract_controller_identity(bad);
        EXPECT_TRUE(empty.user_id.empty()) << user_id.dump();
        EXPECT_TRUE(empty.approval_request_id.empty()) << user_id.dump();
    }
}

TEST(ControllerLabel, TrimsAndRefuses) {
    EXPECT_EQ(session_controller_label("  name ", 256), "name");
    EXPECT_EQ(session_controller_label("   ", 256), "");
    EXPECT_EQ(session_controller_label("a\x7f", 256), "");
    EXPECT_EQ(session_controller_label("caf\xc3\xa9", 256), "caf\xc3\xa9");
    EXPECT_EQ(session_controller_label(std::string(257, 'x'), 256), "");
    EXPECT_EQ(session_controller_label(std::string(256, 'x'), 256), std::string(256, 'x'));
}

}  // namespace
}  // namespace tolm::host::testing
