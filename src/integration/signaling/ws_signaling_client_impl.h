#pragma once

// State of WsSignalingClient, shared by its source files and by the tests that
// drive the packet handling without a broker.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "integration/signaling/signaling_envelope.h"
#include "integration/signaling/ws_signaling_client.h"

namespace tolm::integration {

inline constexpr std::size_t kSignalingMaxPacket = 131072;
inline constexpr std::size_t kSignalingMaxQueuedFrames = 64;
inline constexpr std::size_t kSignalingMaxQueuedBytes = 4194304;
inline constexpr std::size_t kSignalingMaxRawPacket = 1048576;
// A command is refused once this many acknowledgements wait.
inline constexpr std::size_t kSignalingMaxPendingAcks = 63;
inline constexpr std::size_t kSignalingMaxSeenMessages = 1024;
inline constexpr std::size_t kSignalingMaxInFlight = 64;
inline constexpr const char* kSignalingUserAgent = "Pellaro MQTT/1 libcurl-websocket";

std::int64_t signaling_steady_ms();

// The two retry ladders of the worker: ordinary failures and refused credentials.
class WsSignalingBackoff {
  public:
    explicit WsSignalingBackoff(const WsSignalingOptions::Timings& timings);
    // A connection that stayed open long enough starts both ladders again.
    void reset();
    // The delay before the next attempt, before jitter; advances the ladder used.
    std::chrono::milliseconds next(bool auth_refused);
    // 80 % to 120 % of `delay`, chosen by `r`.
    static std::chrono::milliseconds jitter(std::chrono::milliseconds delay, std::uint32_t r);

  private:
    const WsSignalingOptions::Timings& timings_;
    std::chrono::milliseconds fast_;
    std::chrono::milliseconds slow_;
};

// One start of the worker. A worker stopped from its own thread is detached; it
// then sees only its own flags and leaves the client alone.
struct WsSignalingRun {
    std::atomic<bool> stop{false};
    bool detached = false;  // written and read only by the worker itself
};

struct WsSignalingClient::Impl : std::enable_shared_from_this<WsSignalingClient::Impl> {
    WsSignalingOptions options;

    // Guarded by state_mutex.
    mutable std::mutex state_mutex;
    std::string ws_url;
    std::string login_credential;
    std::string base_url;
    std::string host_id;
    std::string enrolled_client_id;
    std::string generation;
    std::string mqtt_username;
    std::string publish_topic;
    std::string receive_topic;
    std::string last_error;
    std::string session_description;
    MqttClock clock;
    std::int32_t role = 0;  // 0 controller, 1 host
    bool configured = false;
    std::unordered_map<std::string, EventHandler> handlers;
    StateHandler state_handler;

    // Worker thread only (reset by each enrolment).
    std::vector<std::uint8_t> rx_buffer;
    bool connack_seen = false;
    std::unordered_map<std::string, std::int64_t> seen_messages;
    // The earliest expiry among seen_messages: the map is swept only once it has passed.
    std::int64_t seen_earliest_expiry = INT64_MAX;
    std::unordered_set<std::uint16_t> acked_packet_ids;

    std::atomic<std::int64_t> epoch{0};
    std::mutex queue_mutex;
    std::condition_variable queue_cv;
    std::deque<OutboundFrame> outbound;
    int wake_fd = -1;  // eventfd: wakes the session loop's poll along with queue_cv
    // The thread running the session loop while one runs: what it queues itself (a
    // PUBACK, a handler's reply) goes out on its next pass without a wake-up.
    std::atomic<std::thread::id> loop_thread{};

    std::atomic<bool> stop_requested{false};
    std::atomic<WsSignalingState> state{WsSignalingState::Idle};

    std::mutex ack_mutex;
    std::unordered_map<std::int32_t, AckCallback> acks;
    std::unordered_map<std::string, std::int32_t> pending_requests;

    std::atomic<std::int32_t> next_ack_id{0};
    std::atomic<std::uint32_t> next_packet_id{1};
    std::atomic<std::int64_t> last_broker_activity_ms{0};
    std::atomic<bool> running{false};

    std::mutex lifecycle_mutex;  // start and stop
    std::thread worker;
    std::shared_ptr<WsSignalingRun> run;

    explicit Impl(WsSignalingOptions given);
    ~Impl();

    // Lifecycle.
    bool start();
    void stop();
    void set_state(WsSignalingState next);
    void run_worker(WsSignalingRun& run);
    // Whether the calling worker (or the client) has been asked to stop.
    bool stopping() const;
    void wake();
    // Wakes the session loop unless the caller is the loop itself.
    void wake_from_outside();

    // One connection.
    bool connect_and_pump_once(WsSignalingRun& run, bool& auth_refused, bool& stable);
    bool enroll(std::string& access_token, std::string& error);

    // Queue and acknowledgements.
    bool send_raw(std::vector<std::uint8_t> packet, bool require_connected);
    bool queue_mqtt_command(const std::string& event_type, const std::string& payload_json,
                            AckCallback callback, std::int32_t& ack_id);
    void cancel_ack(std::int32_t ack_id);
    bool ack_pending(std::int32_t ack_id);
    bool broker_alive() const;
    std::int64_t server_time_upper_ms() const;

    // Inbound.
    bool handle_ws_message(const std::vector<std::uint8_t>& message);
    bool handle_mqtt_packet(std::uint8_t first_byte, const std::vector<std::uint8_t>& body);
    bool handle_publish(std::uint8_t first_byte, const std::vector<std::uint8_t>& body);
    void note_broker_activity();
};

// Runs an MQTT packet writer into a buffer of `capacity` bytes; empty when
// the writer refuses.
std::vector<std::uint8_t> signaling_packet(
    std::size_t capacity, const std::function<std::uint64_t(std::uint8_t*, std::uint64_t)>& write);
const std::uint8_t* signaling_bytes(const std::string& text);

// The "heartbeat" command's payload as sent: {"metadata": whitelisted keys}.
nlohmann::json heartbeat_metadata_payload(const nlohmann::json& caller);

}  // namespace tolm::integration
