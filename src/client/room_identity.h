#pragma once

#include <string>

namespace tolm::client {

// This computer's room controller identity as compact JSON
// ("controllerComputerId", "fingerprint", "clientPublicKey"); empty when no
// identity could be obtained.
std::string room_v2_controller_identity_json();

}  // namespace tolm::client
