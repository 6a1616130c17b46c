#pragma once

// The host child process's loop: tick the host, then sleep in its control
// wait (16 ms with a connected client, 250 ms without) until the next tick;
// stop the host when the stop handle is signalled or the parent is gone.
// The host is reached through these calls so the loop needs no host library.

#include <cstdint>
#include <functional>

namespace tolm::app {

inline constexpr std::uint32_t kHostChildActiveWaitMs = 16;
inline constexpr std::uint32_t kHostChildIdleWaitMs = 250;

struct HostChildLoop {
    std::function<bool()> tick;  // tick_once
    std::function<void(std::uint32_t timeout_ms)> wait_for_control_work;
    std::function<bool()> client_connected;  // the status counts one
    std::function<void()> stop;              // the host's stop
    std::function<bool()> stop_requested;    // the stop handle
    std::function<bool()> parent_alive;
    std::function<void()> after_tick;  // readiness and status publication; may be empty
};

enum class HostChildEnd { stop_requested, parent_gone };

// Runs until the stop handle is signalled or the parent is gone, then stops
// the host and says which ended it.
HostChildEnd run_host_child_loop(const HostChildLoop& loop);

// Whether the process that was this process's parent when the watch was made
// still is (a re-parented child has lost it).
std::function<bool()> parent_process_watch();

}  // namespace tolm::app
