#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "base/executor/task_executor.h"

namespace {

using Clock = std::chrono::steady_clock;

// The plain alternative: one worker, one mutex, one condition variable.
class MutexQueueWorker {
  public:
    MutexQueueWorker() : thread_([this] { run(); }) {}
    ~MutexQueueWorker() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    void submit(std::function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(task));
        }
        wake_.notify_one();
    }

  private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
            if (queue_.empty()) return;
            auto task = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stop_ = false;
    std::thread thread_;
};

// Times from just before the submit to the first instruction of the task, then waits
// for the task and lets the worker fall asleep (a pause longer than any spin before it
// blocks) so each round measures the wake-up of an idle worker, as a real submit meets
// it. Counts the tasks that ran.
template <typename Submit>
void measure_submit_to_run(benchmark::State& state, Submit submit) {
    std::int64_t ran = 0;
    for (auto _ : state) {
        std::atomic<Clock::rep> started{0};
        const auto before = Clock::now();
        if (!submit([&] { started.store(Clock::now().time_since_epoch().count()); })) {
            state.SkipWithError("submit refused");
            break;
        }
        Clock::rep at;
        while ((at = started.load()) == 0) std::this_thread::yield();
        ++ran;
        const auto latency = Clock::duration(at) - before.time_since_epoch();
        state.SetIterationTime(std::chrono::duration<double>(latency).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    state.counters["tasks_run"] = static_cast<double>(ran);
}

void BM_TaskExecutorSubmitToRun(benchmark::State& state) {
    tolm::TaskExecutor executor;
    executor.start(2, "bench", {}, {}, 8);
    measure_submit_to_run(
        state, [&](std::function<void()> task) { return executor.submit(0, std::move(task)); });
}
BENCHMARK(BM_TaskExecutorSubmitToRun)->UseManualTime()->Iterations(1000);

void BM_MutexConditionSubmitToRun(benchmark::State& state) {
    MutexQueueWorker worker;
    measure_submit_to_run(state, [&](std::function<void()> task) {
        worker.submit(std::move(task));
        return true;
    });
}
BENCHMARK(BM_MutexConditionSubmitToRun)->UseManualTime()->Iterations(1000);

}  // namespace
