#include "host/service/host_transport_context.h"

#include "host/service/host_service.h"

namespace tolm::host {

HostTransportContext::HostTransportContext() {
    for (auto& parser : control_parsers) tolm_control_stream_parser_init(&parser);
}

HostTransportContext::~HostTransportContext() {
    for (auto& parser : control_parsers) tolm_control_stream_parser_cleanup(&parser);
}

TolmControlStreamParser& HostTransportContext::parser(std::uint32_t connection_id,
                                                      std::uint32_t lane) {
    if (connection_id < 1 || connection_id > kHostConnectionIds) connection_id = 1;
    if (lane >= kHostStreamLanes) lane = 0;
    return control_parsers[(connection_id - 1) * kHostStreamLanes + lane];
}

void HostTransportContext::reset_stream_parser(std::uint32_t connection_id, std::uint32_t lane) {
    if (connection_id > kHostConnectionIds) return;
    auto& one = parser(connection_id, lane);
    tolm_control_stream_parser_cleanup(&one);
    tolm_control_stream_parser_init(&one);
}

namespace {

HostTransportContext* given_of(void* user) {
    return static_cast<HostTransportContext*>(user);
}

HostService* service_of(HostTransportContext* given) {
    return given == nullptr ? nullptr : given->resolved().service;
}

void on_host_connected_peer(void* user, std::uint32_t index, std::uint64_t incarnation) {
    auto* given = given_of(user);
    if (auto* service = service_of(given))
        service->on_transport_peer_connected(*given, index, incarnation);
}

void on_host_closed_peer(void* user, std::uint32_t index, std::uint64_t incarnation,
                         std::uint32_t reason) {
    auto* given = given_of(user);
    if (auto* service = service_of(given))
        service->on_transport_peer_closed(*given, index, incarnation, reason);
}

void on_host_datagram_peer(void* user, std::uint32_t index, std::uint64_t incarnation,
                           const std::uint8_t* data, std::uint64_t length) {
    auto* given = given_of(user);
    if (auto* service = service_of(given))
        service->on_transport_payload(*given, index, incarnation, 0, data, length, true);
}

void on_host_stream_data_peer(void* user, std::uint32_t index, std::uint64_t incarnation,
                              std::uint32_t lane, const std::uint8_t* data, std::uint64_t length,
                              int) {
    auto* given = given_of(user);
    if (auto* service = service_of(given))
        service->on_transport_payload(*given, index, incarnation, lane, data, length, false);
}

void on_host_keepalive_peer(void*, std::uint32_t, std::uint64_t) {}

}  // namespace

TolmBudTransportConfig host_transport_callback_config(HostTransportContext* context) {
    // The per-peer callbacks carry the incarnation the queues need; the
    // connection callbacks without it are left out so nothing is reported twice.
    TolmBudTransportConfig config{};
    config.server_mode = 1;
    config.context = context;
    config.peer_slots = kHostConnectionIds;
    return config;
}

TolmBudTransportPeerCallbacks host_transport_peer_callbacks() {
    TolmBudTransportPeerCallbacks callbacks{};
    callbacks.on_connected_peer = on_host_connected_peer;
    callbacks.on_closed_peer = on_host_closed_peer;
    callbacks.on_datagram_peer = on_host_datagram_peer;
    callbacks.on_stream_data_peer = on_host_stream_data_peer;
    callbacks.on_keepalive_peer = on_host_keepalive_peer;
    return callbacks;
}

}  // namespace tolm::host
