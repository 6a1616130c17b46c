#include "host/service/client_transport_ops.h"

#include "transport/facade/quic_session.h"
#include "transport/hub/bud_transport.h"

namespace tolm::host {
namespace {

class SystemClientTransportOps final : public ClientTransportOps {
  public:
    std::uint64_t peer_incarnation(TolmBudTransport* transport, std::uint32_t id) override {
        return transport ? tolm_bud_transport_peer_incarnation(transport, id) : 0;
    }
    int set_bulk_drain_paused_for(TolmBudTransport* transport, std::uint32_t id,
                                  bool paused) override {
        return tolm_bud_transport_set_bulk_drain_paused_for(transport, id, paused ? 1 : 0);
    }
    void session_mark_connected(TolmQuicSession* session) override {
        tolm_quic_session_mark_connected(session);
    }
    void session_mark_disconnected(TolmQuicSession* session) override {
        tolm_quic_session_mark_disconnected(session);
    }
    void session_close(TolmQuicSession* session, std::uint32_t reason) override {
        tolm_quic_session_close(session, reason);
    }
};

}  // namespace

std::unique_ptr<ClientTransportOps> make_system_client_transport_ops() {
    return std::make_unique<SystemClientTransportOps>();
}

}  // namespace tolm::host
