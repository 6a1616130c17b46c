#pragma once

#include <cstdint>
#include <memory>

struct TolmBudTransport;
struct TolmQuicSession;

namespace tolm::host {

// The calls the client transport queues make on a transport and its session
// facade. The host uses the system one; tests pass handles that are only
// compared, never followed, and a fake of this.
class ClientTransportOps {
  public:
    virtual ~ClientTransportOps() = default;
    // The peer's current incarnation on the connection id (0 when none).
    virtual std::uint64_t peer_incarnation(TolmBudTransport* transport, std::uint32_t id) = 0;
    // 0 on success.
    virtual int set_bulk_drain_paused_for(TolmBudTransport* transport, std::uint32_t id,
                                          bool paused) = 0;
    virtual void session_mark_connected(TolmQuicSession* session) = 0;
    virtual void session_mark_disconnected(TolmQuicSession* session) = 0;
    virtual void session_close(TolmQuicSession* session, std::uint32_t reason) = 0;
};

// Calls the transport hub and the session facade.
std::unique_ptr<ClientTransportOps> make_system_client_transport_ops();

}  // namespace tolm::host
