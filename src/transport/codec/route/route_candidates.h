// Route candidate pairing: scores local/remote IPv4 candidates, picks the best direct
// pair, derives the hole-punch schedule and tracks one punch attempt.
#pragma once

#include <cstdint>

#include "transport/codec/wire.h"

enum TolmRouteCandidateKind : uint8_t {
    TOLM_ROUTE_CANDIDATE_HOST = 1,
    TOLM_ROUTE_CANDIDATE_SRFLX = 2,
    TOLM_ROUTE_CANDIDATE_RELAY = 3,
};

enum TolmRoutePairType : uint32_t {
    TOLM_ROUTE_PAIR_NONE = 0,
    TOLM_ROUTE_PAIR_HOST_HOST = 1,
    TOLM_ROUTE_PAIR_HOST_SRFLX = 2,
    TOLM_ROUTE_PAIR_SRFLX_SRFLX = 3,
    TOLM_ROUTE_PAIR_RELAY = 4,
};

enum TolmPunchAttemptState : uint32_t {
    TOLM_PUNCH_IDLE = 0,
    TOLM_PUNCH_RUNNING = 1,
    TOLM_PUNCH_SUCCEEDED = 2,
    TOLM_PUNCH_FAILED = 3,
};

enum TolmPunchFailureReason : uint32_t {
    TOLM_PUNCH_FAILURE_NONE = 0,
    TOLM_PUNCH_FAILURE_NO_CANDIDATE = 1,
    TOLM_PUNCH_FAILURE_TIMEOUT = 2,
    TOLM_PUNCH_FAILURE_TRANSPORT = 3,
    TOLM_PUNCH_FAILURE_NAT_BLOCKED = 4,
};

// Candidate flag bit 0: the candidate carries no pairing penalty.
inline constexpr uint8_t TOLM_ROUTE_CANDIDATE_NO_PENALTY = 0x01;

struct TolmRouteCandidateView {
    uint32_t address;  // network byte order; 0 makes the candidate unusable
    uint16_t port;
    uint16_t second_port;
    uint16_t latency_ms;  // 0 = unknown
    uint8_t kind;
    uint8_t usable;
    uint8_t priority;
    uint8_t flags;
    uint8_t reserved[4];
};

struct TolmRouteCandidatePair {
    TolmRouteCandidateView local;
    TolmRouteCandidateView remote;
    uint32_t type;
    int32_t score;
    uint16_t latency_ms;
    uint8_t relay;
};

struct TolmPunchSchedule {
    uint8_t punch;
    uint8_t kind;
    uint8_t sends;
    uint8_t reserved;
    uint16_t timeout_ms;
    uint16_t listen_ms;
    uint16_t offsets_ms[8];
};

struct TolmPunchAttempt {
    uint32_t id;
    uint32_t state;
    uint32_t reason;
    uint8_t retries;
    TolmRouteCandidatePair pair;
};

int tolm_route_score_pair(const TolmRouteCandidateView* local, const TolmRouteCandidateView* remote,
                          TolmRouteCandidatePair* out);
int tolm_route_select_pair(const TolmRouteCandidateView* locals, uint8_t local_count,
                           const TolmRouteCandidateView* remotes, uint8_t remote_count,
                           TolmRouteCandidatePair* out);
// NAT types as classified by the STUN analysis: 0 unknown, 1 blocked and 5 symmetric are hard.
int tolm_punch_schedule_for_pair(const TolmRouteCandidatePair* pair, uint32_t local_nat,
                                 uint32_t remote_nat, TolmPunchSchedule* schedule);
TolmPunchAttempt* tolm_punch_attempt_init(TolmPunchAttempt* attempt, uint32_t id);
int tolm_punch_attempt_start(TolmPunchAttempt* attempt, const TolmRouteCandidatePair* pair);
int tolm_punch_attempt_note_retry(TolmPunchAttempt* attempt);
int tolm_punch_attempt_succeed(TolmPunchAttempt* attempt);
int tolm_punch_attempt_fail(TolmPunchAttempt* attempt, uint32_t reason);
const char* tolm_route_pair_type_name(uint32_t type);
const char* tolm_punch_attempt_state_name(uint32_t state);
const char* tolm_punch_failure_reason_name(uint32_t reason);
