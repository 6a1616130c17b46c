#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <utility>

namespace tolm::app {

// Removes state files of child processes that no longer run and host-child
// files not written for ten minutes; returns (removed, kept).
std::pair<std::size_t, std::size_t> sweep_dead_process_state_files(
    const std::filesystem::path& folder, const std::function<bool(std::int64_t)>& alive,
    std::filesystem::file_time_type now);

// Whether a process with that ID runs (signal 0 probe; a process of another
// user counts as running).
bool process_alive(std::int64_t pid);

}  // namespace tolm::app
