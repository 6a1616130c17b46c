#include "host/session/host_transport_callbacks.h"

#include <string>

#include "base/runtime_timer/runtime_trace.h"

namespace tolm::host {
namespace {

constexpr std::uint8_t kDatagramLane = 0;
constexpr std::uint8_t kStreamLane = 1;
constexpr std::uint32_t kInputStreamLane = 1;

void debug_log(HostTransportCallbackTarget& target, const std::string& line) {
    if (app::debug_trace_enabled()) target.log_line(line);
}

}  // namespace

HostCallbackAttachState ensure_host_callback_client_attached(HostTransportCallbackTarget& target,
                                                             const HostCallbackOrigin& origin,
                                                             std::uint32_t id,
                                                             std::uint64_t incarnation) {
    if (id == 0) return HostCallbackAttachState::attached;
    if (!target.ensure_client_transport_attached(id, origin.session, origin.transport, origin.port,
                                                 false, incarnation))
        return HostCallbackAttachState::not_attached;
    if (target.client_transport_attachment_pending(id, origin.session, origin.transport,
                                                   incarnation))
        return HostCallbackAttachState::pending;
    return HostCallbackAttachState::attached;
}

void on_host_connected_peer(HostTransportCallbackTarget& target, const HostCallbackOrigin& origin,
                            std::uint32_t id, std::uint64_t incarnation) {
    if (!target.ensure_client_transport_attached(id, origin.session, origin.transport, origin.port,
                                                 true, incarnation))
        debug_log(target, "HostService::transport rejected client=" + std::to_string(id));
}

void on_host_closed_peer(HostTransportCallbackTarget& target, const HostCallbackOrigin& origin,
                         std::uint32_t id, std::uint64_t incarnation, std::uint32_t reason) {
    debug_log(target, "HostService::transport closed callback client=" + std::to_string(id) +
                          " error=" + std::to_string(reason));
    if (id == 0) {
        debug_log(target, "HostService::transport closed ignored unknown client=0");
        return;
    }
    target.cancel_pending_client_transport_open(id, origin.session, origin.transport, incarnation);
    target.queue_client_transport_closed_from_callback(id, origin.session, origin.transport,
                                                       incarnation);
}

void on_host_datagram_peer(HostTransportCallbackTarget& target, const HostCallbackOrigin& origin,
                           std::uint32_t id, std::uint64_t incarnation,
                           std::span<const std::uint8_t> bytes) {
    if (id == 0) return;
    if (ensure_host_callback_client_attached(target, origin, id, incarnation) ==
        HostCallbackAttachState::not_attached)
        return;
    // Input datagrams and frame-presented reports take their own paths once
    // the session layer decodes them; until then every datagram is queued.
    target.queue_client_transport_payload_from_callback(
        id, kDatagramLane, bytes, false, 0, origin.session, origin.transport, incarnation);
}

void on_host_stream_data_peer(HostTransportCallbackTarget& target, const HostCallbackOrigin& origin,
                              std::uint32_t id, std::uint64_t incarnation, std::uint32_t lane,
                              std::span<const std::uint8_t> bytes, bool flag) {
    if (id == 0) return;
    const HostCallbackAttachState state =
        ensure_host_callback_client_attached(target, origin, id, incarnation);
    if (state == HostCallbackAttachState::not_attached) return;
    if (state == HostCallbackAttachState::attached && lane == kInputStreamLane) {
        target.handle_client_input_stream(id, bytes, flag, origin.session, origin.transport,
                                          incarnation);
        return;
    }
    target.queue_client_transport_payload_from_callback(
        id, kStreamLane, bytes, flag, lane, origin.session, origin.transport, incarnation);
}

void on_host_keepalive_peer(HostTransportCallbackTarget& target, const HostCallbackOrigin& origin,
                            std::uint32_t id, std::uint64_t incarnation) {
    target.note_client_transport_receive_from_callback(id, false, origin.session, origin.transport,
                                                       incarnation);
}

}  // namespace tolm::host
