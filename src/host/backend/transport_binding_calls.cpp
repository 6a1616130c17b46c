#include "host/backend/backend_client.h"

namespace tolm::host {

// The transport's binding table calls are not part of this build yet; until
// they are, bindings live only in the backend client and the host service
// hears of them through the binding callbacks.
BudBindingTransportCalls default_bud_binding_transport_calls() {
    return {};
}

}  // namespace tolm::host
