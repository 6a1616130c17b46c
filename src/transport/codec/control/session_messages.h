// Control payloads that steer a session: server info, stream start/stop, P2P endpoints,
// route candidates, bitrate request/ack, audio state, session actions, access state,
// host hand-off, video subscription and encoder fallback.
#pragma once

#include <cstdint>

#include "transport/codec/control/control_frame.h"
#include "transport/codec/route/route_candidates.h"

inline constexpr uint8_t TOLM_ROUTE_CANDIDATES_MAX = 8;

struct TolmServerInfo {
    uint8_t bytes[20];
};

struct TolmStartStream {
    uint64_t value64;
    uint32_t value32;
};

struct TolmP2pEndpoint {
    uint32_t address;  // network byte order
    uint16_t port;
    uint16_t second;
    uint8_t endpoint;
    char text[16];
};

struct TolmRouteCandidateSlot {
    TolmRouteCandidateView candidate;
    char text[16];
};

struct TolmRouteCandidateList {
    uint32_t value;
    uint8_t count;
    TolmRouteCandidateSlot slots[TOLM_ROUTE_CANDIDATES_MAX];
};

struct TolmEncoderFallback {
    uint8_t reason;
    uint8_t kind;
    uint8_t codec;
    uint8_t zero;
    uint16_t display;
};

int tolm_control_encode_serverinfo_response(const TolmServerInfo* info, uint8_t* out,
                                            uint64_t capacity, uint64_t* needed);
int tolm_control_encode_start_stream(const TolmStartStream* start, uint8_t* out, uint64_t capacity,
                                     uint64_t* needed);
int tolm_control_encode_stop_stream(uint32_t value, uint8_t* out, uint64_t capacity,
                                    uint64_t* needed);
int tolm_control_encode_audio_state(uint8_t state, uint8_t* out, uint64_t capacity,
                                    uint64_t* needed);
int tolm_control_encode_p2p_endpoint(uint16_t type, uint32_t address, uint16_t port,
                                     uint16_t second, uint8_t endpoint, uint8_t* out,
                                     uint64_t capacity, uint64_t* needed);
int tolm_control_decode_p2p_endpoint(const TolmControlMessage* message, TolmP2pEndpoint* out);
int tolm_control_encode_route_candidates(uint16_t type, uint32_t value,
                                         const TolmRouteCandidateView* candidates, uint8_t count,
                                         uint8_t* out, uint64_t capacity, uint64_t* needed);
int tolm_control_decode_route_candidates(const TolmControlMessage* message,
                                         TolmRouteCandidateList* out);
int tolm_control_encode_bitrate_request(uint32_t bitrate_kbps, uint8_t reason, uint8_t loss,
                                        uint16_t rtt_ms, uint8_t* out, uint64_t capacity,
                                        uint64_t* needed);
int tolm_control_encode_bitrate_ack(uint32_t applied_kbps, uint32_t max_kbps, uint8_t* out,
                                    uint64_t capacity, uint64_t* needed);
int tolm_control_encode_session_action(uint8_t action, uint8_t* out, uint64_t capacity,
                                       uint64_t* needed);
int tolm_control_decode_session_action(const TolmControlMessage* message, uint8_t* action);
int tolm_control_encode_session_access_state(uint8_t bits, uint8_t* out, uint64_t capacity,
                                             uint64_t* needed);
int tolm_control_encode_session_access_state_ex(uint8_t bits, uint8_t format, uint8_t* out,
                                                uint64_t capacity, uint64_t* needed);
int tolm_control_decode_session_access_state(const TolmControlMessage* message, uint8_t* bits);
int tolm_control_encode_host_handoff(uint8_t reason, uint16_t window_seconds, uint8_t* out,
                                     uint64_t capacity, uint64_t* needed);
int tolm_control_decode_host_handoff(const TolmControlMessage* message, uint8_t* reason,
                                     uint16_t* window_seconds);
int tolm_control_encode_video_subscription(uint16_t type, uint32_t sequence, uint8_t subscribe,
                                           uint8_t* out, uint64_t capacity, uint64_t* needed);
int tolm_control_decode_video_subscription(const TolmControlMessage* message, uint32_t* sequence,
                                           uint8_t* subscribe);
int tolm_control_encode_encoder_fallback(uint8_t reason, uint8_t kind, uint8_t codec,
                                         uint16_t display, uint8_t* out, uint64_t capacity,
                                         uint64_t* needed);
int tolm_control_decode_encoder_fallback(const TolmControlMessage* message,
                                         TolmEncoderFallback* out);
