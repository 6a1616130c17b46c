#pragma once

// Owners of the transport's handles: a transport is freed with
// tolm_bud_transport_destroy (which stops its poll thread, so no callback
// runs afterwards) and a session facade with tolm_quic_session_destroy.

#include <memory>

#include "transport/facade/quic_session.h"
#include "transport/hub/bud_transport.h"

namespace tolm::host {

struct BudTransportDeleter {
    void operator()(TolmBudTransport* transport) const {
        if (transport != nullptr) tolm_bud_transport_destroy(transport);
    }
};

struct QuicSessionDeleter {
    void operator()(TolmQuicSession* session) const {
        if (session != nullptr) tolm_quic_session_destroy(session);
    }
};

using OwnedBudTransport = std::unique_ptr<TolmBudTransport, BudTransportDeleter>;
using OwnedQuicSession = std::unique_ptr<TolmQuicSession, QuicSessionDeleter>;

}  // namespace tolm::host
