#include <algorithm>

#include "host/backend/backend_client_fixture.h"

namespace tolm::host::testing {
namespace {

using Clock = BackendClient::Clock;

TEST_F(BackendClientTest, EndingOneSessionQueuesOneEndAndRevokesOnce) {
    const std::string id = authorize("token-a");
    ASSERT_TRUE(client->request_local_session_revocation(raw_of(id), 0));
    EXPECT_FALSE(authorized(id));
    ASSERT_EQ(transport_revocations.size(), 1u);
    EXPECT_EQ(transport_revocations[0].second, 0u);
    EXPECT_FALSE(client->request_local_session_revocation(raw_of(id), 0));
    ASSERT_EQ(client->pending_session_ends.size(), 1u);
    EXPECT_EQ(client->pending_session_ends[0].session_token, "token-a");
    EXPECT_EQ(client->pending_session_ends[0].host_id, "host-test-0001");
    EXPECT_EQ(transport_revocations.size(), 1u);

    // Wrong length, and a request past its validity limit.
    const std::string other = authorize("token-b");
    EXPECT_FALSE(client->request_local_session_revocation("short", 0));
    EXPECT_FALSE(client->request_local_session_revocation(raw_of(other), 1));
    EXPECT_TRUE(authorized(other));
}

TEST_F(BackendClientTest, FullSessionEndQueueStillRevokes) {
    for (std::size_t i = 0; i < kPendingSessionEndLimit; ++i) {
        client->pending_session_ends.push_back({"queued-" + std::to_string(i),
                                                Clock::now() + std::chrono::seconds(60),
                                                Clock::now() + std::chrono::hours(1), 0, "h"});
    }
    const std::string id = authorize("one-more");
    ASSERT_TRUE(client->request_local_session_revocation(raw_of(id), 0));
    EXPECT_EQ(client->pending_session_ends.size(), kPendingSessionEndLimit);
    EXPECT_FALSE(authorized(id));
}

TEST_F(BackendClientTest, SessionEndSentAndAcknowledged) {
    script->auto_reply = R"([{"ok":true}])";
    const std::string id = authorize("token-ok");
    ASSERT_TRUE(client->request_local_session_revocation(raw_of(id), 0));
    client->drain_local_session_ends();
    ASSERT_EQ(script->commands.size(), 1u);
    EXPECT_EQ(script->commands[0].event, "session:end");
    EXPECT_EQ(script->commands[0].payload,
              R"({"hostId":"host-test-0001","reason":"host-ended","sessionToken":"token-ok"})");
    EXPECT_TRUE(client->pending_session_ends.empty());
}

TEST_F(BackendClientTest, SessionEndRetriesBackOffThenGiveUp) {
    script->alive = false;
    const std::string id = authorize("token-r");
    ASSERT_TRUE(client->request_local_session_revocation(raw_of(id), 0));
    const std::chrono::seconds expected_waits[] = {
        std::chrono::seconds(2), std::chrono::seconds(4), std::chrono::seconds(8),
        std::chrono::seconds(16), std::chrono::seconds(16)};
    for (std::uint32_t attempt = 1; attempt <= 5; ++attempt) {
        const auto before = Clock::now();
        client->drain_local_session_ends();
        ASSERT_EQ(client->pending_session_ends.size(), 1u) << attempt;
        auto& record = client->pending_session_ends[0];
        EXPECT_EQ(record.attempts, attempt);
        const auto wait = record.next_attempt_at - before;
        EXPECT_GE(wait, expected_waits[attempt - 1]);
        EXPECT_LT(wait, expected_waits[attempt - 1] + std::chrono::seconds(1));
        record.next_attempt_at = Clock::now();  // skip the wait
    }
    client->drain_local_session_ends();  // sixth failure
    ASSERT_EQ(client->pending_session_ends.size(), 1u);
    EXPECT_EQ(client->pending_session_ends[0].attempts, 6u);
    client->drain_local_session_ends();  // dropped, counted as exhausted
    EXPECT_TRUE(client->pending_session_ends.empty());
    EXPECT_TRUE(script->commands.empty());
}

TEST_F(BackendClientTest, SessionEndDroppedWhenStopRequestedDuringSend) {
    const std::string id = authorize("token-s");
    ASSERT_TRUE(client->request_local_session_revocation(raw_of(id), 0));
    script->on_command = [this] { client->heartbeat_stop_requested = true; };
    client->drain_local_session_ends();
    ASSERT_EQ(script->commands.size(), 1u);
    EXPECT_EQ(script->cancelled, std::vector<std::int32_t>{script->commands[0].ack_id});
    EXPECT_TRUE(client->pending_session_ends.empty());
}

TEST_F(BackendClientTest, EndingEverySessionRevokesAtNextDrain) {
    const std::string a = authorize("ta");
    const std::string b = authorize("tb");
    const auto raw_ids = client->request_local_session_revocation();
    ASSERT_EQ(raw_ids.size(), 2u);
    EXPECT_TRUE(std::find(raw_ids.begin(), raw_ids.end(), raw_of(a)) != raw_ids.end());
    EXPECT_TRUE(authorized(a));
    client->request_local_session_revocation();  // no repeats
    EXPECT_EQ(client->pending_local_revocations.size(), 2u);
    client->drain_ws_inbound(status);
    EXPECT_FALSE(authorized(a));
    EXPECT_FALSE(authorized(b));
    EXPECT_TRUE(client->pending_session_ends.empty());
    EXPECT_TRUE(script->commands.empty());
}

}  // namespace
}  // namespace tolm::host::testing
