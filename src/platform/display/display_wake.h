#pragma once

#include <string>

namespace tolm::platform {

// Turns the display on now: resets the X screen saver and, where the server
// has DPMS, forces the monitor on. False with a reason when no X display can
// be opened (the desktop then has nothing to wake).
bool wake_display(std::string& error);

}  // namespace tolm::platform
