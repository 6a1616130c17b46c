#pragma once

// Owning handles of the transport and its session facade.

#include <memory>

#include "transport/facade/quic_session.h"
#include "transport/hub/bud_transport.h"

namespace tolm::host {

struct BudTransportDeleter {
    void operator()(TolmBudTransport* transport) const {
        if (transport) tolm_bud_transport_destroy(transport);
    }
};

struct QuicSessionDeleter {
    void operator()(TolmQuicSession* session) const {
        if (session) tolm_quic_session_destroy(session);
    }
};

using BudTransportHandle = std::unique_ptr<TolmBudTransport, BudTransportDeleter>;
using QuicSessionHandle = std::unique_ptr<TolmQuicSession, QuicSessionDeleter>;

}  // namespace tolm::host
