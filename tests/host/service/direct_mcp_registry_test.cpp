#include "host/service/direct_mcp_registry.h"

#include <gtest/gtest.h>

#include <atomic>

namespace tolm::host::testing {
namespace {

class DirectMcpRegistryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        registry.set_stop_handler([this](const std::string& s, const std::string& l) {
            stops.push_back(s + ":" + l);
            // The handler runs outside the lock: ending the session from it works.
            registry.unregister_session(s, l);
        });
    }

    std::atomic<bool> stopping{false};
    DirectMcpRegistry registry{[this] { return stopping.load(); }};
    std::vector<std::string> stops;
};

TEST_F(DirectMcpRegistryTest, IdentifierRules) {
    const std::pair<std::string, std::string> rows[] = {
        {std::string(129, 'a'), "lease"}, {"session", ""},
        {"has space", "lease"},           {"dot.ted", "lease"},
        {"session", "l\xc3\xa9"},         {"", "lease"},
    };
    for (const auto& [session, lease] : rows) {
        SCOPED_TRACE(session + " / " + lease);
        EXPECT_FALSE(registry.register_session(session, lease, false));
    }
    EXPECT_TRUE(registry.register_session(std::string(128, 'Z'), "A-z_09", false));
    EXPECT_EQ(registry.sessions().size(), 1u);
}

TEST_F(DirectMcpRegistryTest, CapacityDuplicatesAndHandler) {
    for (int i = 0; i < 16; ++i)
        ASSERT_TRUE(registry.register_session("s" + std::to_string(i), "l", false)) << i;
    EXPECT_FALSE(registry.register_session("s16", "l", false));
    registry.unregister_session("s15", "l");
    EXPECT_FALSE(registry.register_session("s0", "other-lease", false));
    EXPECT_TRUE(registry.register_session("s16", "l", false));

    registry.set_stop_handler({});
    EXPECT_FALSE(registry.register_session("s17", "l", false));
    EXPECT_FALSE(registry.request_stop("s0", "l"));
}

TEST_F(DirectMcpRegistryTest, PublishQueuesTheDigestOnly) {
    EXPECT_FALSE(registry.publish_session("abc", "def"));
    EXPECT_TRUE(registry.pending_events().empty());
    ASSERT_TRUE(registry.register_session("abc", "def", true));
    ASSERT_EQ(registry.pending_events().size(), 1u);
    // SHA-256 of the seven bytes "abc:def".
    EXPECT_EQ(registry.pending_events()[0],
              "ec5952851b8051e1ecf6b6076d99d05646cd90a9f293c17250105742b9e4a19e");
    EXPECT_FALSE(registry.publish_session("abc", "other"));
}

TEST_F(DirectMcpRegistryTest, PendingDigestsAreBoundedAndMovedIntoTheStatus) {
    ASSERT_TRUE(registry.register_session("abc", "def", false));
    for (int i = 0; i < 65; ++i) ASSERT_TRUE(registry.publish_session("abc", "def"));
    EXPECT_EQ(registry.pending_events().size(), 64u);

    HostStatus status;
    status.security_event_sequence = 10;
    status.security_events.resize(kMaxSecurityEvents - 1);
    status.security_events.front().sequence = 1;
    registry.move_to_status(status);
    EXPECT_TRUE(registry.pending_events().empty());
    EXPECT_EQ(status.security_event_sequence, 74u);
    ASSERT_EQ(status.security_events.size(), kMaxSecurityEvents);
    const auto& last = status.security_events.back();
    EXPECT_EQ(last.sequence, 74u);
    EXPECT_EQ(last.identity_fingerprint, direct_mcp_session_digest("abc", "def"));
    EXPECT_TRUE(last.group_notice);
    EXPECT_TRUE(last.force_notice);
    EXPECT_TRUE(last.client_label.empty() && last.computer_name.empty() &&
                last.account_name.empty());
    ASSERT_EQ(status.direct_mcp_sessions.size(), 1u);
    EXPECT_EQ(status.direct_mcp_sessions[0].lease_id, "def");
}

TEST_F(DirectMcpRegistryTest, StopRequestAndStopping) {
    ASSERT_TRUE(registry.register_session("abc", "def", false));
    EXPECT_FALSE(registry.request_stop("abc", "xyz"));
    EXPECT_TRUE(registry.request_stop("abc", "def"));
    EXPECT_EQ(stops, std::vector<std::string>{"abc:def"});
    EXPECT_TRUE(registry.sessions().empty());

    ASSERT_TRUE(registry.register_session("abc", "def", false));
    stopping = true;
    EXPECT_FALSE(registry.register_session("other", "def", false));
    EXPECT_FALSE(registry.publish_session("abc", "def"));
    EXPECT_FALSE(registry.request_stop("abc", "def"));
    registry.unregister_session("abc", "def");
    EXPECT_TRUE(registry.sessions().empty());
    // The control loop still empties the queue after stop.
    HostStatus status;
    registry.move_to_status(status);
    EXPECT_TRUE(status.direct_mcp_sessions.empty());
}

}  // namespace
}  // namespace tolm::host::testing
