// One connection of the signalling client: enrolment, the WebSocket upgrade,
// CONNECT, and the session loop (keep-alive, outbound queue, QoS 1
// retransmission, receive and reassembly).
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <unordered_map>

#include "base/log/event_log.h"
#include "base/runtime_timer/runtime_trace.h"
#include "integration/backend_http/backend_auth_tokens.h"
#include "integration/backend_http/backend_http.h"
#include "integration/signaling/mqtt_enrollment.h"
#include "integration/signaling/ws_connection.h"
#include "integration/signaling/ws_signaling_client_impl.h"
#include "transport/codec/mqtt/mqtt.h"

namespace tolm::integration {
namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr std::chrono::milliseconds kIdleWait{50};
constexpr std::int64_t kCredentialMarginMs = 1000;
constexpr std::int64_t kEnrollmentBoundMs = 10000;

void trace(const std::string& line) {
    if (app::debug_trace_enabled()) event_log(line);
}

bool starts_with(const std::string& text, std::string_view prefix) {
    return text.rfind(prefix, 0) == 0;
}

bool is_fatal_login_error(const std::string& error) {
    return error == "AUTH_SESSION_EXPIRED" || error == "HTTP 403: CLIENT_LOGIN_REQUIRED";
}

// What callers see of a failed enrolment.
std::string enrollment_last_error(const std::string& error) {
    if (is_fatal_login_error(error)) return error;
    if (starts_with(error, "HTTP 401")) return "HTTP 401: Login required";
    if (starts_with(error, "HTTP 403")) return "HTTP 403: Signaling permission denied";
    return "Signaling service is temporarily unavailable";
}

// The first of the CA variables that names an existing regular file.
std::string ca_bundle_from_environment() {
    for (const char* name : {"TOLM_CURL_CA_BUNDLE", "CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
        const char* value = std::getenv(name);
        struct stat info {};
        if (value != nullptr && value[0] != '\0' && ::stat(value, &info) == 0 &&
            S_ISREG(info.st_mode)) {
            return value;
        }
    }
    return {};
}

void scrub(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

void scrub(Bytes& bytes) {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    bytes.clear();
}

struct InFlight {
    WsSignalingClient::OutboundFrame frame;
    Clock::time_point resend_at;
};

// The session loop of one open connection; true when it ended because of stop.
class Session {
  public:
    Session(WsSignalingClient::Impl& client, WsConnection& ws, WsSignalingRun& run)
        : c_(client), ws_(ws), run_(run), timings_(client.options.timings) {}

    bool pump(bool& auth_refused) {
        c_.loop_thread.store(std::this_thread::get_id());
        const struct LoopThreadMark {
            WsSignalingClient::Impl& c;
            ~LoopThreadMark() { c.loop_thread.store(std::thread::id{}); }
        } mark{c_};
        const auto started = Clock::now();
        const auto connected_deadline = started + timings_.connected_within;
        auto next_ping = started + timings_.ping_interval;
        while (!c_.stopping()) {
            const auto now = Clock::now();
            const std::int64_t now_ms = signaling_steady_ms();
            const auto state = c_.state.load();
            if (state != WsSignalingState::Connected && now > connected_deadline) {
                trace("WsSignaling: broker did not accept the session in time");
                return false;
            }
            if (state == WsSignalingState::Connected) {
                const std::int64_t last = c_.last_broker_activity_ms.load();
                if (last < 1 || now_ms - last >= timings_.broker_silence.count()) {
                    trace("WsSignaling: broker silent");
                    return false;
                }
            }
            {
                std::lock_guard lock(c_.state_mutex);
                if (now_ms + kCredentialMarginMs >= c_.clock.valid_until_ms) return false;
            }
            if (now >= next_ping) {
                if (!send(signaling_packet(2, tolm_mqtt_ping))) return false;
                next_ping = now + timings_.ping_interval;
            }
            if (!send_queued(now) || !walk_in_flight(now)) return false;
            switch (receive_one(auth_refused)) {
                case Step::Fail:
                    return false;
                case Step::Idle:
                    wait_for_work();
                    break;
                case Step::Progress:
                    break;
            }
        }
        // One attempt only: the broker drops the session either way.
        std::string error;
        ws_.send_frame(WsOpcode::Binary, signaling_packet(2, tolm_mqtt_disconnect), error, nullptr,
                       std::chrono::milliseconds(0));
        return true;
    }

  private:
    enum class Step { Fail, Idle, Progress };

    bool send(const Bytes& bytes, WsOpcode opcode = WsOpcode::Binary) {
        std::string error;
        if (bytes.empty() || !ws_.send_frame(opcode, bytes, error, &run_.stop)) {
            trace("WsSignaling: send failed: " + error);
            return false;
        }
        return true;
    }

    bool expired(std::int64_t expires_at_ms) const {
        const std::int64_t upper = c_.server_time_upper_ms();
        return upper != 0 ? upper >= expires_at_ms : expires_at_ms <= 0;
    }

    bool send_queued(Clock::time_point now) {
        std::deque<WsSignalingClient::OutboundFrame> batch;
        {
            std::lock_guard lock(c_.queue_mutex);
            batch.swap(c_.outbound);
        }
        for (auto& frame : batch) {
            if (frame.epoch != c_.epoch.load()) continue;
            if (frame.ack_id != 0 && !c_.ack_pending(frame.ack_id)) continue;
            if (frame.expires_at_ms != 0 && c_.server_time_upper_ms() >= frame.expires_at_ms) {
                if (frame.ack_id != 0) c_.cancel_ack(frame.ack_id);
                continue;
            }
            if (!send(frame.bytes)) return false;
            if (frame.packet_id == 0) continue;
            if (in_flight_.size() >= kSignalingMaxInFlight || in_flight_.count(frame.packet_id)) {
                trace("WsSignaling: too many or duplicate publications in flight");
                return false;
            }
            const std::uint16_t id = frame.packet_id;
            in_flight_.emplace(id, InFlight{std::move(frame), now + timings_.resend_interval});
        }
        return true;
    }

    bool walk_in_flight(Clock::time_point now) {
        for (auto it = in_flight_.begin(); it != in_flight_.end();) {
            auto& frame = it->second.frame;
            if (frame.ack_id != 0 && !c_.ack_pending(frame.ack_id)) {
                it = in_flight_.erase(it);
                continue;
            }
            if (expired(frame.expires_at_ms)) {
                if (frame.ack_id != 0) c_.cancel_ack(frame.ack_id);
                it = in_flight_.erase(it);
                continue;
            }
            if (now >= it->second.resend_at) {
                frame.bytes[0] |= 0x08;  // DUP
                if (!send(frame.bytes)) return false;
                it->second.resend_at = now + timings_.resend_interval;
            }
            ++it;
        }
        return true;
    }

    void wait_for_work() {
        bool woken = false;
        ws_.wait_readable(kIdleWait, c_.wake_fd, &woken);
        if (!woken) return;
        std::uint64_t count = 0;
        [[maybe_unused]] const auto got = ::read(c_.wake_fd, &count, sizeof count);
    }

    // What the loop can see before the client's packet handling: acknowledged
    // publications and a broker's refusal of the credentials.
    void scan(const Bytes& message, bool& auth_refused) {
        std::size_t at = 0;
        TolmMqttFrame frame{};
        while (tolm_mqtt_read_frame(message.data() + at, message.size() - at, &frame) == 1) {
            if (frame.first_byte == TOLM_MQTT_PUBACK && frame.body_length == 2) {
                in_flight_.erase(static_cast<std::uint16_t>((frame.body[0] << 8) | frame.body[1]));
            } else if (frame.first_byte == TOLM_MQTT_CONNACK && frame.body_length == 2 &&
                       frame.body[1] != 0) {
                auth_refused = true;
            }
            at += frame.total_size;
        }
    }

    Step receive_one(bool& auth_refused) {
        WsFrame frame;
        std::string error;
        switch (ws_.receive(frame, error)) {
            case WsConnection::Receive::Nothing:
                return Step::Idle;
            case WsConnection::Receive::Closed:
                trace("WsSignaling: receive failed: connection closed");
                return Step::Fail;
            case WsConnection::Receive::Error:
                trace("WsSignaling: receive failed: " + error);
                return Step::Fail;
            case WsConnection::Receive::Frame:
                break;
        }
        switch (frame.opcode) {
            case WsOpcode::Close: {
                const auto info = ws_close_info(frame.payload);
                trace("WsSignaling: socket closed by peer code=" + std::to_string(info.code) +
                      " reason=" + info.reason);
                return Step::Fail;
            }
            case WsOpcode::Ping:
                return send(frame.payload, WsOpcode::Pong) ? Step::Progress : Step::Fail;
            case WsOpcode::Text:
                trace("WsSignaling: text frame refused");
                return Step::Fail;
            case WsOpcode::Binary:
            case WsOpcode::Continuation:
                break;
            default:
                return Step::Progress;
        }
        Bytes message;
        const auto added = assembler_.add(std::move(frame), message, error);
        if (added == WsMessageAssembler::Result::Error) {
            trace("WsSignaling: receive failed: " + error);
            return Step::Fail;
        }
        if (added == WsMessageAssembler::Result::NeedMore) return Step::Progress;
        if (c_.rx_buffer.empty()) scan(message, auth_refused);
        c_.handle_ws_message(message);
        if (c_.stopping()) return Step::Progress;
        for (const std::uint16_t id : c_.acked_packet_ids) in_flight_.erase(id);
        c_.acked_packet_ids.clear();
        return c_.state.load() == WsSignalingState::Disconnected ? Step::Fail : Step::Progress;
    }

    WsSignalingClient::Impl& c_;
    WsConnection& ws_;
    WsSignalingRun& run_;
    const WsSignalingOptions::Timings& timings_;
    std::unordered_map<std::uint16_t, InFlight> in_flight_;
    WsMessageAssembler assembler_;
};

}  // namespace

bool WsSignalingClient::Impl::enroll(std::string& access_token, std::string& error) {
    std::string base, credential, host;
    std::int32_t client_role = 0;
    {
        std::lock_guard lock(state_mutex);
        base = base_url;
        credential = login_credential;
        host = host_id;
        client_role = role;
    }
    const auto keep_going = [this] { return !stopping(); };
    std::string token;
    if (!backend_access_token_bounded(base, credential, token, error, keep_going)) return false;
    const bool attended = is_attended_support_credential(token, options.attended_credential_prefix);
    if (attended && client_role != 1) {
        error = "HTTP 403: Support credential cannot act as a controller";
        return false;
    }
    const EnrollmentRole enrollment_role = attended           ? EnrollmentRole::AttendedHost
                                           : client_role == 1 ? EnrollmentRole::Host
                                                              : EnrollmentRole::Controller;
    const std::int64_t asked = signaling_steady_ms();
    std::string reply;
    if (!tolm::host::http_post_bounded(base + enrollment_path(enrollment_role),
                                       enrollment_body(enrollment_role, host), token, reply, error,
                                       keep_going, kEnrollmentBoundMs)) {
        if (starts_with(error, "HTTP 401")) reject_backend_access_token(base, credential, token);
        return false;
    }
    const std::int64_t answered = signaling_steady_ms();
    MqttEnrollment enrollment;
    if (!parse_mqtt_enrollment(reply, enrollment_role, options.broker_domain, answered - asked,
                               enrollment)) {
        error = std::string(kInvalidEnrollment);
        return false;
    }
    {
        std::lock_guard lock(state_mutex);
        enrolled_client_id = enrollment.client_id;
        generation = enrollment.generation;
        mqtt_username = enrollment.username;
        publish_topic = enrollment.publish_topic;
        receive_topic = enrollment.receive_topic;
        ws_url = enrollment.url;
        clock = MqttClock::from_enrollment(enrollment.server_time_ms, enrollment.expires_at_ms,
                                           answered, answered - asked);
        session_description = enrollment.session_description;
    }
    connack_seen = false;
    rx_buffer.clear();
    seen_messages.clear();
    seen_earliest_expiry = INT64_MAX;
    acked_packet_ids.clear();
    access_token = std::move(token);
    return true;
}

bool WsSignalingClient::Impl::connect_and_pump_once(WsSignalingRun& current, bool& auth_refused,
                                                    bool& stable) {
    set_state(WsSignalingState::Connecting);
    std::string token;
    std::string error;
    if (!enroll(token, error)) {
        auth_refused = is_fatal_login_error(error) || starts_with(error, "HTTP 401") ||
                       starts_with(error, "HTTP 403");
        std::lock_guard lock(state_mutex);
        last_error = enrollment_last_error(error);
        return false;
    }
    std::string url, client, user, base, credential;
    {
        std::lock_guard lock(state_mutex);
        url = ws_url;
        client = enrolled_client_id;
        user = mqtt_username;
        base = base_url;
        credential = login_credential;
    }
    WsConnectOptions connect_options;
    connect_options.user_agent = kSignalingUserAgent;
    connect_options.headers = {"Sec-WebSocket-Protocol: mqtt"};
    connect_options.protocol = "mqtt";
    connect_options.connect_timeout = options.timings.connect_timeout;
    connect_options.connect_to = options.connect_to;
    if (!options.ca_file.empty()) connect_options.ca_files.push_back(options.ca_file);
    if (auto file = ca_bundle_from_environment(); !file.empty())
        connect_options.ca_files.push_back(file);

    WsConnection ws;
    long status = 0;
    if (!ws.connect(url, connect_options, error, status)) {
        auth_refused = status == 401 || status == 403;
        if (status == 401) reject_backend_access_token(base, credential, token);
        trace("WsSignaling: connect failed: " + error);
        scrub(token);
        return false;
    }
    const auto opened = Clock::now();
    set_state(WsSignalingState::SocketOpen);
    trace("WsSignaling: MQTT socket open");
    Bytes connect =
        signaling_packet(client.size() + user.size() + token.size() + 64,
                         [&](std::uint8_t* out, std::uint64_t capacity) {
                             return tolm_mqtt_connect(
                                 signaling_bytes(client), client.size(), signaling_bytes(user),
                                 user.size(), signaling_bytes(token), token.size(), out, capacity);
                         });
    scrub(token);
    bool ok = !connect.empty() && ws.send_frame(WsOpcode::Binary, connect, error, &current.stop);
    scrub(connect);
    if (ok) {
        Session session(*this, ws, current);
        ok = session.pump(auth_refused);
    }
    stable = Clock::now() - opened > options.timings.stable_after;
    return ok;
}

}  // namespace tolm::integration
