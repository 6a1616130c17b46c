#pragma once

#include <string>
#include <string_view>

namespace tolm::platform {

// Linux keeps at most 15 bytes of a thread's name; longer names are cut there
// (never inside a UTF-8 sequence) instead of being refused.
inline constexpr std::size_t kMaxThreadNameBytes = 15;

std::string fit_thread_name(std::string_view name);

// Names the calling thread; returns false when the system refused.
bool set_current_thread_name(std::string_view name);

std::string current_thread_name();

}  // namespace tolm::platform
