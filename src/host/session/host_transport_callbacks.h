#pragma once

#include <cstdint>
#include <span>
#include <string_view>

struct TolmBudTransport;
struct TolmQuicSession;

namespace tolm::host {

// The transport a callback came from: the session, transport and local port of
// the callback context it was given (the primary one or a host-owned one).
struct HostCallbackOrigin {
    TolmQuicSession* session = nullptr;
    TolmBudTransport* transport = nullptr;
    std::uint16_t port = 0;
};

// What the transport callbacks need of the host: the client transport queues.
// Callback threads only test and queue; nothing here attaches or closes.
class HostTransportCallbackTarget {
  public:
    virtual ~HostTransportCallbackTarget() = default;

    virtual bool ensure_client_transport_attached(std::uint32_t id, TolmQuicSession* session,
                                                  TolmBudTransport* transport, std::uint16_t port,
                                                  bool queue_if_needed,
                                                  std::uint64_t incarnation) = 0;
    virtual bool client_transport_attachment_pending(std::uint32_t id, TolmQuicSession* session,
                                                     TolmBudTransport* transport,
                                                     std::uint64_t incarnation) const = 0;
    // lane_kind: 0 datagram, 1 stream.
    virtual bool queue_client_transport_payload_from_callback(
        std::uint32_t id, std::uint8_t lane_kind, std::span<const std::uint8_t> bytes,
        bool stream_flag, std::uint32_t stream_lane, TolmQuicSession* session,
        TolmBudTransport* transport, std::uint64_t incarnation) = 0;
    virtual void note_client_transport_receive_from_callback(std::uint32_t id, bool input,
                                                             TolmQuicSession* session,
                                                             TolmBudTransport* transport,
                                                             std::uint64_t incarnation) = 0;
    virtual void cancel_pending_client_transport_open(std::uint32_t id, TolmQuicSession* session,
                                                      TolmBudTransport* transport,
                                                      std::uint64_t incarnation) = 0;
    virtual void queue_client_transport_closed_from_callback(std::uint32_t id,
                                                             TolmQuicSession* session,
                                                             TolmBudTransport* transport,
                                                             std::uint64_t incarnation) = 0;
    // Reliable input of an attached client, handled on the callback thread.
    virtual void handle_client_input_stream(std::uint32_t id, std::span<const std::uint8_t> bytes,
                                            bool stream_flag, TolmQuicSession* session,
                                            TolmBudTransport* transport,
                                            std::uint64_t incarnation) = 0;
    // A line for the host log (debug lines are already filtered by the caller).
    virtual void log_line(std::string_view line) = 0;
};

enum class HostCallbackAttachState : std::uint8_t { not_attached = 0, pending = 1, attached = 2 };

// Three-way attachment test of a data callback: without queuing an open.
HostCallbackAttachState ensure_host_callback_client_attached(HostTransportCallbackTarget& target,
                                                             const HostCallbackOrigin& origin,
                                                             std::uint32_t id,
                                                             std::uint64_t incarnation);

// The callback entries. The C callbacks of a transport resolve their context
// into (target, origin) and call these; connection id 0 is a peer the host does
// not know.
void on_host_connected_peer(HostTransportCallbackTarget& target, const HostCallbackOrigin& origin,
                            std::uint32_t id, std::uint64_t incarnation);
void on_host_closed_peer(HostTransportCallbackTarget& target, const HostCallbackOrigin& origin,
                         std::uint32_t id, std::uint64_t incarnation, std::uint32_t reason);
void on_host_datagram_peer(HostTransportCallbackTarget& target, const HostCallbackOrigin& origin,
                           std::uint32_t id, std::uint64_t incarnation,
                           std::span<const std::uint8_t> bytes);
void on_host_stream_data_peer(HostTransportCallbackTarget& target, const HostCallbackOrigin& origin,
                              std::uint32_t id, std::uint64_t incarnation, std::uint32_t lane,
                              std::span<const std::uint8_t> bytes, bool flag);
void on_host_keepalive_peer(HostTransportCallbackTarget& target, const HostCallbackOrigin& origin,
                            std::uint32_t id, std::uint64_t incarnation);

}  // namespace tolm::host
