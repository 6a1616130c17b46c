#include "transport/codec/mqtt/mqtt.h"

#include <cstring>

#include "transport/codec/bytes.h"

using tolm::codec::get_u16be;
using tolm::codec::put_u16be;

namespace {

uint64_t length_bytes(uint64_t remaining) {
    uint64_t n = 1;
    while (remaining >= 128) {
        remaining >>= 7;
        ++n;
    }
    return n;
}

// Writes the fixed header; returns where the variable header starts.
uint8_t* put_header(uint8_t* out, uint8_t first, uint64_t remaining) {
    *out++ = first;
    do {
        uint8_t digit = remaining & 0x7F;
        remaining >>= 7;
        if (remaining != 0) digit |= 0x80;
        *out++ = digit;
    } while (remaining != 0);
    return out;
}

uint8_t* put_string(uint8_t* out, const uint8_t* s, uint64_t n) {
    put_u16be(out, uint16_t(n));
    if (n != 0) std::memcpy(out + 2, s, n);
    return out + 2 + n;
}

bool string_ok(const uint8_t* s, uint64_t n) {
    return s != nullptr && n >= 1 && n <= 65535 && std::memchr(s, 0, n) == nullptr;
}

bool topic_ok(const uint8_t* s, uint64_t n) {
    return string_ok(s, n) && std::memchr(s, '+', n) == nullptr &&
           std::memchr(s, '#', n) == nullptr;
}

// Size of a packet with this remaining length, or 0 when it does not fit.
uint64_t packet_size(uint64_t remaining, uint8_t* out, uint64_t capacity) {
    if (remaining > TOLM_MQTT_MAX_REMAINING || out == nullptr) return 0;
    const uint64_t size = 1 + length_bytes(remaining) + remaining;
    return capacity < size ? 0 : size;
}

}  // namespace

uint64_t tolm_mqtt_connect(const uint8_t* client_id, uint64_t client_id_length, const uint8_t* user,
                           uint64_t user_length, const uint8_t* password, uint64_t password_length,
                           uint8_t* out, uint64_t capacity) {
    if (!string_ok(client_id, client_id_length) || !string_ok(user, user_length) ||
        !string_ok(password, password_length)) {
        return 0;
    }
    const uint64_t remaining = 16 + client_id_length + user_length + password_length;
    const uint64_t size = packet_size(remaining, out, capacity);
    if (size == 0) return 0;
    static constexpr uint8_t kVariableHeader[10] = {
        0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0xC2, 0x00, TOLM_MQTT_KEEP_ALIVE_SECONDS};
    uint8_t* p = put_header(out, 0x10, remaining);
    std::memcpy(p, kVariableHeader, sizeof kVariableHeader);
    p = put_string(p + sizeof kVariableHeader, client_id, client_id_length);
    p = put_string(p, user, user_length);
    put_string(p, password, password_length);
    return size;
}

uint64_t tolm_mqtt_subscribe(uint16_t packet_id, const uint8_t* topic, uint64_t topic_length,
                             uint8_t* out, uint64_t capacity) {
    if (packet_id == 0 || !topic_ok(topic, topic_length)) return 0;
    const uint64_t remaining = topic_length + 5;
    const uint64_t size = packet_size(remaining, out, capacity);
    if (size == 0) return 0;
    uint8_t* p = put_header(out, 0x82, remaining);
    put_u16be(p, packet_id);
    p = put_string(p + 2, topic, topic_length);
    *p = 1;
    return size;
}

uint64_t tolm_mqtt_publish(uint16_t packet_id, const uint8_t* topic, uint64_t topic_length,
                           const uint8_t* payload, uint64_t payload_length, bool dup, uint8_t* out,
                           uint64_t capacity) {
    if (packet_id == 0 || !topic_ok(topic, topic_length) ||
        payload_length > TOLM_MQTT_MAX_REMAINING || (payload == nullptr && payload_length != 0)) {
        return 0;
    }
    const uint64_t remaining = topic_length + payload_length + 4;
    const uint64_t size = packet_size(remaining, out, capacity);
    if (size == 0) return 0;
    uint8_t* p = put_header(out, dup ? 0x3A : 0x32, remaining);
    p = put_string(p, topic, topic_length);
    put_u16be(p, packet_id);
    if (payload_length != 0) std::memcpy(p + 2, payload, payload_length);
    return size;
}

uint64_t tolm_mqtt_puback(uint16_t packet_id, uint8_t* out, uint64_t capacity) {
    if (packet_id == 0 || out == nullptr || capacity < 4) return 0;
    out[0] = 0x40;
    out[1] = 0x02;
    put_u16be(out + 2, packet_id);
    return 4;
}

uint64_t tolm_mqtt_ping(uint8_t* out, uint64_t capacity) {
    if (out == nullptr || capacity < 2) return 0;
    out[0] = 0xC0;
    out[1] = 0x00;
    return 2;
}

uint64_t tolm_mqtt_disconnect(uint8_t* out, uint64_t capacity) {
    if (out == nullptr || capacity < 2) return 0;
    out[0] = 0xE0;
    out[1] = 0x00;
    return 2;
}

int tolm_mqtt_read_frame(const uint8_t* bytes, uint64_t length, TolmMqttFrame* frame) {
    if (frame == nullptr || (bytes == nullptr && length != 0)) return -1;
    std::memset(frame, 0, sizeof *frame);
    if (length < 2) return 0;
    uint64_t remaining = 0;
    uint64_t pos = 1;
    for (int i = 0;; ++i) {
        if (pos >= length) return 0;
        const uint8_t digit = bytes[pos++];
        remaining |= uint64_t(digit & 0x7F) << (7 * i);
        if (remaining > TOLM_MQTT_MAX_REMAINING) return -1;
        if ((digit & 0x80) == 0) {
            if (i > 0 && digit == 0) return -1;  // not the shortest form
            break;
        }
        if (i == 3) return -1;
    }
    if (length - pos < remaining) return 0;
    *frame = {bytes[0], bytes + pos, remaining, pos + remaining};
    return 1;
}

int tolm_mqtt_read_publication(const TolmMqttFrame* frame, TolmMqttPublication* publication) {
    if (frame == nullptr || publication == nullptr) return -1;
    std::memset(publication, 0, sizeof *publication);
    if (frame->body == nullptr || frame->body_length < 4 || (frame->first_byte & ~0x08) != 0x32) {
        return -1;
    }
    const uint8_t* body = frame->body;
    const uint64_t topic_length = get_u16be(body);
    if (topic_length == 0 || topic_length > frame->body_length - 4 ||
        !topic_ok(body + 2, topic_length)) {
        return -1;
    }
    const uint16_t packet_id = get_u16be(body + 2 + topic_length);
    if (packet_id == 0) return -1;
    const uint64_t header = 2 + topic_length + 2;
    *publication = {body + 2,      topic_length,
                    body + header, frame->body_length - header,
                    packet_id,     uint8_t((frame->first_byte & 0x08) ? 1 : 0)};
    return 1;
}
