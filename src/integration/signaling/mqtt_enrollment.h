#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolm::integration {

enum class EnrollmentRole { Controller, Host, AttendedHost };

// The broker identity one enrolment hands out, checked field by field.
struct MqttEnrollment {
    std::string client_id;
    std::string generation;
    std::string endpoint;
    std::string region;
    std::string url;
    std::string username;
    std::string authorizer;
    std::string publish_topic;
    std::string receive_topic;
    std::string role;
    std::string credential_source;
    std::int64_t expires_at_ms = 0;
    std::int64_t server_time_ms = 0;
    std::string session_description;  // the reply as compact JSON
};

inline constexpr std::size_t kMaxEnrollmentReply = 16384;
inline constexpr std::string_view kInvalidEnrollment = "Invalid MQTT enrollment response";

// Path and body of the enrolment request.
std::string enrollment_path(EnrollmentRole role);
std::string enrollment_body(EnrollmentRole role, const std::string& host_id);

// An attended support credential: exactly the prefix (12 characters ending in
// ':') followed by 64 lower-case hexadecimal digits.
bool is_attended_support_credential(std::string_view token, std::string_view prefix);

// "YYYY-MM-DDTHH:MM:SS[.fff]Z" as Unix milliseconds (the fraction ignored), or
// -1 when the text is not such a time.
std::int64_t parse_utc_time_ms(std::string_view text);

// Checks an enrolment reply; false means kInvalidEnrollment.
bool parse_mqtt_enrollment(const std::string& body, EnrollmentRole role,
                           std::string_view broker_domain, std::int64_t round_trip_ms,
                           MqttEnrollment& out);

}  // namespace tolm::integration
