#include "client/room_identity.h"

namespace tolm::client {

// Room identities need the account and identity services, which this build
// does not have yet: no identity can be obtained.
std::string room_v2_controller_identity_json() {
    return {};
}

}  // namespace tolm::client
