#include <cerrno>
#include <new>
#include <system_error>
#include <utility>

#include "base/executor/task_executor.h"

namespace tolm::base {

namespace detail {

void join_abandoned_thread(std::thread* thread) {
    if (thread->joinable()) thread->join();
    delete thread;
}

}  // namespace detail

void detach_thread(std::thread&& thread) {
    if (!thread.joinable()) return;
    std::thread* abandoned = new (std::nothrow) std::thread(std::move(thread));
    if (abandoned == nullptr) {
        thread.detach();
        return;
    }
    try {
        std::thread([abandoned] { detail::join_abandoned_thread(abandoned); }).detach();
    } catch (...) {
        // No joiner: the thread ends on its own and its object goes with it.
        abandoned->detach();
        delete abandoned;
    }
}

void start_detached_thread(std::function<void()> job) {
    try {
        // The job lives in the new thread's state and is destroyed there after it ran;
        // an exception escaping it ends the process.
        std::thread([job = std::move(job)]() mutable {
            if (job) job();
            job = nullptr;
        }).detach();
    } catch (const std::system_error& error) {
        const int code = error.code().value() != 0 ? error.code().value() : EAGAIN;
        throw std::system_error(code, std::generic_category(), "_beginthread");
    }
}

}  // namespace tolm::base
