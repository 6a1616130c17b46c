#include "base/executor/task_executor.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <utility>

#include "platform/thread/thread_name.h"

namespace tolm {

struct TaskExecutor::Shard {
    struct Entry {
        Task task;
        std::string label;
    };

    std::mutex mutex;
    std::deque<Entry> queue;
    std::string current_label;
    std::chrono::steady_clock::time_point current_start{};
    std::thread thread;
    // Every enqueue and stop bumps it; an idle worker sleeps until it changes.
    std::atomic<std::uint32_t> wake_sequence{0};
    std::atomic<std::uint32_t> ready{0};
    std::string thread_name;
    WorkerHook start_hook;
    WorkerHook stop_hook;
    std::uint64_t index = 0;
    bool stopping = false;
    bool drain = true;

    void wake_all() {
        wake_sequence.fetch_add(1);
        wake_sequence.notify_all();
    }
};

namespace {

void run_worker(const std::shared_ptr<TaskExecutor::Shard>& shard) {
    set_current_task_executor_thread_name(shard->thread_name);
    if (shard->start_hook) shard->start_hook(shard->index);
    shard->ready.store(1);
    for (;;) {
        std::unique_lock lock(shard->mutex);
        if (shard->stopping && (!shard->drain || shard->queue.empty())) break;
        if (shard->queue.empty()) {
            // Read under the mutex, so an enqueue after this check changes the value.
            const std::uint32_t seen = shard->wake_sequence.load();
            lock.unlock();
            shard->wake_sequence.wait(seen);
            continue;
        }
        TaskExecutor::Task task = std::move(shard->queue.front().task);
        shard->current_label = std::move(shard->queue.front().label);
        shard->current_start = std::chrono::steady_clock::now();
        shard->queue.pop_front();
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
        shard->current_label.clear();
    }
    if (shard->stop_hook) shard->stop_hook(shard->index);
}

}  // namespace

TaskExecutor::TaskExecutor() = default;

TaskExecutor::~TaskExecutor() {
    stop(true);
}

bool TaskExecutor::start(std::uint64_t worker_count, std::string thread_name, WorkerHook start_hook,
                         WorkerHook stop_hook, std::uint64_t queue_capacity) {
    std::lock_guard lock(mutex_);
    if (running_) return true;
    queue_capacity_ = queue_capacity == 0 ? 1 : queue_capacity;
    if (worker_count == 0) worker_count = 1;
    shards_.clear();
    try {
        shards_.reserve(worker_count);
        for (std::uint64_t i = 0; i < worker_count; ++i) {
            auto shard = std::make_shared<Shard>();
            shard->index = i;
            shard->thread_name = thread_name.empty() ? std::string("tolm-task")
                                                     : thread_name + "-" + std::to_string(i);
            shard->start_hook = start_hook;
            shard->stop_hook = stop_hook;
            shards_.push_back(shard);
            shard->thread = std::thread([shard] { run_worker(shard); });
        }
    } catch (...) {
        for (auto& shard : shards_) {
            std::deque<Shard::Entry> dropped;
            {
                std::lock_guard shard_lock(shard->mutex);
                shard->stopping = true;
                dropped.swap(shard->queue);
            }
            shard->wake_all();
        }
        for (auto& shard : shards_) {
            if (shard->thread.joinable()) shard->thread.join();
        }
        shards_.clear();
        return false;
    }
    for (auto& shard : shards_) {
        while (shard->ready.load() != 1) std::this_thread::yield();
    }
    running_ = true;
    return true;
}

bool TaskExecutor::submit(std::uint64_t key, Task task, std::string label) {
    if (!task) return false;
    std::shared_ptr<Shard> shard;
    {
        std::lock_guard lock(mutex_);
        if (!running_ || shards_.empty()) return false;
        shard = shards_[key % shards_.size()];
        std::lock_guard shard_lock(shard->mutex);
        if (shard->stopping || shard->queue.size() >= queue_capacity_) return false;
        shard->queue.push_back(Shard::Entry{std::move(task), std::move(label)});
    }
    shard->wake_sequence.fetch_add(1);
    shard->wake_sequence.notify_one();
    return true;
}

void TaskExecutor::stop(bool drain) {
    std::vector<std::shared_ptr<Shard>> shards;
    std::vector<std::deque<Shard::Entry>> dropped;
    {
        std::lock_guard lock(mutex_);
        if (!running_ && shards_.empty()) return;
        for (auto& shard : shards_) {
            std::lock_guard shard_lock(shard->mutex);
            shard->stopping = true;
            shard->drain = drain;
            if (!drain) {
                dropped.push_back(std::move(shard->queue));
                shard->queue.clear();
            }
        }
        running_ = false;
        shards = std::move(shards_);
        shards_.clear();
    }
    // Dropped tasks are destroyed outside every lock: their destructors may do anything.
    dropped.clear();
    for (auto& shard : shards) shard->wake_all();
    for (auto& shard : shards) {
        if (!shard->thread.joinable()) continue;
        if (shard->thread.get_id() == std::this_thread::get_id()) {
            // A task stopped its own executor: it cannot join itself.
            base::detach_thread(std::move(shard->thread));
        } else {
            shard->thread.join();
        }
    }
}

bool TaskExecutor::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

std::size_t TaskExecutor::worker_count() const {
    std::lock_guard lock(mutex_);
    return shards_.size();
}

std::string TaskExecutor::active_tasks() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& shard : shards_) {
        std::lock_guard shard_lock(shard->mutex);
        if (shard->current_label.empty()) continue;
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - shard->current_start);
        if (!out.empty()) out += ',';
        out += std::to_string(shard->index) + ':' + shard->current_label +
               " elapsed-ms=" + std::to_string(elapsed.count());
    }
    return out;
}

void set_current_task_executor_thread_name(std::string_view name) {
    if (name.empty()) return;
    // Failures only leave the thread unnamed.
    (void)platform::set_current_thread_name(name);
}

}  // namespace tolm
