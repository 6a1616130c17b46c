#include "platform/process/library_search.h"

namespace tolm::platform {

void configure_windows_native_library_search() {}

}  // namespace tolm::platform
