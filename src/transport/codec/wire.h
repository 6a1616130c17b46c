// Protocol constants, status codes and byte-order helpers shared by every wire codec.
#pragma once

#include <cstdint>

// Status codes of the procedural transport interface.
enum TolmStatus : int {
    TOLM_OK = 0,
    TOLM_ERR_INVALID = -1,    // invalid argument, malformed input or no match
    TOLM_ERR_NOMEM = -2,      // allocation failed
    TOLM_ERR_SIZE = -3,       // too large, input too short or output buffer too small
    TOLM_ERR_BUSY = -4,       // refused for now
    TOLM_ERR_FAILURE = -5,    // operating system, crypto, file or encoding failure
    TOLM_ERR_NOT_READY = -6,  // nothing available, timed out or not applicable
    TOLM_ERR_ORDER = -7,      // a video batch out of order
};

// First byte of a lane payload datagram.
enum TolmDatagramKind : uint8_t {
    TOLM_DATAGRAM_VIDEO = 1,
    TOLM_DATAGRAM_AUDIO = 2,
    TOLM_DATAGRAM_INPUT = 3,
    TOLM_DATAGRAM_CONTROL = 4,
};

// Packet classes returned by tolm_classify_datagram.
enum TolmPacketClass : int {
    TOLM_PACKET_CLASS_NONE = 0,
    TOLM_PACKET_CLASS_CONTROL = 1,
    TOLM_PACKET_CLASS_VIDEO = 2,
    TOLM_PACKET_CLASS_AUDIO = 3,
    TOLM_PACKET_CLASS_INPUT = 4,
};

const char* tolm_protocol_name();
uint32_t tolm_protocol_version();
uint16_t tolm_default_quic_port();

uint16_t tolm_host_to_be16(uint16_t v);
uint32_t tolm_host_to_be32(uint32_t v);
uint64_t tolm_host_to_be64(uint64_t v);
uint16_t tolm_be16_to_host(uint16_t v);
uint32_t tolm_be32_to_host(uint32_t v);
uint64_t tolm_be64_to_host(uint64_t v);
uint16_t tolm_host_to_le16(uint16_t v);
uint32_t tolm_host_to_le32(uint32_t v);
uint16_t tolm_le16_to_host(uint16_t v);
uint32_t tolm_le32_to_host(uint32_t v);

// Stores the float's four IEEE 754 bytes least significant first; returns dst.
uint8_t* tolm_float_to_netfloat(uint8_t* dst, float value);
float tolm_netfloat_to_float(const uint8_t* src);

// Packet class of a lane payload datagram by its first byte (TolmPacketClass).
int tolm_classify_datagram(const uint8_t* bytes, uint64_t length);
