#include "host/backend/backend_client.h"
#include "transport/hub/bud_transport.h"

namespace tolm::host {

BudBindingTransportCalls default_bud_binding_transport_calls() {
    return {
        [](TolmBudTransport* transport, const std::uint8_t* id, const std::uint8_t* secret) {
            return tolm_bud_transport_authorize_session_binding(transport, id, secret);
        },
        [](TolmBudTransport* transport, const std::uint8_t* id, std::uint32_t reason) {
            return tolm_bud_transport_revoke_session_binding_with_reason(transport, id, reason);
        },
    };
}

}  // namespace tolm::host
