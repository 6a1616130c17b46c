#include "transport/codec/lanes/lane_policy.h"

#include <algorithm>
#include <cstring>

#include "transport/codec/wire.h"

namespace {

// Percentage growth of current over baseline, capped at 1,000.
uint32_t growth_percent(uint64_t baseline, uint64_t current) {
    if (baseline == 0 || baseline >= current) return 0;
    const unsigned __int128 growth = (unsigned __int128)(current - baseline) * 100 / baseline;
    return growth > 1000 ? 1000 : uint32_t(growth);
}

}  // namespace

const char* tolm_bud_lane_name(uint32_t lane) {
    switch (lane) {
        case TOLM_BUD_LANE_INPUT:
            return "input";
        case TOLM_BUD_LANE_CONTROL:
            return "control";
        case TOLM_BUD_LANE_AUDIO:
            return "audio";
        case TOLM_BUD_LANE_VIDEO:
            return "video";
        case TOLM_BUD_LANE_BULK:
            return "bulk";
        default:
            return "unknown";
    }
}

// Six capability bits every peer of this transport must offer; nothing reads them apart.
uint32_t tolm_bud_required_capabilities() {
    return 63;
}

uint32_t tolm_bud_lane_for_packet_class(uint32_t packet_class) {
    switch (packet_class) {
        case TOLM_PACKET_CLASS_CONTROL:
            return TOLM_BUD_LANE_CONTROL;
        case TOLM_PACKET_CLASS_VIDEO:
            return TOLM_BUD_LANE_VIDEO;
        case TOLM_PACKET_CLASS_AUDIO:
            return TOLM_BUD_LANE_AUDIO;
        case TOLM_PACKET_CLASS_INPUT:
            return TOLM_BUD_LANE_INPUT;
        default:
            return TOLM_BUD_LANE_NONE;
    }
}

uint32_t tolm_bud_lane_for_priority(uint32_t priority, int is_stream, uint32_t stream_kind) {
    if (is_stream) {
        if (stream_kind == 2) return TOLM_BUD_LANE_INPUT;
        if (stream_kind == 1) return TOLM_BUD_LANE_BULK;
        return TOLM_BUD_LANE_CONTROL;
    }
    switch (priority) {
        case 0:
            return TOLM_BUD_LANE_INPUT;
        case 1:
            return TOLM_BUD_LANE_AUDIO;
        case 2:
            return TOLM_BUD_LANE_CONTROL;
        case 3:
            return TOLM_BUD_LANE_VIDEO;
        default:
            return TOLM_BUD_LANE_NONE;
    }
}

int tolm_bud_policy_for_lane(uint32_t lane, uint32_t mode, TolmBudLanePolicy* policy) {
    if (policy == nullptr || lane < TOLM_BUD_LANE_INPUT || lane > TOLM_BUD_LANE_BULK) {
        return TOLM_ERR_INVALID;
    }
    std::memset(policy, 0, sizeof *policy);
    const bool low = (mode & TOLM_BUD_MODE_LOW_LATENCY) != 0;
    switch (lane) {
        case TOLM_BUD_LANE_INPUT:
            *policy = {0, 0, 2, low ? 8000u : 16000u, 2, 1, 1, 1, 0};
            break;
        case TOLM_BUD_LANE_CONTROL:
            *policy = {1, 2, 0, low ? 30000u : 60000u, 64, 0, uint8_t(low ? 1 : 0), 0, 1};
            break;
        case TOLM_BUD_LANE_AUDIO:
            *policy = {0, 1, 0, low ? 60000u : 90000u, 8, 1, 1, 1, 0};
            break;
        case TOLM_BUD_LANE_VIDEO:
            *policy = {0, 3, 0, low ? 50000u : 80000u, 3, 1, 0, 1, 0};
            break;
        default:
            *policy = {1, 2, 1, 0, 256, 0, 0, 0, 1};
            break;
    }
    return TOLM_OK;
}

int tolm_bud_evaluate_path(const TolmBudPathInput* in, TolmBudPathEvaluation* out) {
    if (in == nullptr || out == nullptr) return TOLM_ERR_INVALID;
    *out = {0, 0, 0, 0, 1200, 65536, 0, "open"};
    if ((in->stats_present & 1) == 0) {
        out->flags = TOLM_BUD_PATH_FAVOUR_INPUT;
        out->state = "no-stats";
        return TOLM_OK;
    }
    const uint32_t growth = std::max(growth_percent(in->baseline_b, in->current_b),
                                     growth_percent(in->baseline_a, in->current_a));
    out->queue_growth_percent = growth;
    if (in->packets_sent != 0) {
        const unsigned __int128 loss = (unsigned __int128)in->packets_lost * 100 / in->packets_sent;
        out->loss_percent = loss > 100 ? 100 : uint32_t(loss);
    }
    out->last_timestamp_delta_us = in->last_timestamp_delta_us;
    out->stale_timestamp_drops = in->stale_timestamp_drops;

    const bool measured = growth > 19 || out->loss_percent > 2;
    const bool queued = in->queue_full_drops != 0 || in->send_failures != 0;
    if (measured || queued) {
        out->state = "queue-pressure";
        out->window_recommendation = 16384;
        out->flags = TOLM_BUD_PATH_PRESSURE;
        if ((measured && growth > 49) || in->late_video != 0) {
            out->state = "late-video";
            out->window_recommendation = 8192;
            out->flags += TOLM_BUD_PATH_DROP_LATE_VIDEO;
        }
    }

    const uint64_t delta = in->last_timestamp_delta_us;
    const uint64_t interval = in->expected_frame_interval_us;
    if (delta != 0 && interval != 0 && delta * 2 > interval * 3) {
        out->state = "timestamp-jitter";
        out->window_recommendation = 16384;
        out->flags |= TOLM_BUD_PATH_PRESSURE;
    }
    if (in->stale_timestamp_drops != 0 || (delta != 0 && interval != 0 && delta > interval * 3)) {
        out->state = "timestamp-stale";
        out->window_recommendation = 8192;
        out->flags = TOLM_BUD_PATH_PRESSURE | TOLM_BUD_PATH_DROP_LATE_VIDEO;
    }

    if (in->input_latency_budget_us != 0 && interval != 0 &&
        interval < in->input_latency_budget_us) {
        out->size_recommendation = 2400;
        out->flags |= TOLM_BUD_PATH_FAVOUR_INPUT | TOLM_BUD_PATH_INPUT_LATENCY_AT_RISK;
        out->state = "input-latency";
    } else if (in->analog_input != 0) {
        out->size_recommendation = 2400;
        out->flags |= TOLM_BUD_PATH_FAVOUR_INPUT;
        if (std::strcmp(out->state, "open") == 0) out->state = "analog-input";
    }
    if (in->rtt_us > 20000 && in->packets_lost == 0) {
        out->flags |= TOLM_BUD_PATH_INPUT_LATENCY_AT_RISK;
    }
    return TOLM_OK;
}
