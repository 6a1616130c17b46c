#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tolm::integration {

// Callers compare the numbers.
enum class WsSignalingState : std::int32_t {
    Idle = 0,          // never started, or stopped by `stop`
    Connecting = 1,    // enrolment and WebSocket upgrade under way
    SocketOpen = 2,    // WebSocket open, CONNECT sent, not yet subscribed
    Connected = 3,     // subscribed to the receive topic; commands are accepted
    Disconnected = 4,  // failed or ended; the worker retries unless stopped or refused for good
};

// The broker endpoint names end in this domain (the region is inserted before it).
inline constexpr std::string_view kDefaultBrokerDomain = "amazonaws.com";
// Marker in front of every attended support credential (12 characters, ends in
// ':'); the same marker the host's own attended credential carries.
inline constexpr std::string_view kDefaultAttendedCredentialPrefix = "rizurovu-r1:";

// Environment variables read by `configure` when the matching option is empty:
// the broker domain, and a development "host:port" that the TCP socket connects
// to instead of the endpoint (TLS keeps the endpoint's name for SNI and the
// certificate check). The test CA is given through "TOLM_CURL_CA_BUNDLE".
inline constexpr const char* kBrokerDomainEnv = "TOLM_SIGNALING_BROKER_DOMAIN";
inline constexpr const char* kConnectToEnv = "TOLM_SIGNALING_CONNECT_TO";

// Choices that are not part of the protocol. Empty texts fall back to the
// environment variables above and then to the defaults.
struct WsSignalingOptions {
    std::string broker_domain;
    std::string attended_credential_prefix;
    std::string connect_to;  // "host:port", "[v6]:port"; development only
    std::string ca_file;     // extra trust anchors besides the CA variables

    // Protocol timings. Tests shorten them; everything else keeps the defaults.
    struct Timings {
        std::chrono::milliseconds connect_timeout{5000};
        std::chrono::milliseconds connected_within{10000};
        std::chrono::milliseconds ping_interval{30000};
        std::chrono::milliseconds broker_silence{90000};
        std::chrono::milliseconds resend_interval{2000};
        std::chrono::milliseconds stable_after{30000};
        std::chrono::milliseconds fast_backoff{1000};
        std::chrono::milliseconds fast_backoff_max{60000};
        std::chrono::milliseconds slow_backoff{60000};
        std::chrono::milliseconds slow_backoff_max{300000};
    } timings;
};

// The program's connection to the backend's signalling channel: enrolment, an
// MQTT 3.1.1 session over a secure WebSocket, keep-alive and reconnection, all
// on one worker thread owned by this object. Handlers and callbacks run on that
// thread with no lock held; they may call any member, including `stop` and the
// destructor (the worker then finishes on its own and touches no caller state).
class WsSignalingClient {
  public:
    using EventHandler = std::function<void(const std::string& payload_json)>;
    using StateHandler = std::function<void(WsSignalingState)>;
    // Called at most once with a one-element JSON array: [error] or [result].
    using AckCallback = std::function<void(const std::string& reply_json)>;

    // One queued MQTT packet.
    struct OutboundFrame {
        std::vector<std::uint8_t> bytes;
        std::int32_t ack_id = 0;
        std::int64_t epoch = 0;
        std::uint16_t packet_id = 0;     // 0: needs no PUBACK
        std::int64_t expires_at_ms = 0;  // backend clock; 0: never expires
    };

    WsSignalingClient();
    explicit WsSignalingClient(WsSignalingOptions options);
    ~WsSignalingClient();
    WsSignalingClient(const WsSignalingClient&) = delete;
    WsSignalingClient& operator=(const WsSignalingClient&) = delete;

    // Controller role. The namespace has no effect on the MQTT session.
    void configure(const std::string& url, const std::string& channel_namespace,
                   const std::string& login_credential);
    // Host role: enrols with the host ID.
    void configure_host(const std::string& url, const std::string& host_id,
                        const std::string& login_credential);

    // False when never configured; true without effect while already running
    // (`stop` must come before a new `start`).
    bool start();
    void stop();

    void on(const std::string& event_type, EventHandler handler);
    void set_state_handler(StateHandler handler);

    WsSignalingState state() const;
    // Changes whenever the state becomes Connecting or Disconnected.
    std::int64_t epoch() const;
    std::string client_id() const;
    std::string last_error() const;
    std::string namespace_payload() const;
    // Connected and a broker packet arrived within the last 90 s.
    bool broker_alive() const;

    // Commands; false when refused (nothing queued, the callback is dropped).
    bool emit(const std::string& event_type, const std::string& payload_json);
    bool emit_with_ack(const std::string& event_type, const std::string& payload_json,
                       AckCallback callback, std::int32_t& ack_id);
    bool queue_mqtt_command(const std::string& event_type, const std::string& payload_json,
                            AckCallback callback, std::int32_t& ack_id);
    void cancel_ack(std::int32_t ack_id);

    // Backend clock (Unix ms), 0 when unusable.
    std::int64_t server_time_upper_ms() const;
    // A backend-clock deadline as a steady-clock time point in nanoseconds; 0
    // when none can be given.
    std::int64_t authorization_deadline(std::int64_t deadline_ms,
                                        bool allow_beyond_credential) const;

    // Queues one packet without acknowledgement, packet id or expiry.
    bool send_raw(std::vector<std::uint8_t> packet, bool require_connected);

    // Worker-thread entry points of one connection; public for tests that feed
    // packets directly.
    bool handle_ws_message(const std::vector<std::uint8_t>& message);
    bool handle_mqtt_packet(std::uint8_t first_byte, const std::vector<std::uint8_t>& body);

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace tolm::integration
