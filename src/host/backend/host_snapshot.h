#pragma once

// The backend's authoritative list of this host's session bindings, fetched
// page by page over signalling ("host:sync") and joined into one document.

#include <functional>
#include <string>

#include "host/backend/signaling_channel.h"

namespace tolm::host {

// True with the joined document in `snapshot`; false with `error` (and
// `snapshot` untouched) otherwise. `keep_going` may be empty.
bool mqtt_host_snapshot(SignalingChannel& signaling, std::string& snapshot, std::string& error,
                        const std::function<bool()>& keep_going);

}  // namespace tolm::host
