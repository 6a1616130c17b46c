#pragma once

// UDP reachability before a session: STUN probes, hole-punch preflights, the LAN
// race and the birthday punch.

#include <cstdint>

#include "transport/net/bud_socket.h"
#include "transport/stun/stun.h"

extern "C" {

struct TolmUdpPunchRequest {
    const char* peer_host;
    const char* local_bind_address;
    const char* session_text;
    const uint16_t* schedule_ms;
    uint32_t punch_id;
    uint64_t punch_token;
    uint16_t peer_port;
    uint16_t local_port;
    uint8_t sends;
    uint8_t kind;
    uint8_t flag_a;
    uint8_t flag_b;
    uint16_t listen_window_ms;
    uint8_t listen;
    uint8_t stop_when_connected;
};

struct TolmUdpPunchResult {
    uint8_t sent;
    uint8_t attribute_used;
    uint8_t flag_b;
    uint8_t successful_sends;
    uint8_t successful_attribute_sends;
    uint8_t responses_received;
    uint8_t peer_requests_received;
    uint8_t peer_requests_answered;
    uint16_t first_response_ms;
};

struct TolmLanRaceRequest {
    const char* const* hosts;
    uint16_t port;
    uint8_t count;
    uint8_t preferred_index;
    uint16_t timeout_ms;
    uint16_t grace_ms;
    uint16_t resend_ms;
};

struct TolmLanRaceResult {
    uint16_t first_answer_ms;
    uint8_t winner_index;
    uint8_t answered;
    uint8_t requests_sent;
    uint8_t reserved;
};

struct TolmBirthdayPunchRequest {
    const char* peer_host;
    const char* local_bind_address;
    const char* session_text;
    const int* cancel;
    uint64_t punch_token;
    uint32_t punch_id;
    uint32_t timeout_ms;
    uint32_t resend_ms;
    uint16_t peer_port;
    uint16_t socket_count;
};

struct TolmBirthdayPunchResult {
    uint32_t successful_sends;
    uint32_t elapsed_ms;
    uint16_t sockets_opened;
    uint16_t winner_local_port;
    uint16_t peer_source_port;
    uint8_t found;
    uint8_t cancelled;
};

// The signalling layer's own-socket probe: a plain IPv4 socket of its own.
int tolm_platform_stun_query_ipv4_probe(const TolmStunProbeRequest* request,
                                        TolmStunProbeResult* result);
int tolm_platform_stun_query_ipv4(const TolmStunProbeRequest* request, TolmStunMappedAddress* out);
int tolm_platform_stun_probe_with_bud_socket(TolmBudSocket* socket,
                                             const TolmStunProbeRequest* request,
                                             TolmStunProbeResult* result);
int tolm_platform_stun_probe_ipv6_with_bud_socket(TolmBudSocket* socket,
                                                  const TolmStunProbeRequest* request,
                                                  TolmBudEndpoint* out);
int tolm_platform_udp_punch_preflight_ipv4(const TolmUdpPunchRequest* request);
int tolm_platform_udp_punch_preflight_with_bud_socket(TolmBudSocket* socket,
                                                      const TolmUdpPunchRequest* request,
                                                      TolmUdpPunchResult* result);
int tolm_platform_udp_lan_race_with_bud_socket(TolmBudSocket* socket,
                                               const TolmLanRaceRequest* request,
                                               TolmLanRaceResult* result);
int tolm_platform_udp_birthday_punch(const TolmBirthdayPunchRequest* request, TolmBudSocket** out,
                                     TolmBirthdayPunchResult* result);
bool tolm_udp_ipv4_is_public(uint32_t address);

}  // extern "C"

namespace tolm::transport::stun {

// The punch request for a preflight: with the private attribute when the request
// carries anything to put in it. buffer holds 64 bytes.
int encode_punch_binding_request(const TolmUdpPunchRequest& request,
                                 const uint8_t transaction_id[12], uint8_t* buffer,
                                 uint64_t* length, uint8_t* attribute_used);

// Binds a plain socket only when an address text or a port is given.
int bind_local_endpoint(int handle, const char* address, uint16_t port);

// Test seam: decides which peers get the TTL-limited opening copy of a preflight.
// Null restores tolm_udp_ipv4_is_public.
void set_public_address_test(bool (*is_public)(uint32_t address));

}  // namespace tolm::transport::stun
