#pragma once

// The user data every host transport callback receives: the links back into
// the host service and the protocol state that callbacks and senders share.
// One primary context per running host; a host-owned client transport has a
// secondary context that links to the primary one and contributes only its
// own transport, session and port.

#include <array>
#include <cstdint>
#include <mutex>

#include "transport/codec/control/control_frame.h"
#include "transport/facade/quic_session.h"

namespace tolm::host {

struct HostConfig;
struct HostStatus;
class HostService;
class HostClientSessionRegistry;
class ScreenCaptureSource;
class InputInjector;
class UsbIpVusbServer;
class VirtualMicrophoneWriter;
class VideoEncoder;

inline constexpr std::uint32_t kHostConnectionIds = 8;
inline constexpr std::uint32_t kHostStreamLanes = 3;

class HostTransportContext {
  public:
    HostTransportContext();
    ~HostTransportContext();
    HostTransportContext(const HostTransportContext&) = delete;
    HostTransportContext& operator=(const HostTransportContext&) = delete;

    // The context callbacks work on: the primary one when this is secondary.
    HostTransportContext& resolved() { return primary != nullptr ? *primary : *this; }

    // The parser of a connection id and lane; an id outside 1..8 takes id 1's,
    // a lane above 2 takes lane 0, so no input indexes outside the table.
    TolmControlStreamParser& parser(std::uint32_t connection_id, std::uint32_t lane);
    // Cleanup then init of one parser; an id above 8 does nothing.
    void reset_stream_parser(std::uint32_t connection_id, std::uint32_t lane);

    // Links.
    HostTransportContext* primary = nullptr;
    HostStatus* status = nullptr;
    HostConfig* config = nullptr;
    HostService* service = nullptr;
    HostClientSessionRegistry* registry = nullptr;
    std::mutex* encoder_lock = nullptr;
    TolmQuicSession* session = nullptr;
    TolmBudTransport* transport = nullptr;
    std::uint16_t port = 0;
    ScreenCaptureSource* capture_source = nullptr;
    InputInjector* input_injector = nullptr;
    UsbIpVusbServer* usbip_server = nullptr;
    VirtualMicrophoneWriter* virtual_microphone = nullptr;
    VideoEncoder* video_encoder = nullptr;

    // Three lanes for each of the 8 connection ids, id-major.
    std::array<TolmControlStreamParser, kHostConnectionIds * kHostStreamLanes> control_parsers{};

    // Input injection latencies in microseconds, newest overwriting oldest.
    std::mutex input_latency_mutex;
    std::array<std::uint32_t, 256> input_latencies{};
    std::uint32_t input_latency_write = 0;
    std::uint32_t input_latency_count = 0;

    std::uint64_t trailing_counter = 1;
};

// The host transport callbacks, given to every host transport (the primary
// one and relay transports); each takes a HostTransportContext.
TolmBudTransportConfig host_transport_callback_config(HostTransportContext* context);
TolmBudTransportPeerCallbacks host_transport_peer_callbacks();

}  // namespace tolm::host
