// Signalling envelopes, the backend clock that judges them, and the MQTT messages
// that carry them. The first byte picks how the rest is read: 0 as the MQTT stream
// of one WebSocket message (each publication on the receive topic holds an envelope),
// 1 as an envelope's text, 2 as an enrolment reply whose clock then judges envelopes.
#include <string>
#include <string_view>

#include "fuzz_target.h"
#include "integration/signaling/mqtt_enrollment.h"
#include "integration/signaling/signaling_envelope.h"
#include "integration/signaling/signaling_test_data.h"
#include "transport/codec/mqtt/mqtt.h"

namespace sig = tolm::integration;

namespace {

constexpr std::string_view kDomain = "pellaro.test";
constexpr std::string_view kReceiveTopic = "pellaro/v1/down/pellaro-abc";
constexpr int64_t kServerMs = 1893456000000;  // 2030-01-01T00:00:00Z
constexpr int64_t kSyncedMs = 5000;

const sig::MqttClock& backend_clock() {
    static const sig::MqttClock c =
        sig::MqttClock::from_enrollment(kServerMs, kServerMs + 3600000, kSyncedMs, 40);
    return c;
}

void judge(const sig::MqttClock& c, int64_t issued_at, int64_t expires_at) {
    for (const int64_t now : {kSyncedMs, kSyncedMs + 1000, kSyncedMs + 86400000}) {
        c.envelope(issued_at, expires_at, now);
    }
}

// Deadlines reach the clock as the UTC times a session binding names.
void judge_deadline(const sig::MqttClock& c, std::string_view text) {
    const int64_t deadline = sig::parse_utc_time_ms(text);
    if (deadline < 0) return;
    for (const int64_t now : {kSyncedMs, kSyncedMs + 1000}) {
        c.deadline_ns(deadline, true, now);
        c.deadline_ns(deadline, false, now);
    }
}

void read_envelope(std::string_view text) {
    sig::parse_envelope(text, "g1", true);
    if (const auto envelope = sig::parse_envelope(text, "g1", false)) {
        sig::is_message_id(envelope->message_id);
        judge(backend_clock(), envelope->issued_at, envelope->expires_at);
    }
}

void read_stream(const uint8_t* data, size_t size) {
    size_t at = 0;
    TolmMqttFrame frame;
    while (tolm_mqtt_read_frame(data + at, size - at, &frame) == 1) {
        TolmMqttPublication publication;
        if (tolm_mqtt_read_publication(&frame, &publication) == 1 &&
            std::string_view(reinterpret_cast<const char*>(publication.topic),
                             publication.topic_length) == kReceiveTopic) {
            read_envelope(
                {reinterpret_cast<const char*>(publication.payload), publication.payload_length});
        }
        at += frame.total_size;
    }
}

void read_enrollment(std::string_view text) {
    sig::MqttEnrollment enrollment;
    if (!sig::parse_mqtt_enrollment(std::string(text), sig::EnrollmentRole::Controller, kDomain, 40,
                                    enrollment)) {
        return;
    }
    const auto c = sig::MqttClock::from_enrollment(enrollment.server_time_ms,
                                                   enrollment.expires_at_ms, kSyncedMs, 40);
    c.usable(kSyncedMs);
    c.lower_ms(kSyncedMs);
    c.in_window(kSyncedMs);
    const int64_t upper = c.upper_ms(kSyncedMs);
    judge(c, upper, upper + sig::kEnvelopeLifetimeMs);
    judge(c, enrollment.server_time_ms, enrollment.expires_at_ms);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
        case 0:
            read_stream(data + 1, size - 1);
            break;
        case 1:
            read_envelope(text);
            judge_deadline(backend_clock(), text);
            break;
        default:
            read_enrollment(text);
            break;
    }
    return 0;
}

std::vector<std::vector<uint8_t>> fuzz_seed_frames() {
    std::vector<std::vector<uint8_t>> seeds;
    const auto add = [&](uint8_t mode, std::string_view text) {
        std::vector<uint8_t> s = {mode};
        s.insert(s.end(), text.begin(), text.end());
        seeds.push_back(s);
    };
    const int64_t issued = backend_clock().upper_ms(kSyncedMs + 1000);
    const nlohmann::json payload = {{"sessionId", "s-1"}, {"generation", "g1"}};
    for (const char* type : {"session:offer", "ack", "session:end"}) {
        const auto envelope = sig::build_envelope(type, payload, "g1", issued);
        if (!envelope) continue;
        add(1, envelope->text);
        const auto packet =
            sig::testing::publish_packet(std::string(kReceiveTopic), envelope->text, 7);
        add(0, {reinterpret_cast<const char*>(packet.data()), packet.size()});
    }
    // Times at the ends of the 64-bit range.
    add(1,
        R"({"expiresAt":9223372036854775807,"generation":"g1","issuedAt":-9223372036854775808,)"
        R"("messageId":"0f8fad5b-d9cb-469f-a165-70867728950e","payload":{},"type":"ack","version":1})");
    add(2, sig::testing::enrollment_reply("pellaro-abc", "g1", "eu-west-1").dump());
    add(1, "2030-01-01T00:30:00.250Z");
    return seeds;
}
