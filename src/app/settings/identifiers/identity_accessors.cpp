#include "app/settings/device_identity/device_identity.h"
#include "app/settings/identifiers/local_identifiers.h"

namespace tolm {

std::string load_or_create_controller_id() {
    return load_or_create_controller_id(identity_state_dir());
}

// The device ID is the host ID; failures of the device identity propagate.
std::string load_or_create_host_id() {
    return ensure_device_identity().device_id;
}

}  // namespace tolm
