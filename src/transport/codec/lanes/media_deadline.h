// Media deadlines and the late-frame drop rule. Times are microseconds of the caller's
// monotonic clock; 0 means no deadline.
#pragma once

#include <cstdint>

enum TolmMediaKind : uint32_t {
    TOLM_MEDIA_VIDEO = 0,
    TOLM_MEDIA_AUDIO = 1,
    TOLM_MEDIA_INPUT = 2,
};

struct TolmMediaDeliveryPolicy {
    uint32_t reserved0;
    uint32_t priority;  // 3 video, 1 audio, 0 input
    uint32_t reserved1;
};

uint32_t tolm_media_latency_budget_us(uint32_t kind, uint16_t fps, int low_latency);
uint32_t tolm_media_video_drop_budget_us(uint16_t fps, int low_latency, uint64_t rtt_us);
uint64_t tolm_media_deadline_us(uint32_t kind, uint64_t start_us, uint16_t fps, int low_latency,
                                uint64_t now_us);
uint64_t tolm_media_video_deadline_us(uint64_t start_us, uint16_t fps, int low_latency,
                                      uint64_t now_us, uint64_t rtt_us);
int tolm_media_is_late(uint32_t kind, uint64_t start_us, uint16_t fps, int low_latency,
                       uint64_t now_us);
int tolm_media_should_drop_late_frame(uint64_t frame_time_us, uint64_t now_us, uint16_t fps,
                                      int low_latency, uint32_t eligible_count, uint32_t threshold,
                                      uint32_t* lateness_us);
int tolm_media_should_drop_late_frame_with_rtt(uint64_t frame_time_us, uint64_t now_us,
                                               uint16_t fps, int low_latency, uint64_t rtt_us,
                                               uint32_t eligible_count, uint32_t threshold,
                                               uint32_t* lateness_us);
int tolm_media_delivery_policy(uint32_t kind, TolmMediaDeliveryPolicy* policy);
int tolm_media_allows_retransmit();
