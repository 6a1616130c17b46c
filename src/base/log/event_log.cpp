#include "base/log/event_log.h"

#include <atomic>
#include <chrono>

namespace tolm {

namespace {

constexpr std::string_view kTruncatedMarker = " [log entry truncated]";

// Set once the writer has been destroyed at exit; never destroyed itself, so
// lines logged by later destructors are still safe (they only reach the ring).
constinit std::atomic<bool> writer_gone{false};

struct WriterHolder {
    AsyncDebugLogWriter writer;
    ~WriterHolder() { writer_gone.store(true); }
};

}  // namespace

std::deque<std::string>& debug_log_lines() {
    // Never destroyed: logging from other objects' destructors at exit stays safe.
    static auto* lines = new std::deque<std::string>();
    return *lines;
}

std::mutex& debug_log_mutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
}

DebugLogThreadContextHook& debug_log_writer_thread_context() {
    static auto* hook = new DebugLogThreadContextHook();
    return *hook;
}

AsyncDebugLogWriter& debug_log_writer() {
    static WriterHolder holder;
    return holder.writer;
}

std::string debug_log_time_prefix() {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return std::to_string(seconds.count()) + " ";
}

void event_log(std::string_view text) {
    std::string line = debug_log_time_prefix();
    const std::size_t room = kMaxEventLogLineBytes - line.size();
    if (text.size() > room) {
        line.append(text.substr(0, room - kTruncatedMarker.size()));
        line.append(kTruncatedMarker);
    } else {
        line.append(text);
    }
    {
        std::lock_guard lock(debug_log_mutex());
        auto& lines = debug_log_lines();
        lines.push_back(line);
        while (lines.size() > kDebugLogRingLines) lines.pop_front();
    }
    if (writer_gone.load()) return;
    debug_log_writer().enqueue(std::move(line));
}

}  // namespace tolm
