#include "transport/codec/lanes/media_deadline.h"

#include <algorithm>

#include "transport/codec/wire.h"

namespace {

uint32_t frame_interval_us(uint16_t fps) {
    return 1000000u / (fps == 0 ? 60u : fps);
}

uint32_t video_budget(uint16_t fps, bool low_latency) {
    const uint32_t interval = frame_interval_us(fps);
    if (low_latency) return std::min(std::max(3 * interval, 50000u), 80000u);
    return std::max(4 * interval, 80000u);
}

uint64_t base_time(uint64_t start_us, uint64_t now_us) {
    return start_us != 0 ? start_us : now_us;
}

uint32_t lateness(uint64_t frame_time_us, uint64_t now_us) {
    if (frame_time_us == 0 || frame_time_us >= now_us) return 0;
    return uint32_t(std::min<uint64_t>(now_us - frame_time_us, 0xFFFFFFFFu));
}

int drop_after(uint64_t frame_time_us, uint64_t now_us, uint32_t budget, uint32_t eligible,
               uint32_t threshold, uint32_t* lateness_us) {
    if (lateness_us != nullptr) *lateness_us = lateness(frame_time_us, now_us);
    if (eligible < threshold) return 0;
    const uint64_t base = base_time(frame_time_us, now_us);
    return base != 0 && base + budget <= now_us ? 1 : 0;
}

}  // namespace

uint32_t tolm_media_latency_budget_us(uint32_t kind, uint16_t fps, int low_latency) {
    switch (kind) {
        case TOLM_MEDIA_INPUT:
            return low_latency ? 8000 : 16000;
        case TOLM_MEDIA_AUDIO:
            return low_latency ? 60000 : 120000;
        case TOLM_MEDIA_VIDEO:
            return video_budget(fps, low_latency != 0);
        default:
            return 0;
    }
}

uint32_t tolm_media_video_drop_budget_us(uint16_t fps, int low_latency, uint64_t rtt_us) {
    const uint32_t budget = video_budget(fps, low_latency != 0);
    const uint64_t k = low_latency ? 3 : 4;
    const uint64_t cap = low_latency ? 1000000 : 1500000;
    const uint64_t rtt_budget = rtt_us > cap ? cap : std::min(k * rtt_us, cap);
    return rtt_us != 0 && rtt_budget >= budget ? uint32_t(rtt_budget) : budget;
}

uint64_t tolm_media_deadline_us(uint32_t kind, uint64_t start_us, uint16_t fps, int low_latency,
                                uint64_t now_us) {
    const uint64_t base = base_time(start_us, now_us);
    if (base == 0 || kind > TOLM_MEDIA_INPUT) return 0;
    return base + tolm_media_latency_budget_us(kind, fps, low_latency);
}

uint64_t tolm_media_video_deadline_us(uint64_t start_us, uint16_t fps, int low_latency,
                                      uint64_t now_us, uint64_t rtt_us) {
    const uint64_t base = base_time(start_us, now_us);
    if (base == 0) return 0;
    return base + tolm_media_video_drop_budget_us(fps, low_latency, rtt_us);
}

int tolm_media_is_late(uint32_t kind, uint64_t start_us, uint16_t fps, int low_latency,
                       uint64_t now_us) {
    const uint64_t base = base_time(start_us, now_us);
    if (base == 0 || kind > TOLM_MEDIA_INPUT) return 0;
    return base + tolm_media_latency_budget_us(kind, fps, low_latency) - 1 < now_us ? 1 : 0;
}

int tolm_media_should_drop_late_frame(uint64_t frame_time_us, uint64_t now_us, uint16_t fps,
                                      int low_latency, uint32_t eligible_count, uint32_t threshold,
                                      uint32_t* lateness_us) {
    return drop_after(frame_time_us, now_us, video_budget(fps, low_latency != 0), eligible_count,
                      threshold, lateness_us);
}

int tolm_media_should_drop_late_frame_with_rtt(uint64_t frame_time_us, uint64_t now_us,
                                               uint16_t fps, int low_latency, uint64_t rtt_us,
                                               uint32_t eligible_count, uint32_t threshold,
                                               uint32_t* lateness_us) {
    return drop_after(frame_time_us, now_us,
                      tolm_media_video_drop_budget_us(fps, low_latency, rtt_us), eligible_count,
                      threshold, lateness_us);
}

int tolm_media_delivery_policy(uint32_t kind, TolmMediaDeliveryPolicy* policy) {
    if (policy == nullptr || kind > TOLM_MEDIA_INPUT) return TOLM_ERR_INVALID;
    static constexpr uint32_t kPriority[] = {3, 1, 0};
    *policy = {0, kPriority[kind], 0};
    return TOLM_OK;
}

int tolm_media_allows_retransmit() {
    return 0;
}
