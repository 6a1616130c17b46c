#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "integration/signaling/ws_signaling_client.h"

namespace tolm::host {

// What the host's backend client uses of its signalling client. The backend
// client talks to this interface so tests can stand a scripted channel in for
// the broker; in the program it is always a WsSignalingClient.
class SignalingChannel {
  public:
    using EventHandler = integration::WsSignalingClient::EventHandler;
    using StateHandler = integration::WsSignalingClient::StateHandler;
    using AckCallback = integration::WsSignalingClient::AckCallback;

    virtual ~SignalingChannel() = default;

    virtual void configure_host(const std::string& url, const std::string& host_id,
                                const std::string& login_credential) = 0;
    virtual void on(const std::string& event_type, EventHandler handler) = 0;
    virtual void set_state_handler(StateHandler handler) = 0;
    virtual bool start() = 0;
    virtual void stop() = 0;

    virtual std::int64_t epoch() const = 0;
    virtual bool broker_alive() const = 0;

    virtual bool emit_with_ack(const std::string& event_type, const std::string& payload_json,
                               AckCallback callback, std::int32_t& ack_id) = 0;
    virtual void cancel_ack(std::int32_t ack_id) = 0;

    // A backend-clock deadline (Unix ms) as steady-clock nanoseconds; 0 when
    // none can be given.
    virtual std::int64_t authorization_deadline(std::int64_t deadline_ms,
                                                bool allow_beyond_credential) const = 0;
};

using SignalingChannelFactory = std::function<std::unique_ptr<SignalingChannel>()>;

// The program's channel: a WsSignalingClient with the given options.
std::unique_ptr<SignalingChannel> make_ws_signaling_channel(
    integration::WsSignalingOptions options = {});

}  // namespace tolm::host
