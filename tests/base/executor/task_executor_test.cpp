#include "base/executor/task_executor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/test_gate.h"
#include "platform/thread/thread_name.h"

namespace tolm {
namespace {

using testing::Gate;

// Fires once the last copy of a task holding it is destroyed.
struct DestroyedSignal {
    std::promise<void> done;
    ~DestroyedSignal() { done.set_value(); }
};

// Occupies one shard until the gate opens; returns once the task is running.
void occupy(TaskExecutor& executor, std::uint64_t key, Gate& gate, std::string label = {}) {
    std::promise<void> started;
    auto running = started.get_future();
    ASSERT_TRUE(executor.submit(
        key,
        [&gate, &started] {
            started.set_value();
            gate.wait();
        },
        std::move(label)));
    running.wait();
}

TEST(TaskExecutor, DefaultsGiveOneWorkerNamedTolmTaskWithQueueOfOne) {
    TaskExecutor executor;
    std::string name;
    ASSERT_TRUE(executor.start(
        0, "", [&](std::uint64_t) { name = platform::current_thread_name(); }, {}, 0));
    EXPECT_TRUE(executor.running());
    EXPECT_EQ(executor.worker_count(), 1u);
    EXPECT_EQ(name, "tolm-task");

    Gate gate;
    occupy(executor, 7, gate);
    EXPECT_TRUE(executor.submit(7, [] {}));
    EXPECT_FALSE(executor.submit(8, [] {}));
    gate.open();
}

TEST(TaskExecutor, NamesWorkersAndRunsStartHooksBeforeStartReturns) {
    struct Case {
        std::string name;
        std::set<std::string> thread_names;
    } cases[] = {
        {"tolm-host-bg", {"tolm-host-bg-0", "tolm-host-bg-1"}},
        // Linux keeps 15 bytes: both workers end up with the same cut name.
        {"tolm-client-bg", {"tolm-client-bg-"}},
    };
    for (const auto& c : cases) {
        std::mutex mutex;
        std::set<std::string> names;
        std::multiset<std::uint64_t> indices;
        TaskExecutor executor;
        ASSERT_TRUE(executor.start(
            2, c.name,
            [&](std::uint64_t index) {
                std::lock_guard lock(mutex);
                names.insert(platform::current_thread_name());
                indices.insert(index);
            },
            {}, 8));
        std::lock_guard lock(mutex);
        EXPECT_EQ(names, c.thread_names) << c.name;
        EXPECT_EQ(indices, (std::multiset<std::uint64_t>{0, 1})) << c.name;
    }
}

TEST(TaskExecutor, SecondStartWhileRunningChangesNothing) {
    TaskExecutor executor;
    ASSERT_TRUE(executor.start(2, "first", {}, {}, 8));
    EXPECT_TRUE(executor.start(5, "second", {}, {}, 1));
    EXPECT_EQ(executor.worker_count(), 2u);
}

TEST(TaskExecutor, FullShardRefusesWhileOtherShardAccepts) {
    TaskExecutor executor;
    ASSERT_TRUE(executor.start(2, "bounded", {}, {}, 8));
    Gate gate;
    occupy(executor, 0, gate);
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(executor.submit(2 * i, [] {})) << i;
    EXPECT_FALSE(executor.submit(16, [] {}));
    EXPECT_TRUE(executor.submit(1, [] {}));
    gate.open();
}

TEST(TaskExecutor, KeyChoosesShardByModulo) {
    struct Case {
        std::uint64_t key;
        std::string worker;
    } cases[] = {
        {0, "shard-0"}, {1, "shard-1"}, {2, "shard-0"},
        {3, "shard-1"}, {5, "shard-1"}, {UINT64_MAX, "shard-1"},
    };
    TaskExecutor executor;
    ASSERT_TRUE(executor.start(2, "shard", {}, {}, 64));
    for (const auto& c : cases) {
        std::promise<std::string> seen;
        auto result = seen.get_future();
        ASSERT_TRUE(
            executor.submit(c.key, [&seen] { seen.set_value(platform::current_thread_name()); }));
        EXPECT_EQ(result.get(), c.worker) << c.key;
    }
}

TEST(TaskExecutor, SameShardRunsTasksOneAtATimeInSubmissionOrder) {
    TaskExecutor executor;
    ASSERT_TRUE(executor.start(2, "order", {}, {}, 64));
    Gate gate;
    occupy(executor, 1, gate);
    std::vector<int> order;  // touched only by the shard-1 worker
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    for (int i = 0; i < 40; ++i) {
        // Keys 3 and 5 both fall on shard 1.
        ASSERT_TRUE(executor.submit(i % 2 ? 3 : 5, [&, i] {
            if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
            order.push_back(i);
            std::this_thread::yield();
            inside.fetch_sub(1);
        }));
    }
    gate.open();
    executor.stop(true);
    std::vector<int> expected(40);
    for (int i = 0; i < 40; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);
    EXPECT_EQ(overlaps.load(), 0);
}

TEST(TaskExecutor, RefusesEmptyTasksAndTasksWhenStopped) {
    TaskExecutor executor;
    EXPECT_FALSE(executor.submit(0, [] {}));
    ASSERT_TRUE(executor.start(1, "refuse", {}, {}, 4));
    EXPECT_FALSE(executor.submit(0, TaskExecutor::Task{}));
    executor.stop(true);
    EXPECT_FALSE(executor.running());
    EXPECT_EQ(executor.worker_count(), 0u);
    EXPECT_FALSE(executor.submit(0, [] {}));
    executor.stop(false);  // stopping twice is harmless

    // A later start builds fresh workers.
    ASSERT_TRUE(executor.start(1, "refuse", {}, {}, 4));
    std::promise<void> ran;
    ASSERT_TRUE(executor.submit(0, [&] { ran.set_value(); }));
    ran.get_future().wait();
}

struct StopRun {
    std::atomic<int> queued_runs{0};
    std::atomic<bool> running_task_finished{false};
    std::multiset<std::uint64_t> stop_hooks;
    std::mutex mutex;
};

// One worker busy, three tasks queued behind it, then stop(drain) from another thread.
void stop_with_busy_worker(bool drain, StopRun& run) {
    TaskExecutor executor;
    ASSERT_TRUE(executor.start(
        2, "stopper", {},
        [&](std::uint64_t index) {
            std::lock_guard lock(run.mutex);
            run.stop_hooks.insert(index);
        },
        8));
    Gate gate;
    std::promise<void> started;
    ASSERT_TRUE(executor.submit(0, [&] {
        started.set_value();
        gate.wait();
        run.running_task_finished = true;
    }));
    started.get_future().wait();
    auto signal = std::make_shared<DestroyedSignal>();
    auto queued_gone = signal->done.get_future();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(executor.submit(0, [&run, signal] { run.queued_runs.fetch_add(1); }));
    }
    signal.reset();

    std::thread stopper([&] { executor.stop(drain); });
    if (!drain) queued_gone.wait();  // dropped while the running task still runs
    EXPECT_FALSE(run.running_task_finished.load());
    gate.open();
    stopper.join();
    EXPECT_TRUE(run.running_task_finished.load());
    EXPECT_EQ(executor.worker_count(), 0u);
}

TEST(TaskExecutor, StopWithoutDrainDropsQueuedTasksButWaitsForRunningOne) {
    StopRun run;
    stop_with_busy_worker(false, run);
    EXPECT_EQ(run.queued_runs.load(), 0);
    EXPECT_EQ(run.stop_hooks, (std::multiset<std::uint64_t>{0, 1}));
}

TEST(TaskExecutor, DrainingStopRunsEveryAcceptedTask) {
    StopRun run;
    stop_with_busy_worker(true, run);
    EXPECT_EQ(run.queued_runs.load(), 3);
    EXPECT_EQ(run.stop_hooks, (std::multiset<std::uint64_t>{0, 1}));
}

TEST(TaskExecutor, DestructorDrains) {
    std::atomic<int> runs{0};
    {
        TaskExecutor executor;
        ASSERT_TRUE(executor.start(1, "dtor", {}, {}, 16));
        Gate gate;
        occupy(executor, 0, gate);
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(executor.submit(0, [&] { runs.fetch_add(1); }));
        gate.open();
    }
    EXPECT_EQ(runs.load(), 5);
}

TEST(TaskExecutor, ActiveTasksListsOnlyBusyShardsWithLabels) {
    TaskExecutor executor;
    ASSERT_TRUE(executor.start(3, "active", {}, {}, 8));
    EXPECT_EQ(executor.active_tasks(), "");
    Gate gate;
    occupy(executor, 0, gate);  // busy, but without a label
    occupy(executor, 1, gate, "secure-attention");
    occupy(executor, 2, gate, "terminal-request");
    EXPECT_THAT(executor.active_tasks(),
                ::testing::MatchesRegex("1:secure-attention elapsed-ms=[0-9]+,"
                                        "2:terminal-request elapsed-ms=[0-9]+"));
    gate.open();
    executor.stop(true);
    EXPECT_EQ(executor.active_tasks(), "");
}

TEST(TaskExecutor, TaskMayStopItsOwnExecutor) {
    TaskExecutor executor;
    std::promise<void> own_worker_ended;
    std::atomic<bool> stop_returned{false};
    ASSERT_TRUE(executor.start(
        2, "self-stop", {},
        [&](std::uint64_t index) {
            if (index == 0) own_worker_ended.set_value();
        },
        8));
    ASSERT_TRUE(executor.submit(0, [&] {
        executor.stop(true);
        stop_returned = true;
    }));
    own_worker_ended.get_future().wait();
    EXPECT_TRUE(stop_returned.load());
    EXPECT_FALSE(executor.running());
    EXPECT_EQ(executor.worker_count(), 0u);
}

// A hook whose copies start failing once the budget is spent.
struct CopyBudgetHook {
    std::shared_ptr<std::atomic<int>> copies_left;
    explicit CopyBudgetHook(int budget) : copies_left(std::make_shared<std::atomic<int>>(budget)) {}
    CopyBudgetHook(const CopyBudgetHook& other) : copies_left(other.copies_left) {
        if (copies_left->fetch_sub(1) <= 0) throw std::runtime_error("copy refused");
    }
    CopyBudgetHook(CopyBudgetHook&&) = default;
    void operator()(std::uint64_t) const {}
};

TEST(TaskExecutor, FailedStartJoinsStartedWorkersAndLeavesNoShards) {
    TaskExecutor executor;
    std::mutex mutex;
    std::multiset<std::uint64_t> stopped;
    // One copy is allowed (worker 0's); worker 1's copy throws.
    TaskExecutor::WorkerHook start_hook(CopyBudgetHook(1));
    EXPECT_FALSE(executor.start(
        3, "failing", std::move(start_hook),
        [&](std::uint64_t index) {
            std::lock_guard lock(mutex);
            stopped.insert(index);
        },
        8));
    EXPECT_FALSE(executor.running());
    EXPECT_EQ(executor.worker_count(), 0u);
    EXPECT_FALSE(executor.submit(0, [] {}));
    EXPECT_EQ(stopped, (std::multiset<std::uint64_t>{0}));

    ASSERT_TRUE(executor.start(1, "recovered", {}, {}, 8));
    EXPECT_EQ(executor.worker_count(), 1u);
}

TEST(DetachedThread, RunsJobOnceAndDestroysItOnItsThread) {
    auto signal = std::make_shared<DestroyedSignal>();
    auto destroyed = signal->done.get_future();
    std::promise<std::thread::id> ran_on;
    auto ran = ran_on.get_future();
    base::start_detached_thread(
        [signal, &ran_on]() mutable { ran_on.set_value(std::this_thread::get_id()); });
    signal.reset();
    EXPECT_NE(ran.get(), std::this_thread::get_id());
    destroyed.wait();
}

TEST(DetachedThread, AbandonedThreadStillFinishes) {
    Gate gate;
    std::promise<void> finished;
    std::thread worker([&] {
        gate.wait();
        finished.set_value();
    });
    base::detach_thread(std::move(worker));
    EXPECT_FALSE(worker.joinable());
    base::detach_thread(std::thread{});  // nothing to hand over
    gate.open();
    finished.get_future().wait();
}

}  // namespace
}  // namespace tolm
