#include "host/backend/host_snapshot.h"

#include <gtest/gtest.h>

#include <deque>
#include <nlohmann/json.hpp>

namespace tolm::host {
namespace {

using nlohmann::json;

// Answers each command at once with the next scripted acknowledgement and
// runs an optional action between pages.
class ScriptedChannel final : public SignalingChannel {
  public:
    void configure_host(const std::string&, const std::string&, const std::string&) override {}
    void on(const std::string&, EventHandler) override {}
    void set_state_handler(StateHandler) override {}
    bool start() override { return true; }
    void stop() override {}
    std::int64_t epoch() const override { return epoch_value; }
    bool broker_alive() const override { return alive; }
    bool emit_with_ack(const std::string& event, const std::string& payload, AckCallback callback,
                       std::int32_t& ack_id) override {
        requests.push_back(json::parse(payload));
        EXPECT_EQ(event, "host:sync");
        ack_id = static_cast<std::int32_t>(requests.size());
        if (acks.empty()) return false;
        const auto ack = acks.front();
        acks.pop_front();
        callback(ack);
        if (after_command) after_command(requests.size());
        return true;
    }
    void cancel_ack(std::int32_t) override {}
    std::int64_t authorization_deadline(std::int64_t, bool) const override { return 0; }

    void page(const json& reply) { acks.push_back(json::array({reply}).dump()); }
    void conflict() { acks.push_back(R"([{"statusCode":409,"message":"changed"}])"); }

    std::deque<std::string> acks;
    std::vector<json> requests;
    std::function<void(std::size_t)> after_command;
    std::int64_t epoch_value = 7;
    bool alive = true;
};

const std::string kRevision(64, 'a');

std::string binding_id(int n) {
    std::string id = std::to_string(n);
    return id + std::string(43 - id.size(), 'x');
}

json entries(int first, int count) {
    json list = json::array();
    for (int i = first; i < first + count; ++i)
        list.push_back({{"binding", {{"bindingId", binding_id(i)}}}, {"n", i}});
    return list;
}

json page(int index, json list, int total, bool complete, json cursor) {
    return {{"budSessionBindings", std::move(list)},
            {"revision", kRevision},
            {"total", total},
            {"page", index},
            {"complete", complete},
            {"nextCursor", std::move(cursor)}};
}

struct HostSnapshot : ::testing::Test {
    bool run() { return mqtt_host_snapshot(channel, snapshot, error, {}); }
    ScriptedChannel channel;
    std::string snapshot = "untouched";
    std::string error;
};

TEST_F(HostSnapshot, HostWithoutBindings) {
    channel.page(page(0, json::array(), 0, true, nullptr));
    ASSERT_TRUE(run()) << error;
    EXPECT_EQ(channel.requests, std::vector<json>{json::object()});
    EXPECT_EQ(json::parse(snapshot)["budSessionBindings"], json::array());
}

TEST_F(HostSnapshot, NineBindingsOverThreePages) {
    channel.page(page(0, entries(0, 4), 9, false, "c1"));
    channel.page(page(1, entries(4, 4), 9, false, "c2"));
    auto last = page(2, entries(8, 1), 9, true, nullptr);
    last["extra"] = "kept";
    channel.page(last);
    ASSERT_TRUE(run()) << error;
    const auto result = json::parse(snapshot);
    ASSERT_EQ(result["budSessionBindings"].size(), 9u);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(result["budSessionBindings"][i]["n"], i);
    EXPECT_EQ(result["extra"], "kept");
    EXPECT_EQ(result["page"], 2);
    EXPECT_EQ(channel.requests[1], (json{{"cursor", "c1"}, {"revision", kRevision}}));
    EXPECT_EQ(channel.requests[2], (json{{"cursor", "c2"}, {"revision", kRevision}}));
}

TEST_F(HostSnapshot, ConflictsRestartFromTheFirstPage) {
    channel.page(page(0, entries(0, 4), 5, false, "c1"));
    channel.conflict();
    channel.page(page(0, entries(0, 1), 1, true, nullptr));
    ASSERT_TRUE(run()) << error;
    EXPECT_EQ(channel.requests.back(), json::object());

    for (int i = 0; i < 3; ++i) channel.conflict();
    channel.requests.clear();
    EXPECT_FALSE(run());
    EXPECT_EQ(error, "MQTT host snapshot changed repeatedly");
    EXPECT_EQ(channel.requests.size(), 3u);
}

TEST_F(HostSnapshot, MalformedPagesFailWithTheirReason) {
    const struct {
        const char* name;
        std::vector<json> pages;
        const char* error;
    } cases[] = {
        {"five entries",
         {page(0, entries(0, 5), 5, true, nullptr)},
         "Invalid paged MQTT host snapshot"},
        {"page 1 first",
         {page(1, entries(0, 1), 1, true, nullptr)},
         "Invalid paged MQTT host snapshot"},
        {"no cursor member",
         {[] {
             auto p = page(0, entries(0, 1), 1, true, nullptr);
             p.erase("nextCursor");
             return p;
         }()},
         "Invalid paged MQTT host snapshot"},
        {"upper-case revision",
         {[] {
             auto p = page(0, entries(0, 1), 1, true, nullptr);
             p["revision"] = std::string(64, 'A');
             return p;
         }()},
         "MQTT host snapshot revision changed"},
        {"total 65",
         {page(0, entries(0, 1), 65, false, "c1")},
         "MQTT host snapshot revision changed"},
        {"revision moves",
         {page(0, entries(0, 4), 5, false, "c1"),
          [] {
              auto p = page(1, entries(4, 1), 5, true, nullptr);
              p["revision"] = std::string(64, 'b');
              return p;
          }()},
         "MQTT host snapshot revision changed"},
        {"no binding object",
         {page(0, json::array({json{{"binding", "x"}}}), 1, true, nullptr)},
         "Invalid snapshot binding"},
        {"short id",
         {page(0, json::array({json{{"binding", {{"bindingId", "abc"}}}}}), 1, true, nullptr)},
         "Duplicate or invalid snapshot binding"},
        {"repeated id",
         {page(0, entries(0, 4), 5, false, "c1"), page(1, entries(0, 1), 5, true, nullptr)},
         "Duplicate or invalid snapshot binding"},
        {"over total",
         {page(0, entries(0, 2), 1, true, nullptr)},
         "MQTT host snapshot exceeded its declared total"},
        {"complete with cursor",
         {page(0, entries(0, 1), 1, true, "c1")},
         "Incomplete MQTT host snapshot"},
        {"complete short",
         {page(0, entries(0, 1), 2, true, nullptr)},
         "Incomplete MQTT host snapshot"},
        {"continuation null",
         {page(0, entries(0, 1), 2, false, nullptr)},
         "Invalid snapshot continuation"},
        {"empty page continues",
         {page(0, json::array(), 2, false, "c1")},
         "Invalid snapshot continuation"},
        {"cursor with plus", {page(0, entries(0, 1), 3, false, "a+b")}, "Invalid snapshot cursor"},
        {"cursor 129",
         {page(0, entries(0, 1), 3, false, std::string(129, 'c'))},
         "Invalid snapshot cursor"},
        {"cursor repeated",
         {page(0, entries(0, 1), 3, false, "c1"), page(1, entries(1, 1), 3, false, "c1")},
         "Invalid snapshot cursor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        channel.acks.clear();
        for (const auto& p : c.pages) channel.page(p);
        snapshot = "untouched";
        EXPECT_FALSE(run());
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(snapshot, "untouched");
    }
}

TEST_F(HostSnapshot, SixteenPagesWithoutAnEndFail) {
    for (int i = 0; i < 16; ++i)
        channel.page(page(i, entries(i, 1), 64, false, "c" + std::to_string(i)));
    EXPECT_FALSE(run());
    EXPECT_EQ(error, "MQTT host snapshot exceeded its page bound");
}

TEST_F(HostSnapshot, NewBrokerSessionOrLostBrokerInterrupts) {
    channel.page(page(0, entries(0, 4), 5, false, "c1"));
    channel.page(page(1, entries(4, 1), 5, true, nullptr));
    channel.after_command = [&](std::size_t n) {
        if (n == 1) channel.epoch_value = 8;
    };
    EXPECT_FALSE(run());
    EXPECT_EQ(error, "MQTT command was interrupted or timed out");  // a new broker session

    channel.acks.clear();
    channel.epoch_value = 7;
    channel.after_command = nullptr;
    channel.alive = false;
    EXPECT_FALSE(run());
    EXPECT_EQ(error, "MQTT host snapshot was interrupted");
}

TEST_F(HostSnapshot, OtherCommandErrorsStopTheCall) {
    channel.acks.push_back(R"([{"statusCode":500,"message":"down"}])");
    EXPECT_FALSE(run());
    EXPECT_EQ(error, "HTTP 500: down");
}

}  // namespace
}  // namespace tolm::host
