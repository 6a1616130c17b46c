#pragma once

#include <string>

#include "app/settings/records/host_config.h"
#include "app/settings/records/host_status.h"

namespace tolm::host {

// The host's whole state as one line: "Host sharing ON" or "Host sharing OFF",
// then " | key=value" fields in a fixed order. The interface reads its start
// and the code after " | errorCode="; logs keep it; so keys, order,
// separators and value words never change. Reads only (the connected flag
// atomically) and takes no lock: values may come from slightly different
// moments. Most figures are read from `diagnostics.figures` by their label
// (see docs/decisions.md for where each value lives).
std::string format_host_status_text(const HostConfig& config, const HostStatus& status);

}  // namespace tolm::host
