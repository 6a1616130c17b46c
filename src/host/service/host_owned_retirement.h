#pragma once

// Tearing slow host objects down on threads of their own without giving up
// ownership: a retired object stays in its holder until its release has run
// and its thread has been joined, so nothing leaks and nothing outlives the
// service. The holders have no lock; their owners call them under their own.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace tolm::host {

// Starts a thread for a job; throws std::system_error when none can be made
// (tests give a starter that fails).
using HostThreadStarter = std::function<std::thread(std::function<void()>)>;

inline std::thread start_host_thread(std::function<void()> job) {
    return std::thread(std::move(job));
}

template <typename T>
class HostOwnedRetirement {
  public:
    using Release = void (*)(T&);

    struct Entry {
        std::unique_ptr<T> object;
        std::thread worker;
        std::atomic<bool> released{false};
        std::uint64_t retired_at = 0;
        bool pending_reported = false;
    };

    HostOwnedRetirement(std::uint64_t capacity, Release release,
                        HostThreadStarter starter = start_host_thread)
        : capacity_(capacity), release_(release), starter_(std::move(starter)) {
        entries_.reserve(capacity);
    }
    ~HostOwnedRetirement() { drain(); }
    HostOwnedRetirement(const HostOwnedRetirement&) = delete;
    HostOwnedRetirement& operator=(const HostOwnedRetirement&) = delete;

    // False, leaving the object with the caller, when it is empty or the
    // holder is full; true otherwise, whether or not a thread could start.
    bool retire(std::unique_ptr<T>& object, std::uint64_t retired_at) {
        if (!object || entries_.size() >= capacity_) return false;
        auto entry = std::make_shared<Entry>();
        entry->object = std::move(object);
        entry->retired_at = retired_at;
        entries_.push_back(entry);
        start_pending(*entry);
        return true;
    }

    // Starts the entry's release thread when it has none and is not released;
    // a thread that cannot be made leaves the entry pending.
    void start_pending(Entry& entry) {
        if (entry.worker.joinable() || entry.released.load()) return;
        try {
            Entry* raw = &entry;
            entry.worker = starter_([raw, release = release_] {
                release(*raw->object);
                raw->released.store(true);
            });
        } catch (const std::system_error&) {
        }
    }

    // Joins every thread, releases on this thread what never got one, then
    // drops every entry, last first.
    void drain() {
        for (auto& entry : entries_) {
            if (entry->worker.joinable()) {
                entry->worker.join();
            } else if (!entry->released.load()) {
                release_(*entry->object);
                entry->released.store(true);
            }
        }
        while (!entries_.empty()) entries_.pop_back();
    }

    std::vector<std::shared_ptr<Entry>>& entries() { return entries_; }
    std::uint64_t capacity() const { return capacity_; }

  private:
    std::uint64_t capacity_;
    Release release_;
    HostThreadStarter starter_;
    std::vector<std::shared_ptr<Entry>> entries_;
};

// One background stop task at a time, with a completion step.
class HostOwnedStop {
  public:
    explicit HostOwnedStop(HostThreadStarter starter = start_host_thread)
        : starter_(std::move(starter)) {}
    ~HostOwnedStop() {
        if (worker_.joinable()) worker_.join();
        started_.store(false);
    }
    HostOwnedStop(const HostOwnedStop&) = delete;
    HostOwnedStop& operator=(const HostOwnedStop&) = delete;

    // False when a task is already started or no thread can be made.
    bool start(std::function<void()> work, std::function<void()> completion) {
        if (started_.load()) return false;
        if (worker_.joinable()) worker_.join();  // a finished earlier task
        finished_.store(false);
        started_.store(true);
        try {
            worker_ = starter_([this, work = std::move(work), completion = std::move(completion)] {
                if (work) work();
                finished_.store(true);
                if (completion) completion();
            });
        } catch (const std::system_error&) {
            started_.store(false);
            return false;
        }
        return true;
    }

    // Joins a task's thread (the owner's stop) and allows the next start.
    void join() {
        if (worker_.joinable()) worker_.join();
        started_.store(false);
    }

    bool started() const { return started_.load(); }
    bool finished() const { return finished_.load(); }
    bool joinable() const { return worker_.joinable(); }

  private:
    HostThreadStarter starter_;
    std::thread worker_;
    std::atomic<bool> started_{false};
    std::atomic<bool> finished_{false};
};

}  // namespace tolm::host
