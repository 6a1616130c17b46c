#pragma once

namespace tolm::platform {

// Keeps the process from loading native libraries out of the current folder.
// On Linux the dynamic loader never searches the current folder unless the
// environment asks for it, and its search path is fixed when the process
// starts, so there is nothing to change here.
void configure_windows_native_library_search();

}  // namespace tolm::platform
