#include "host/service/heartbeat_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "host/backend/backend_client_fixture.h"

namespace tolm::host {
namespace {

constexpr SteadyNs kStart = 1000 * kNsPerSecond;

TEST(HeartbeatRetryPolicy, BaseAndCapByErrorText) {
    const struct {
        const char* error;
        std::uint32_t base, cap;
    } rows[] = {
        {"AUTH_SESSION_EXPIRED", 60, 300},
        {"AUTH_SESSION_EXPIRED: again", 2, 30},  // not the exact text
        {"HTTP 401 Unauthorized", 60, 300},
        {"HTTP 403 Forbidden", 30, 120},
        {"HTTP 429", 8, 30},
        {"backend said Too Many Requests", 8, 30},
        {"ThrottlerException: slow down", 8, 30},
        {"HTTP 500", 2, 30},
        {"", 2, 30},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.error);
        const auto [base, cap] = heartbeat_retry_policy(row.error);
        EXPECT_EQ(base, row.base);
        EXPECT_EQ(cap, row.cap);
    }
}

TEST(HeartbeatRetryPolicy, DelaysAfterConsecutiveFailures) {
    const struct {
        const char* error;
        std::vector<std::uint32_t> delays;
    } rows[] = {
        {"timeout", {2, 4, 8, 16, 30, 30, 30}},
        {"HTTP 429", {8, 16, 30, 30}},
        {"HTTP 403", {30, 60, 120, 120}},
        {"AUTH_SESSION_EXPIRED", {60, 120, 240, 300, 300}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.error);
        for (std::uint32_t n = 0; n < row.delays.size(); ++n) {
            EXPECT_EQ(heartbeat_retry_delay_seconds(row.error, n), row.delays[n]) << "n=" << n;
        }
    }
}

TEST(HeartbeatWake, NextPassDeadline) {
    const SteadyNs now = kStart;
    const struct {
        const char* name;
        HeartbeatWakeInputs in;
        SteadyNs expected;
    } rows[] = {
        {"not shared: network check only",
         {now, now, kNetworkCheckPolling, false, 0, now, 0, 0, false, false},
         now + kNetworkCheckPolling},
        {"shared, with watch: next heartbeat in 5 s",
         {now, now, kNetworkCheckWithWatch, false, 0, now, 0, 0, true, false},
         now + kHeartbeatInterval},
        {"authorization deadline comes first",
         {now, now, kNetworkCheckWithWatch, true, now + kNsPerSecond, now, 0, 0, true, false},
         now + kNsPerSecond},
        {"back-off: the retry time, not last + 5 s",
         {now, now, kNetworkCheckWithWatch, false, 0, now, 2, now + 16 * kNsPerSecond, true, false},
         now + 16 * kNsPerSecond},
        {"overdue heartbeat waits at least 250 ms",
         {now, now, kNetworkCheckWithWatch, false, 0, now - 60 * kNsPerSecond, 0, 0, true, false},
         now + kHeartbeatMinimumPause},
        {"requested again: at most 250 ms",
         {now, now, kNetworkCheckWithWatch, false, 0, now, 0, 0, false, true},
         now + kHeartbeatMinimumPause},
        {"no authorization deadline at all (max)",
         {now, now, kNetworkCheckWithWatch, true, std::numeric_limits<SteadyNs>::max(), now, 0, 0,
          false, false},
         now + kNetworkCheckWithWatch},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(next_heartbeat_wake(row.in), row.expected) << row.name;
    }
}

// A worker on a scripted backend client and a clock the test moves; its
// thread is never started, the test runs the passes itself.
class HeartbeatWorkerTest : public testing::BackendClientTest {
  protected:
    void SetUp() override {
        BackendClientTest::SetUp();
        status.sharing = true;
        HeartbeatWorkerHooks hooks;
        hooks.stopping = [this] { return stopping; };
        hooks.with_status = [this](const std::function<void(HostStatus&)>& body) { body(status); };
        hooks.remote_terminal_state = [] { return std::uint8_t{2}; };
        hooks.has_attached_user_shell = [] { return true; };
        hooks.request_control_event = [this](std::uint32_t bits) { control_events |= bits; };
        hooks.now = [this] { return now; };
        hooks.local_lan_addresses = [this] {
            ++address_reads;
            return lan;
        };
        hooks.make_network_watch = [](platform::NetworkChangeCallback) { return nullptr; };
        hooks.send_heartbeat = [this](HostStatus& s, std::uint8_t terminal, bool shell,
                                      std::string& error) {
            sends.push_back({terminal, shell});
            if (during_send) during_send();
            if (next_errors.empty()) return true;
            error = next_errors.front();
            next_errors.erase(next_errors.begin());
            (void)s;
            return false;
        };
        hooks.start_thread = [](std::function<void()>) { return std::thread(); };
        worker = std::make_unique<BackendHeartbeatWorker>(config, hooks);
        worker->set_backend_client(client.get());
        worker->start_backend_heartbeat_worker_if_needed();
        ASSERT_TRUE(worker->running());
    }
    void TearDown() override { worker.reset(); }

    bool stopping = false;
    SteadyNs now = kStart;
    std::vector<std::string> lan{"192.168.1.20"};
    int address_reads = 0;
    std::uint32_t control_events = 0;
    std::vector<std::pair<std::uint8_t, bool>> sends;
    std::vector<std::string> next_errors;
    std::function<void()> during_send;
    std::unique_ptr<BackendHeartbeatWorker> worker;
};

TEST_F(HeartbeatWorkerTest, SendsFirstThenEveryFiveSeconds) {
    EXPECT_TRUE(worker->send_backend_heartbeat_if_due(now, false));  // count 0: due
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0], std::make_pair(std::uint8_t{2}, true));
    EXPECT_EQ(status.mqtt_heartbeats_sent, 1u);
    EXPECT_EQ(control_events, kControlEventRefreshSelectedDisplay);

    now += 4 * kNsPerSecond;
    EXPECT_FALSE(worker->send_backend_heartbeat_if_due(now, false));
    EXPECT_TRUE(worker->send_backend_heartbeat_if_due(now, true));  // forced
    now += kHeartbeatInterval;
    EXPECT_TRUE(worker->send_backend_heartbeat_if_due(now, false));
    EXPECT_EQ(status.mqtt_heartbeats_sent, 3u);

    status.sharing = false;
    now += kHeartbeatInterval;
    EXPECT_FALSE(worker->send_backend_heartbeat_if_due(now, true));
    stopping = true;
    status.sharing = true;
    EXPECT_FALSE(worker->send_backend_heartbeat_if_due(now, true));
    EXPECT_EQ(sends.size(), 3u);
}

TEST_F(HeartbeatWorkerTest, ForbiddenBacksOffThirtySixtyAndOneTwentySeconds) {
    const std::vector<std::string> errors = {"HTTP 403 a", "HTTP 403 b", "HTTP 403 c",
                                             "HTTP 403 d"};
    next_errors = errors;
    const SteadyNs expected[] = {30, 60, 120, 120};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(worker->send_backend_heartbeat_if_due(now, true));
        EXPECT_EQ(worker->retry_at(), now + expected[i] * kNsPerSecond);
        EXPECT_EQ(status.last_error, errors[i]);
        EXPECT_EQ(worker->last_error(), errors[i]);
        // Neither a forced nor a due heartbeat goes out before the retry time.
        now = worker->retry_at() - 1;
        EXPECT_FALSE(worker->send_backend_heartbeat_if_due(now, true));
        now += 1;
    }
    EXPECT_EQ(worker->failures(), 4u);
    EXPECT_EQ(sends.size(), 4u);

    // The first success clears the backend warning it had put there.
    EXPECT_TRUE(worker->send_backend_heartbeat_if_due(now, false));
    EXPECT_EQ(worker->failures(), 0u);
    EXPECT_EQ(worker->retry_at(), 0);
    EXPECT_EQ(status.last_error, "");
}

TEST_F(HeartbeatWorkerTest, FailuresStopCountingAtSixAndKeepOtherWarnings) {
    next_errors.assign(8, "HTTP 500");
    for (int i = 0; i < 8; ++i) {
        EXPECT_FALSE(worker->send_backend_heartbeat_if_due(now, false));
        now = worker->retry_at();
    }
    EXPECT_EQ(worker->failures(), kMaxHeartbeatFailures);
    status.last_error = "Capture stopped";  // replaced meanwhile: left alone
    EXPECT_TRUE(worker->send_backend_heartbeat_if_due(now, false));
    EXPECT_EQ(status.last_error, "Capture stopped");

    // An empty error text backs off but changes no text.
    next_errors = {""};
    now += kHeartbeatInterval;
    EXPECT_FALSE(worker->send_backend_heartbeat_if_due(now, false));
    EXPECT_EQ(worker->retry_at(), now + 2 * kNsPerSecond);
    EXPECT_EQ(status.last_error, "Capture stopped");
    EXPECT_EQ(worker->last_error(), "");
}

TEST_F(HeartbeatWorkerTest, BusySendLockRetriesAForcedHeartbeatOnTheNextPass) {
    // While one heartbeat holds the send lock, a forced one from another
    // thread neither waits nor is lost.
    bool other_result = true;
    during_send = [&] {
        during_send = {};
        std::thread other([&] { other_result = worker->send_backend_heartbeat_if_due(now, true); });
        other.join();
    };
    EXPECT_TRUE(worker->send_backend_heartbeat_if_due(now, false));
    EXPECT_FALSE(other_result);
    EXPECT_EQ(sends.size(), 1u);
    worker->run_worker_pass();  // takes the re-raised request as force
    EXPECT_EQ(sends.size(), 2u);
}

TEST_F(HeartbeatWorkerTest, NetworkChecksForceHeartbeatsOnChange) {
    worker->run_worker_pass();  // first check: only stored
    EXPECT_EQ(address_reads, 1);
    EXPECT_EQ(client->route_refresh_requests.load(), 0u);
    const std::size_t after_first = sends.size();

    now += kNsPerSecond;  // before the 1.5 s poll interval
    worker->run_worker_pass();
    EXPECT_EQ(address_reads, 1);

    now += kNsPerSecond;
    worker->run_worker_pass();  // same list: nothing
    EXPECT_EQ(address_reads, 2);
    EXPECT_EQ(sends.size(), after_first);

    lan = {"192.168.1.20", "10.0.0.5"};
    now += 2 * kNsPerSecond;
    worker->run_worker_pass();
    EXPECT_EQ(client->route_refresh_requests.load(), 0x2u);
    EXPECT_EQ(sends.size(), after_first + 1);  // forced although not 5 s old

    // A notification reads the network at once and sets reason 0x1.
    client->route_refresh_requests = 0;
    now += 100 * kNsPerMs;
    worker->request_network_refresh();
    worker->run_worker_pass();
    EXPECT_EQ(address_reads, 4);
    EXPECT_EQ(client->route_refresh_requests.load(), 0x1u);
    EXPECT_EQ(sends.size(), after_first + 2);

    // Not shared: the network is still watched, no heartbeat goes out.
    status.sharing = false;
    lan = {"10.0.0.5"};
    now += 2 * kNsPerSecond;
    const SteadyNs next = worker->run_worker_pass();
    EXPECT_EQ(client->route_refresh_requests.load(), 0x3u);
    EXPECT_EQ(sends.size(), after_first + 2);
    EXPECT_EQ(next, now + kNetworkCheckPolling);  // no heartbeat to wait for
}

TEST_F(HeartbeatWorkerTest, ApprovalDecision) {
    const struct {
        const char* name;
        const char* pending;
        const char* request_id;
        bool expected;
        const char* error;
    } rows[] = {
        {"nothing pending", "", "", false, "no connection request is waiting for approval"},
        {"another request", "req-1", "req-0", false, "the connection request is no longer pending"},
        {"the pending one by id", "req-1", "req-1", true, ""},
        {"the pending one by empty id", "req-2", "", true, ""},
    };
    script->auto_reply = R"([{"statusCode":200}])";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        status.pending_connection_approval_id = row.pending;
        status.pending_connection_remote_id = *row.pending ? "remote-7" : "";
        std::string error;
        EXPECT_EQ(worker->decide_session_approval(true, error, row.request_id), row.expected);
        if (!row.expected) {
            EXPECT_EQ(error, row.error);
            EXPECT_EQ(status.pending_connection_approval_id, row.pending);  // left in place
        } else {
            EXPECT_EQ(status.pending_connection_approval_id, "");
            EXPECT_EQ(script->commands.back().event, "session:approval:decision");
        }
        EXPECT_TRUE(client->heartbeat_interrupt.exchange(false));  // push wait ended
    }
    worker->set_backend_client(nullptr);
    status.pending_connection_approval_id = "req-3";
    std::string error;
    EXPECT_FALSE(worker->decide_session_approval(true, error, ""));
    EXPECT_EQ(error, "no connection request is waiting for approval");
}

TEST_F(HeartbeatWorkerTest, OfflineHeartbeatAppliesTheResetAndKeepsItsError) {
    bool reset = false;
    worker->send_backend_offline_heartbeat([&](HostStatus& s) {
        reset = true;
        s.sharing = true;  // a reset that leaves sharing on makes the send refuse
    });
    EXPECT_TRUE(reset);
    EXPECT_EQ(status.last_error, "offline heartbeat requires a stopped sharing state");

    worker->set_backend_client(nullptr);
    reset = false;
    worker->send_backend_offline_heartbeat([&](HostStatus&) { reset = true; });
    EXPECT_FALSE(reset);  // nothing without a backend client
}

TEST(HeartbeatWorkerThread, StartFailureAndTheNetworkWatch) {
    HostConfig config;
    config.backend_url = "https://backend.test";
    config.host_id = "host-test-0002";
    BackendClient client(config, [] { return nullptr; });

    HeartbeatWorkerHooks failing;
    failing.start_thread = [](std::function<void()>) -> std::thread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    BackendHeartbeatWorker refused(config, failing);
    refused.start_backend_heartbeat_worker_if_needed();  // no client: nothing
    refused.set_backend_client(&client);
    EXPECT_THROW(
        {
            try {
                refused.start_backend_heartbeat_worker_if_needed();
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "thread constructor failed");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_FALSE(refused.running());

    // With a watch: its notice wakes the worker, which marks reason 0x1.
    std::mutex mutex;
    platform::NetworkChangeCallback notify;
    HeartbeatWorkerHooks hooks;
    hooks.local_lan_addresses = [] { return std::vector<std::string>{}; };
    hooks.make_network_watch = [&](platform::NetworkChangeCallback callback) {
        std::lock_guard lock(mutex);
        notify = std::move(callback);
        return std::make_unique<platform::NetworkChangeWatch>();
    };
    BackendHeartbeatWorker worker(config, hooks);
    worker.set_backend_client(&client);
    worker.start_backend_heartbeat_worker_if_needed();
    for (int i = 0; i < 2000; ++i) {
        {
            std::lock_guard lock(mutex);
            if (notify) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    {
        std::lock_guard lock(mutex);
        ASSERT_TRUE(notify);
        notify();
    }
    for (int i = 0; i < 2000 && (client.route_refresh_requests.load() & 0x1u) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(client.route_refresh_requests.load() & 0x1u, 0x1u);
    EXPECT_EQ(worker.network_check_interval(), kNetworkCheckWithWatch);
    worker.stop_backend_heartbeat_worker();
    EXPECT_FALSE(worker.running());
    EXPECT_TRUE(client.heartbeat_stop_requested.load());
}

}  // namespace
}  // namespace tolm::host
