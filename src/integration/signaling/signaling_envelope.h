#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tolm::integration {

// The client's estimate of the backend clock, set at each enrolment.
struct MqttClock {
    bool valid = false;
    std::int64_t server_time_ms = 0;
    std::int64_t expires_at_ms = 0;
    std::int64_t synced_at_ms = 0;  // steady-clock ms when the enrolment reply arrived
    std::int64_t round_trip_ms = 0;
    std::int64_t valid_until_ms = 0;  // steady-clock ms by which the credential is replaced

    // Sets the clock from an enrolment reply.
    static MqttClock from_enrollment(std::int64_t server_time_ms, std::int64_t expires_at_ms,
                                     std::int64_t synced_at_ms, std::int64_t round_trip_ms);

    bool usable(std::int64_t now_ms) const;
    // Stamps outbound "issuedAt"; 0 when unknown.
    std::int64_t lower_ms(std::int64_t now_ms) const;
    // Judges deadlines and inbound envelopes; 0 when unusable.
    std::int64_t upper_ms(std::int64_t now_ms) const;
    bool in_window(std::int64_t now_ms) const;
    // Whether an inbound envelope's times are acceptable now.
    bool envelope(std::int64_t issued_at, std::int64_t expires_at, std::int64_t now_ms) const;
    // A backend-clock deadline as steady-clock nanoseconds, 0 when none can be
    // given. The caller checks that the broker is alive first.
    std::int64_t deadline_ns(std::int64_t deadline_ms, bool allow_beyond_credential,
                             std::int64_t now_ms) const;
};

inline constexpr std::size_t kMaxOutboundEnvelope = 4096;
inline constexpr std::int64_t kEnvelopeLifetimeMs = 60000;

// A random version-4 UUID, lower-case, 8-4-4-4-12.
std::string message_uuid();
bool is_message_id(std::string_view text);

struct OutboundEnvelope {
    std::string message_id;
    std::string text;  // compact JSON, keys sorted
    std::int64_t expires_at = 0;
};

// Builds an outbound envelope; none when it would exceed 4096 bytes.
std::optional<OutboundEnvelope> build_envelope(const std::string& type,
                                               const nlohmann::json& payload,
                                               const std::string& generation,
                                               std::int64_t issued_at);

struct InboundEnvelope {
    std::string type;
    std::string message_id;
    std::string reply_to;
    std::int64_t issued_at = 0;
    std::int64_t expires_at = 0;
    nlohmann::json payload;
};

// Reads an inbound envelope: shape, version, message id and generation. The
// times are judged by MqttClock::envelope. Without `check_message_id` the id is
// read as it stands (empty when absent) and left for the caller to judge.
std::optional<InboundEnvelope> parse_envelope(std::string_view text, const std::string& generation,
                                              bool check_message_id = true);

}  // namespace tolm::integration
