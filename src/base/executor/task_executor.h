#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tolm {

// A small sharded worker pool. Tasks submitted under the same key run one after
// another on the same worker, in acceptance order. Submitting never blocks: a
// full or stopped shard refuses the task and the caller decides what to do.
class TaskExecutor {
  public:
    using Task = std::function<void()>;
    using WorkerHook = std::function<void(std::uint64_t worker_index)>;

    struct Shard;

    TaskExecutor();
    ~TaskExecutor();
    TaskExecutor(const TaskExecutor&) = delete;
    TaskExecutor& operator=(const TaskExecutor&) = delete;

    // Starts worker_count workers (at least 1) named "<thread_name>-<index>"
    // ("tolm-task" when the name is empty), each with a queue of at most
    // queue_capacity tasks (at least 1). Returns once every start hook has run.
    // On a running executor it changes nothing and reports success.
    bool start(std::uint64_t worker_count, std::string thread_name, WorkerHook start_hook,
               WorkerHook stop_hook, std::uint64_t queue_capacity);

    // Queues the task on shard key % worker_count(); false when refused.
    bool submit(std::uint64_t key, Task task, std::string label = {});

    // Stops every worker and waits for them (except the calling worker, when a
    // task stops its own executor). Without drain, queued tasks are dropped.
    void stop(bool drain);

    bool running() const;
    std::size_t worker_count() const;
    // "index:label elapsed-ms=N" for every busy shard with a label, joined by ",".
    std::string active_tasks() const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Shard>> shards_;
    std::uint64_t queue_capacity_ = 1;
    bool running_ = false;
};

// Names the calling thread for debuggers and crash reports; empty names are ignored.
void set_current_task_executor_thread_name(std::string_view name);

namespace base {

// Gets rid of a thread that cannot be joined from where it is: another thread
// joins it once it ends.
void detach_thread(std::thread&& thread);

// Runs a one-shot job on a thread of its own that nobody joins. Throws
// std::system_error when no thread could be started (the job is destroyed).
void start_detached_thread(std::function<void()> job);

namespace detail {
void join_abandoned_thread(std::thread* thread);
}  // namespace detail

}  // namespace base
}  // namespace tolm
