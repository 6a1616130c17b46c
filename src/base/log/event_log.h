#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "base/log/async_debug_log_writer.h"

namespace tolm {

// Longest line kept, time prefix included.
inline constexpr std::size_t kMaxEventLogLineBytes = 65536;
// Lines kept in the in-memory ring.
inline constexpr std::size_t kDebugLogRingLines = 240;

// Logs one event: "<unix seconds> <text>", at most 65,536 bytes, into the
// ring of recent lines and, through the writer thread, into the debug log
// files. Safe from any thread; never waits for the disk and never fails.
void event_log(std::string_view text);

// The ring of the most recent lines, oldest first; read it under
// debug_log_mutex().
std::deque<std::string>& debug_log_lines();
std::mutex& debug_log_mutex();

// The process's writer, created (with its thread) on first use.
AsyncDebugLogWriter& debug_log_writer();

// Set it before the first line is logged: the writer copies it once.
DebugLogThreadContextHook& debug_log_writer_thread_context();

// "<unix seconds> " for the current time.
std::string debug_log_time_prefix();

}  // namespace tolm
