#include "host/service/host_start_layer.h"

#include "host/backend/host_addresses.h"
#include "host/display_config/virtual_display_control.h"
#include "transport/security/bud_ticket.h"

namespace tolm::host {

bool HostStartLayer::start_executor(TaskExecutor& executor, std::uint64_t workers,
                                    const std::string& name, std::uint64_t capacity) {
    return executor.start(workers, name, {}, {}, capacity);
}

int HostStartLayer::load_ticket_key(const std::string& path, std::uint8_t key[32],
                                    std::uint32_t* generated) {
    return tolm_bud_tek_load_or_generate(path.c_str(), key, generated);
}

bool HostStartLayer::ensure_certificate_bundle(const TolmHostCertificatePaths& paths,
                                               const std::string& host_name, std::string& error) {
    return ensure_platform_host_certificate_bundle(paths, host_name, error);
}

int HostStartLayer::open_udp_socket(const char* bind_address, std::uint16_t port,
                                    TolmBudSocket** socket) {
    return tolm_bud_socket_open_udp(bind_address, port, socket);
}

bool HostStartLayer::discover_public_endpoint(const HostConfig& config,
                                              BackendRegistration& registration,
                                              TolmBudSocket* socket, std::string& error) {
    return host::discover_public_endpoint(config, registration, error, socket);
}

int HostStartLayer::create_transport(const TolmBudTransportConfig& config,
                                     const TolmBudTransportPeerCallbacks& callbacks,
                                     TolmBudTransport** transport) {
    return tolm_bud_transport_create_with_peer_callbacks(&config, &callbacks, transport);
}

int HostStartLayer::create_session(const TolmQuicSessionConfig& config, TolmQuicSession** session) {
    return tolm_quic_session_create(&config, session);
}

int HostStartLayer::listen(TolmQuicSession* session) {
    return tolm_quic_session_listen(session);
}

}  // namespace tolm::host
