#include "integration/signaling/mqtt_enrollment.h"

#include <limits>
#include <nlohmann/json.hpp>

namespace tolm::integration {
namespace {

bool is_token(std::string_view text) {
    if (text.empty() || text.size() > 128) return false;
    for (const char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool is_lower(char c) {
    return c >= 'a' && c <= 'z';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// "^[a-z]{2}(-[a-z]+)+-[0-9]+$"
bool is_region(std::string_view text) {
    if (text.size() < 2 || !is_lower(text[0]) || !is_lower(text[1])) return false;
    std::size_t i = 2;
    int word_groups = 0;
    while (i < text.size()) {
        if (text[i] != '-') return false;
        ++i;
        const std::size_t start = i;
        if (i < text.size() && is_lower(text[i])) {
            while (i < text.size() && is_lower(text[i])) ++i;
            ++word_groups;
            continue;
        }
        while (i < text.size() && is_digit(text[i])) ++i;
        return i > start && i == text.size() && word_groups >= 1;
    }
    return false;
}

bool is_label(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (!is_lower(c) && !is_digit(c) && c != '-') return false;
    }
    return true;
}

const std::string* text_member(const nlohmann::json& doc, const char* name) {
    auto it = doc.find(name);
    return it != doc.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

bool number_equals(const nlohmann::json& doc, const char* name, std::int64_t expected) {
    auto it = doc.find(name);
    return it != doc.end() && it->is_number_integer() && it->get<std::int64_t>() == expected;
}

int digits(std::string_view text, std::size_t at, std::size_t count) {
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (!is_digit(text[i])) return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// Days from 1970-01-01 to a proleptic Gregorian date.
std::int64_t days_from_civil(int y, int m, int d) {
    y -= m <= 2;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

int days_in_month(int y, int m) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : kDays[m - 1];
}

}  // namespace

std::string enrollment_path(EnrollmentRole role) {
    return role == EnrollmentRole::AttendedHost ? "/mqtt/attended/enrollments"
                                                : "/mqtt/enrollments";
}

std::string enrollment_body(EnrollmentRole role, const std::string& host_id) {
    switch (role) {
        case EnrollmentRole::Controller:
            return nlohmann::json{{"role", "controller"}}.dump();
        case EnrollmentRole::Host:
            return nlohmann::json{{"hostId", host_id}, {"role", "host"}}.dump();
        case EnrollmentRole::AttendedHost:
            break;
    }
    return "{}";
}

bool is_attended_support_credential(std::string_view token, std::string_view prefix) {
    if (prefix.size() != 12 || prefix.back() != ':' || token.size() != 76) return false;
    if (token.substr(0, 12) != prefix) return false;
    for (const char c : token.substr(12)) {
        if (!is_digit(c) && !(c >= 'a' && c <= 'f')) return false;
    }
    return true;
}

std::int64_t parse_utc_time_ms(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SS then optional .fraction then Z
    if (text.size() < 20 || text.back() != 'Z') return -1;
    if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
        return -1;
    }
    const std::string_view tail = text.substr(19, text.size() - 20);
    if (!tail.empty()) {
        if (tail.size() < 2 || tail[0] != '.') return -1;
        for (const char c : tail.substr(1)) {
            if (!is_digit(c)) return -1;
        }
    }
    const int year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
    const int hour = digits(text, 11, 2), minute = digits(text, 14, 2),
              second = digits(text, 17, 2);
    if (year < 1970 || year > 2200 || month < 1 || month > 12 || day < 1 ||
        day > days_in_month(year, month) || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
        second < 0 || second > 59) {
        return -1;
    }
    const std::int64_t seconds =
        days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    return seconds * 1000;
}

bool parse_mqtt_enrollment(const std::string& body, EnrollmentRole role,
                           std::string_view broker_domain, std::int64_t round_trip_ms,
                           MqttEnrollment& out) {
    if (body.size() > kMaxEnrollmentReply) return false;
    const auto doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return false;
    const auto* client_id = text_member(doc, "clientId");
    const auto* generation = text_member(doc, "generation");
    const auto* endpoint = text_member(doc, "endpoint");
    const auto* region = text_member(doc, "region");
    const auto* url = text_member(doc, "url");
    const auto* username = text_member(doc, "username");
    const auto* authorizer = text_member(doc, "authorizer");
    const auto* transport = text_member(doc, "transport");
    const auto* reply_role = text_member(doc, "role");
    const auto* source = text_member(doc, "credentialSource");
    const auto* expires = text_member(doc, "expiresAt");
    auto topics = doc.find("topics");
    auto server = doc.find("serverTimeMs");
    if (!client_id || !generation || !endpoint || !region || !url || !username || !authorizer ||
        !transport || !reply_role || !source || !expires || topics == doc.end() ||
        !topics->is_object() || server == doc.end() || !server->is_number_integer()) {
        return false;
    }
    const auto* publish = text_member(*topics, "publish");
    const auto* receive = text_member(*topics, "receive");
    if (!publish || !receive) return false;
    if (!is_token(*client_id) || client_id->rfind("pellaro-", 0) != 0 || !is_token(*generation) ||
        !is_region(*region) || !is_token(*authorizer)) {
        return false;
    }
    const std::string suffix = ".iot." + *region + "." + std::string(broker_domain);
    if (endpoint->size() <= suffix.size() ||
        endpoint->compare(endpoint->size() - suffix.size(), suffix.size(), suffix) != 0 ||
        !is_label(std::string_view(*endpoint).substr(0, endpoint->size() - suffix.size()))) {
        return false;
    }
    const std::string expected_role = role == EnrollmentRole::Controller ? "controller" : "host";
    const std::string expected_source = role == EnrollmentRole::AttendedHost
                                            ? "attended-credential-as-mqtt-password"
                                            : "access-token-as-mqtt-password";
    if (*url != "wss://" + *endpoint + "/mqtt" ||
        *username != "?x-amz-customauthorizer-name=" + *authorizer ||
        *publish != "pellaro/v1/up/" + *client_id || *receive != "pellaro/v1/down/" + *client_id ||
        !number_equals(doc, "protocolVersion", 1) || *transport != "mqtt-wss" ||
        !number_equals(doc, "keepaliveSeconds", 30) || !number_equals(doc, "watchdogSeconds", 90) ||
        *reply_role != expected_role || *source != expected_source) {
        return false;
    }
    const std::int64_t expiry = parse_utc_time_ms(*expires);
    const std::int64_t server_ms = server->get<std::int64_t>();
    if (expiry < 0 || server_ms < 1 ||
        server_ms > std::numeric_limits<std::int64_t>::max() - 86400000 || expiry <= server_ms ||
        expiry - server_ms < 295000 || expiry - server_ms > 86400000 || round_trip_ms < 0 ||
        round_trip_ms > 10000) {
        return false;
    }
    out.client_id = *client_id;
    out.generation = *generation;
    out.endpoint = *endpoint;
    out.region = *region;
    out.url = *url;
    out.username = *username;
    out.authorizer = *authorizer;
    out.publish_topic = *publish;
    out.receive_topic = *receive;
    out.role = *reply_role;
    out.credential_source = *source;
    out.expires_at_ms = expiry;
    out.server_time_ms = server_ms;
    out.session_description = doc.dump();
    return true;
}

}  // namespace tolm::integration
