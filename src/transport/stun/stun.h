#pragma once

// STUN binding messages (RFC 5389 framing) with the transport's private punch
// attribute, decoding of mapped addresses, and NAT classification from probes.

#include <cstdint>

#include "transport/net/bud_socket.h"

extern "C" {

enum : uint32_t { TOLM_STUN_MAGIC_COOKIE = 0x2112A442u };
enum : int {
    TOLM_STUN_HEADER_SIZE = 20,
    TOLM_STUN_PUNCH_REQUEST_SIZE = 44,
    TOLM_STUN_RESPONSE_IPV4_SIZE = 32,
    TOLM_STUN_RESPONSE_IPV6_SIZE = 44,
};

struct TolmPunchAttribute {
    uint32_t punch_id;
    uint64_t punch_token;
    uint8_t kind;
    uint8_t flag_a;
    uint8_t flag_b;
};

struct TolmStunBindingRequestInfo {
    uint8_t transaction_id[12];
    uint32_t punch_id;
    uint64_t punch_token;
    uint8_t kind;
    uint8_t attribute_present;
    uint8_t flag_a;
    uint8_t flag_b;
};

struct TolmStunMappedAddress {
    uint32_t address;  // network byte order
    uint16_t port;     // host order
    char text[16];
};

struct TolmStunProbeRequest {
    const char* server_host;
    const char* local_bind_address;
    uint16_t server_port;
    uint16_t local_port;
    uint32_t timeout_ms;
};

struct TolmStunProbeResult {
    uint8_t answered;
    TolmStunMappedAddress mapped;
    uint16_t elapsed_ms;
};

enum : uint32_t {
    TOLM_NAT_UNKNOWN = 0,
    TOLM_NAT_BLOCKED = 1,
    TOLM_NAT_OPEN_INTERNET = 2,
    TOLM_NAT_PORT_PRESERVING = 3,
    TOLM_NAT_STABLE_MAPPED = 4,
    TOLM_NAT_SYMMETRIC = 5,
};

struct TolmNatAnalysis {
    uint32_t nat_type;
    uint8_t answered;
    uint8_t same_address;
    uint8_t same_port;
    uint16_t lowest_ms;
    uint16_t average_ms;
    TolmStunMappedAddress fastest;
};

int tolm_stun_encode_binding_request(const uint8_t transaction_id[12], uint8_t* buffer,
                                     uint64_t capacity, uint64_t* length);
int tolm_stun_encode_binding_request_ex(const uint8_t transaction_id[12],
                                        const TolmPunchAttribute* punch, uint8_t* buffer,
                                        uint64_t capacity, uint64_t* length);
int tolm_stun_decode_binding_request(const uint8_t* datagram, uint64_t length,
                                     TolmStunBindingRequestInfo* info);
int tolm_stun_encode_binding_success_response(const TolmStunBindingRequestInfo* request,
                                              uint32_t address, uint16_t port, uint8_t* buffer,
                                              uint64_t capacity, uint64_t* length);
int tolm_stun_encode_binding_success_response_ipv6(const TolmStunBindingRequestInfo* request,
                                                   const uint8_t address[16], uint16_t port,
                                                   uint8_t* buffer, uint64_t capacity,
                                                   uint64_t* length);
int tolm_stun_encode_binding_success_for_bud_endpoint(const TolmStunBindingRequestInfo* request,
                                                      const TolmBudEndpoint* endpoint,
                                                      uint8_t buffer[44], uint64_t* length);
int tolm_stun_decode_binding_response(const uint8_t expected_transaction_id[12],
                                      const uint8_t* datagram, uint64_t length,
                                      TolmStunMappedAddress* out);
int tolm_stun_decode_binding_response_ipv6(const uint8_t expected_transaction_id[12],
                                           const uint8_t* datagram, uint64_t length,
                                           uint8_t address[16], uint16_t* port);
int tolm_stun_decode_binding_response_for_bud_endpoint(const uint8_t expected_transaction_id[12],
                                                       const uint8_t* datagram, uint64_t length,
                                                       TolmBudEndpoint* out);
bool tolm_stun_is_binding_success_response(const uint8_t* datagram, uint64_t length);
bool tolm_stun_endpoint_to_string(const TolmStunMappedAddress* mapped, char* buffer, uint64_t size);
int tolm_stun_analyze_probes(const TolmStunProbeResult* probes, uint8_t count,
                             uint32_t local_address, uint16_t local_port, TolmNatAnalysis* out);
const char* tolm_nat_type_name(uint32_t nat_type);

}  // extern "C"

namespace tolm::transport::stun {

// A fresh 12-byte transaction id from the strong random source; false when it failed.
bool make_transaction_id(uint8_t out[12]);

}  // namespace tolm::transport::stun
