// The five transport lanes, their static delivery policies and the path evaluation
// that turns transport statistics into a named path state.
#pragma once

#include <cstdint>

enum TolmBudLane : uint32_t {
    TOLM_BUD_LANE_NONE = 0,
    TOLM_BUD_LANE_INPUT = 1,
    TOLM_BUD_LANE_CONTROL = 2,
    TOLM_BUD_LANE_AUDIO = 3,
    TOLM_BUD_LANE_VIDEO = 4,
    TOLM_BUD_LANE_BULK = 5,
};

// Bit 0 of the mode argument of tolm_bud_policy_for_lane.
inline constexpr uint32_t TOLM_BUD_MODE_LOW_LATENCY = 0x1;

struct TolmBudLanePolicy {
    uint32_t ordered;
    uint32_t send_priority;
    uint32_t default_stream_kind;
    uint32_t deadline_us;
    uint32_t queue_depth;
    uint8_t deadline_enforced;
    uint8_t pacer_exempt;
    uint8_t droppable;
    uint8_t reliable;
};

struct TolmBudPathInput {
    uint8_t stats_present;  // bit 0
    uint32_t unused0;
    uint32_t rtt_us;
    uint32_t baseline_a;
    uint32_t current_a;
    uint64_t current_b;
    uint64_t baseline_b;
    uint64_t packets_sent;
    uint64_t packets_lost;
    uint32_t queue_full_drops;
    uint32_t send_failures;
    uint32_t late_video;
    uint32_t input_latency_budget_us;
    uint32_t expected_frame_interval_us;
    uint32_t last_timestamp_delta_us;
    uint32_t stale_timestamp_drops;
    uint64_t unused1;
    uint64_t analog_input;  // non-zero while analog input is active
};

enum TolmBudPathFlags : uint32_t {
    TOLM_BUD_PATH_PRESSURE = 0x1,
    TOLM_BUD_PATH_DROP_LATE_VIDEO = 0x2,
    TOLM_BUD_PATH_FAVOUR_INPUT = 0x4,
    TOLM_BUD_PATH_INPUT_LATENCY_AT_RISK = 0x8,
};

struct TolmBudPathEvaluation {
    uint32_t queue_growth_percent;
    uint32_t loss_percent;
    uint32_t last_timestamp_delta_us;
    uint32_t stale_timestamp_drops;
    uint32_t size_recommendation;
    uint32_t window_recommendation;
    uint32_t flags;
    const char* state;
};

const char* tolm_bud_lane_name(uint32_t lane);
uint32_t tolm_bud_required_capabilities();
uint32_t tolm_bud_lane_for_packet_class(uint32_t packet_class);
uint32_t tolm_bud_lane_for_priority(uint32_t priority, int is_stream, uint32_t stream_kind);
int tolm_bud_policy_for_lane(uint32_t lane, uint32_t mode, TolmBudLanePolicy* policy);
int tolm_bud_evaluate_path(const TolmBudPathInput* input, TolmBudPathEvaluation* evaluation);
