#include "transport/codec/route/route_candidates.h"

#include <cstring>

namespace {

bool candidate_usable(const TolmRouteCandidateView& c) {
    return c.usable == 1 && c.kind >= TOLM_ROUTE_CANDIDATE_HOST &&
           c.kind <= TOLM_ROUTE_CANDIDATE_RELAY && c.address != 0 && c.port != 0;
}

uint32_t pair_type(uint8_t a, uint8_t b) {
    if (a == TOLM_ROUTE_CANDIDATE_RELAY || b == TOLM_ROUTE_CANDIDATE_RELAY) {
        return TOLM_ROUTE_PAIR_RELAY;
    }
    if (a == TOLM_ROUTE_CANDIDATE_HOST && b == TOLM_ROUTE_CANDIDATE_HOST) {
        return TOLM_ROUTE_PAIR_HOST_HOST;
    }
    if (a == TOLM_ROUTE_CANDIDATE_SRFLX && b == TOLM_ROUTE_CANDIDATE_SRFLX) {
        return TOLM_ROUTE_PAIR_SRFLX_SRFLX;
    }
    return TOLM_ROUTE_PAIR_HOST_SRFLX;
}

bool nat_is_hard(uint32_t nat) {
    return nat == 0 || nat == 1 || nat == 5;
}

}  // namespace

int tolm_route_score_pair(const TolmRouteCandidateView* local, const TolmRouteCandidateView* remote,
                          TolmRouteCandidatePair* out) {
    if (local == nullptr || remote == nullptr || out == nullptr || !candidate_usable(*local) ||
        !candidate_usable(*remote)) {
        return TOLM_ERR_INVALID;
    }
    std::memset(out, 0, sizeof *out);
    out->local = *local;
    out->remote = *remote;
    out->type = pair_type(local->kind, remote->kind);
    const uint32_t a = local->latency_ms;
    const uint32_t b = remote->latency_ms;
    out->latency_ms = uint16_t(a != 0 && b != 0 ? (a + b) / 2 : a != 0 ? a : b);
    if (out->type == TOLM_ROUTE_PAIR_RELAY) {
        out->relay = 1;
        return TOLM_ERR_NOT_READY;
    }
    static constexpr int32_t kBase[] = {0, 500, 350, 250};
    int32_t score = kBase[out->type] + 4 * (int32_t(local->priority) + remote->priority) -
                    3 * int32_t(out->latency_ms);
    if ((local->flags & remote->flags & TOLM_ROUTE_CANDIDATE_NO_PENALTY) == 0) score -= 100;
    out->score = score;
    return TOLM_OK;
}

int tolm_route_select_pair(const TolmRouteCandidateView* locals, uint8_t local_count,
                           const TolmRouteCandidateView* remotes, uint8_t remote_count,
                           TolmRouteCandidatePair* out) {
    if (out == nullptr || (locals == nullptr && local_count != 0) ||
        (remotes == nullptr && remote_count != 0)) {
        return TOLM_ERR_INVALID;
    }
    TolmRouteCandidatePair best{};
    bool found = false;
    for (uint8_t i = 0; i < local_count; ++i) {
        for (uint8_t j = 0; j < remote_count; ++j) {
            TolmRouteCandidatePair pair;
            if (tolm_route_score_pair(&locals[i], &remotes[j], &pair) != TOLM_OK) continue;
            if (!found || pair.score > best.score ||
                (pair.score == best.score && pair.latency_ms < best.latency_ms)) {
                best = pair;
                found = true;
            }
        }
    }
    if (!found) {
        std::memset(out, 0, sizeof *out);
        return TOLM_ERR_NOT_READY;
    }
    *out = best;
    return TOLM_OK;
}

int tolm_punch_schedule_for_pair(const TolmRouteCandidatePair* pair, uint32_t local_nat,
                                 uint32_t remote_nat, TolmPunchSchedule* schedule) {
    if (pair == nullptr || schedule == nullptr || pair->type == TOLM_ROUTE_PAIR_NONE) {
        return TOLM_ERR_INVALID;
    }
    std::memset(schedule, 0, sizeof *schedule);
    switch (pair->type) {
        case TOLM_ROUTE_PAIR_HOST_HOST:
            *schedule = {0, 0, 1, 0, 1500, 0, {0}};
            return TOLM_OK;
        case TOLM_ROUTE_PAIR_HOST_SRFLX:
            *schedule = {1, 2, 4, 0, 2500, 250, {0, 20, 60, 120}};
            return TOLM_OK;
        case TOLM_ROUTE_PAIR_SRFLX_SRFLX:
            if (nat_is_hard(local_nat) || nat_is_hard(remote_nat)) {
                *schedule = {1, 4, 8, 0, 4000, 400, {0, 20, 50, 100, 180, 300, 480, 760}};
            } else {
                *schedule = {1, 3, 6, 0, 3200, 300, {0, 25, 75, 150, 275, 450}};
            }
            return TOLM_OK;
        case TOLM_ROUTE_PAIR_RELAY:
            return TOLM_ERR_NOT_READY;
        default:
            return TOLM_ERR_INVALID;
    }
}

TolmPunchAttempt* tolm_punch_attempt_init(TolmPunchAttempt* attempt, uint32_t id) {
    if (attempt == nullptr) return nullptr;
    std::memset(attempt, 0, sizeof *attempt);
    attempt->id = id;
    return attempt;
}

int tolm_punch_attempt_start(TolmPunchAttempt* attempt, const TolmRouteCandidatePair* pair) {
    if (attempt == nullptr || pair == nullptr || pair->type == TOLM_ROUTE_PAIR_NONE) {
        return TOLM_ERR_INVALID;
    }
    attempt->state = TOLM_PUNCH_RUNNING;
    attempt->reason = TOLM_PUNCH_FAILURE_NONE;
    attempt->retries = 0;
    attempt->pair = *pair;
    return TOLM_OK;
}

int tolm_punch_attempt_note_retry(TolmPunchAttempt* attempt) {
    if (attempt == nullptr || attempt->state != TOLM_PUNCH_RUNNING) return TOLM_ERR_INVALID;
    if (attempt->retries < 255) ++attempt->retries;
    return TOLM_OK;
}

int tolm_punch_attempt_succeed(TolmPunchAttempt* attempt) {
    if (attempt == nullptr || attempt->state != TOLM_PUNCH_RUNNING) return TOLM_ERR_INVALID;
    attempt->state = TOLM_PUNCH_SUCCEEDED;
    attempt->reason = TOLM_PUNCH_FAILURE_NONE;
    return TOLM_OK;
}

int tolm_punch_attempt_fail(TolmPunchAttempt* attempt, uint32_t reason) {
    if (attempt == nullptr || reason == TOLM_PUNCH_FAILURE_NONE) return TOLM_ERR_INVALID;
    attempt->state = TOLM_PUNCH_FAILED;
    attempt->reason = reason;
    return TOLM_OK;
}

const char* tolm_route_pair_type_name(uint32_t type) {
    static const char* const kNames[] = {"unknown", "host-host", "host-srflx", "srflx-srflx",
                                         "relay"};
    return type <= 4 ? kNames[type] : "unknown";
}

const char* tolm_punch_attempt_state_name(uint32_t state) {
    static const char* const kNames[] = {"idle", "running", "succeeded", "failed"};
    return state <= 3 ? kNames[state] : "unknown";
}

const char* tolm_punch_failure_reason_name(uint32_t reason) {
    static const char* const kNames[] = {"none", "no_candidate", "timeout", "transport",
                                         "nat_blocked"};
    return reason <= 4 ? kNames[reason] : "unknown";
}
