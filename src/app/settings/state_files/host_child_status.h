#pragma once

#include <filesystem>

#include "app/settings/records/host_status.h"

namespace tolm::app {

// Publishes the host's status for the interface; an empty path writes nothing.
bool write_host_child_status(const std::filesystem::path& path, const host::HostStatus& status);
// Replaces `status` as a whole when the file is read and accepted.
bool read_host_child_status(const std::filesystem::path& path, host::HostStatus& status);

}  // namespace tolm::app
