#pragma once

// The calls of the host service start that reach the transport library, the
// certificate store, STUN and the thread pools. The system layer makes the
// real calls; tests derive from it and make one of them fail.

#include <cstdint>
#include <string>

#include "app/settings/records/host_config.h"
#include "base/executor/task_executor.h"
#include "host/backend/backend_registration.h"
#include "transport/facade/quic_session.h"
#include "transport/trust/trust_store.h"

namespace tolm::host {

class HostStartLayer {
  public:
    virtual ~HostStartLayer() = default;

    virtual bool start_executor(TaskExecutor& executor, std::uint64_t workers,
                                const std::string& name, std::uint64_t capacity);
    // 0 with the key; `generated` tells whether it was made now.
    virtual int load_ticket_key(const std::string& path, std::uint8_t key[32],
                                std::uint32_t* generated);
    virtual bool ensure_certificate_bundle(const TolmHostCertificatePaths& paths,
                                           const std::string& host_name, std::string& error);
    virtual int open_udp_socket(const char* bind_address, std::uint16_t port,
                                TolmBudSocket** socket);
    virtual bool discover_public_endpoint(const HostConfig& config,
                                          BackendRegistration& registration, TolmBudSocket* socket,
                                          std::string& error);
    virtual int create_transport(const TolmBudTransportConfig& config,
                                 const TolmBudTransportPeerCallbacks& callbacks,
                                 TolmBudTransport** transport);
    virtual int create_session(const TolmQuicSessionConfig& config, TolmQuicSession** session);
    virtual int listen(TolmQuicSession* session);
};

}  // namespace tolm::host
