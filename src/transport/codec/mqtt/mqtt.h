// MQTT 3.1.1 packets for the signalling client: CONNECT, SUBSCRIBE (QoS 1), PUBLISH
// (QoS 1), PUBACK, PINGREQ and DISCONNECT, a frame reader and a PUBLISH reader.
#pragma once

#include <cstdint>

// Largest remaining length accepted or produced, in both directions.
inline constexpr uint64_t TOLM_MQTT_MAX_REMAINING = 131072;
inline constexpr uint16_t TOLM_MQTT_KEEP_ALIVE_SECONDS = 30;

enum TolmMqttPacketType : uint8_t {
    TOLM_MQTT_CONNACK = 0x20,
    TOLM_MQTT_PUBLISH = 0x30,
    TOLM_MQTT_PUBACK = 0x40,
    TOLM_MQTT_SUBACK = 0x90,
    TOLM_MQTT_PINGRESP = 0xD0,
};

struct TolmMqttFrame {
    uint8_t first_byte;
    const uint8_t* body;
    uint64_t body_length;
    uint64_t total_size;
};

struct TolmMqttPublication {
    const uint8_t* topic;
    uint64_t topic_length;
    const uint8_t* payload;
    uint64_t payload_length;
    uint16_t packet_id;
    uint8_t dup;
};

// Encoders return the bytes written, or 0 (nothing written) on any error.
uint64_t tolm_mqtt_connect(const uint8_t* client_id, uint64_t client_id_length, const uint8_t* user,
                           uint64_t user_length, const uint8_t* password, uint64_t password_length,
                           uint8_t* out, uint64_t capacity);
uint64_t tolm_mqtt_subscribe(uint16_t packet_id, const uint8_t* topic, uint64_t topic_length,
                             uint8_t* out, uint64_t capacity);
uint64_t tolm_mqtt_publish(uint16_t packet_id, const uint8_t* topic, uint64_t topic_length,
                           const uint8_t* payload, uint64_t payload_length, bool dup, uint8_t* out,
                           uint64_t capacity);
uint64_t tolm_mqtt_puback(uint16_t packet_id, uint8_t* out, uint64_t capacity);
uint64_t tolm_mqtt_ping(uint8_t* out, uint64_t capacity);
uint64_t tolm_mqtt_disconnect(uint8_t* out, uint64_t capacity);

// 1 a complete frame, 0 more bytes needed, -1 malformed (the connection is broken).
int tolm_mqtt_read_frame(const uint8_t* bytes, uint64_t length, TolmMqttFrame* frame);
// 1 a valid QoS 1 publication, -1 otherwise.
int tolm_mqtt_read_publication(const TolmMqttFrame* frame, TolmMqttPublication* publication);
