#pragma once

// Canonical forms of a host metadata report, so the heartbeat resends only
// reports that say something new.

#include <string>

namespace tolm::host {

// Address lists and candidates sorted, STUN timing figures dropped; a text
// that is not a JSON object is its own key.
std::string network_metadata_key(const std::string& report);

// The metadata key without the members that follow the public endpoint.
std::string network_metadata_endpoint_stable_key(const std::string& report);

}  // namespace tolm::host
