#pragma once

#include <X11/Xlib.h>

#include <string>

namespace tolm::platform {

// Opens the X display named by DISPLAY for one user of it. Xlib is made
// thread-aware once, before the first connection, since the watcher thread
// and display wakes use connections of their own at the same time. A lost
// server never ends the process: the connection is only marked as broken.
// Null, with `error` saying which display, when it cannot be opened.
Display* open_x_display(const std::string& purpose, std::string& error);

}  // namespace tolm::platform
