// Real input for window tests: xdotool drives the Xvfb display from a worker
// thread while the test's thread runs the interface's event loop.
#pragma once

#include <functional>
#include <string>

namespace tolm::ui::testing {

// Runs a shell command line (test-owned, fixed text) and returns its output.
std::string run(const std::string& command);
// The X id of the visible window with this exact title, waiting for it to map.
std::string window_id(const std::string& title);
// Runs the event loop while `script` runs on a worker thread; returns once the
// script is done and the loop has had time to handle what it caused.
void drive(const std::function<void()>& script);
// Lets the loop turn for a moment (layout, rendering, change handlers).
void settle();

}  // namespace tolm::ui::testing
