#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <thread>

namespace tolm {

// Bit 0 is debug mode; the bits above count recorded changes (each adds 2).
// Logging sites test bit 0 before they format a diagnostic line.
extern std::atomic<std::uint64_t> debug_trace_logging_state;

}  // namespace tolm

namespace tolm::app {

// Held while debug-mode.conf is read for a refresh or written.
extern std::mutex debug_mode_settings_mutex;

// "debug-mode.conf" in the state directory.
std::filesystem::path debug_mode_settings_path();

// A nonzero hash of the file's identity (device, inode, last write time);
// 0 when there is no such file. A replaced or rewritten file hashes anew.
std::uint64_t debug_mode_file_identity(const std::filesystem::path& path);

// On only for a regular file of at most 64 bytes holding exactly
// "debugMode=1\n" or "debugMode=1\r\n"; anything else is off.
bool read_debug_mode_setting(const std::filesystem::path& path);

// Records the value and the file's identity in the state word; a replaced
// file counts as a change even when the value stayed.
void observe_debug_mode_setting(bool enabled, const std::filesystem::path& path);

// Re-reads the file, records it and returns the value; logs when it flipped.
bool refresh_debug_mode_setting();

// Writes the switch for every process (under the file's update lock, through
// a temporary file and an atomic replace); true when the file was written.
bool set_debug_mode_setting(bool enabled);

// Follows debug-mode.conf for the life of the process: reads it once at
// construction, then every second on a thread of its own.
class RuntimeDebugLogging {
  public:
    RuntimeDebugLogging();
    ~RuntimeDebugLogging();

    RuntimeDebugLogging(const RuntimeDebugLogging&) = delete;
    RuntimeDebugLogging& operator=(const RuntimeDebugLogging&) = delete;

  private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace tolm::app
