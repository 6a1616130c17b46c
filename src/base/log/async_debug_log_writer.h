#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tolm {

// Called once on the log writer's thread before it writes anything; what it
// returns is kept until the thread ends (a role can make the thread act as
// another user this way).
using DebugLogThreadContextHook = std::function<std::shared_ptr<void>()>;

// Writes queued log lines in batches to two rotating files (state folder and
// per-user temporary folder) on a thread of its own. Queueing never waits for
// the disk: past 4096 lines or 4 MiB the oldest queued lines are dropped, and
// the loss is reported in the files.
class AsyncDebugLogWriter {
  public:
    AsyncDebugLogWriter();
    // An empty path disables that copy.
    AsyncDebugLogWriter(std::filesystem::path state_path, std::filesystem::path temp_path);
    // Writes what is still queued, then stops the thread.
    ~AsyncDebugLogWriter();

    AsyncDebugLogWriter(const AsyncDebugLogWriter&) = delete;
    AsyncDebugLogWriter& operator=(const AsyncDebugLogWriter&) = delete;

    void enqueue(std::string line);

    // TOLM_DEBUG_LOG_NAME when it is a plain file name of 1 to 63 bytes, else
    // "pellaro-ui-debug.log".
    static std::string log_file_name();
    static std::filesystem::path default_state_path();
    // In a folder only this user can enter: $XDG_RUNTIME_DIR when it is such a
    // folder, else the per-user temporary folder; empty when neither is usable.
    static std::filesystem::path default_temp_path();

  private:
    struct FileSink;

    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> queue_;
    std::uint64_t queued_bytes_ = 0;
    std::uint64_t dropped_ = 0;
    bool stop_ = false;
    std::filesystem::path state_path_;
    std::filesystem::path temp_path_;
    DebugLogThreadContextHook thread_context_;
    std::thread thread_;
};

}  // namespace tolm
