#include "integration/bitrate/adaptive_bitrate.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "transport/codec/control/session_messages.h"
#include "transport/packet/packet_feedback.h"

namespace tolm::integration {
namespace {

constexpr std::uint64_t kDefaultSampleSpacingUs = 250'000;
constexpr std::uint64_t kFreshUs = 750'000;
constexpr std::uint64_t kRecoveryRecentUs = 4'999'999;
constexpr std::uint64_t kRecoveryHoldUs = 5'000'000;
constexpr std::uint64_t kRecoveryWindowUs = 15'000'000;
constexpr std::uint64_t kOneSecondUs = 999'999;
constexpr std::uint64_t kDampingUs = 250'000;
constexpr std::uint32_t kWarmSamples = 60;
constexpr std::uint32_t kUnknownIntervalVariationUs = 12'500;
constexpr std::uint32_t kMaxCapKbps = 500'000;

// Non-zero, not in the future and at most window before now.
bool fresh_within(std::uint64_t time, std::uint64_t now, std::uint64_t window) {
    return time != 0 && time <= now && now - time <= window;
}

// At least `window` since `time`, or never happened.
bool elapsed_since(std::uint64_t time, std::uint64_t now, std::uint64_t window) {
    return time == 0 || (now >= time && now - time >= window);
}

std::uint32_t percent_of(std::uint32_t value, std::uint32_t percent) {
    return static_cast<std::uint32_t>(std::uint64_t{value} * percent / 100);
}

// More than 1.5 × the expected value.
bool above_one_and_a_half(std::uint32_t value, std::uint32_t expected) {
    return std::uint64_t{value} * 2 > std::uint64_t{expected} * 3;
}

double least_squares_slope(const double* values, std::uint32_t count) {
    if (count < 2) return 0;
    double mean_x = (count - 1) / 2.0;
    double mean_y = 0;
    for (std::uint32_t i = 0; i < count; ++i) mean_y += values[i];
    mean_y /= count;
    double num = 0, den = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        num += (i - mean_x) * (values[i] - mean_y);
        den += (i - mean_x) * (i - mean_x);
    }
    return den == 0 ? 0 : num / den;
}

}  // namespace

AdaptiveBitrateConfig AdaptiveBitrateConfig::for_stream(std::uint32_t kbps, std::uint16_t fps) {
    AdaptiveBitrateConfig config;
    config.min_kbps = std::min<std::uint32_t>(kbps, 1000);
    config.start_kbps = std::min<std::uint32_t>(kbps, 10000);
    config.max_kbps = kbps;
    config.min_fps = std::min<std::uint16_t>(fps, 30);
    config.start_fps = fps;
    config.max_fps = fps;
    return config;
}

AdaptiveBitrateController::AdaptiveBitrateController(const AdaptiveBitrateConfig& config)
    : config_(config) {
    kbps_ = clamp_kbps(config_.start_kbps);
    fps_ = clamp_fps(config_.start_fps);
    fec_ = clamp_fec(config_.start_fec);
}

std::uint32_t AdaptiveBitrateController::clamp_kbps(std::uint64_t kbps) const {
    if (kbps > config_.max_kbps) kbps = config_.max_kbps;
    if (kbps < config_.min_kbps) kbps = config_.min_kbps;
    return static_cast<std::uint32_t>(kbps);
}

std::uint16_t AdaptiveBitrateController::clamp_fps(std::int64_t fps) const {
    if (fps > config_.max_fps) fps = config_.max_fps;
    if (fps < config_.min_fps) fps = config_.min_fps;
    return static_cast<std::uint16_t>(fps);
}

std::uint8_t AdaptiveBitrateController::clamp_fec(int fec) const {
    if (fec > config_.max_fec) fec = config_.max_fec;
    if (fec < config_.min_fec) fec = config_.min_fec;
    return static_cast<std::uint8_t>(fec);
}

std::uint16_t AdaptiveBitrateController::stepped_down_fps(std::uint16_t old_fps) const {
    if (!config_.adapt_fps) return fps_;
    return clamp_fps(std::max<std::int64_t>(config_.min_fps, std::int64_t{old_fps} - 15));
}

void AdaptiveBitrateController::lower_fec() {
    if (fec_ > config_.min_fec) fec_ = clamp_fec(fec_ - 5);
}

void AdaptiveBitrateController::smooth_variation(std::uint32_t variation) {
    smoothed_variation_ =
        ring_count_ == 0 ? variation : 0.9 * smoothed_variation_ + 0.1 * variation;
    ring_[ring_next_] = smoothed_variation_;
    ring_next_ = (ring_next_ + 1) % ring_.size();
    if (ring_count_ < ring_.size()) ++ring_count_;
    // Oldest first, so the slope reads as a trend over time.
    double ordered[20];
    std::uint32_t oldest = (ring_next_ + ring_.size() - ring_count_) % ring_.size();
    for (std::uint32_t i = 0; i < ring_count_; ++i) ordered[i] = ring_[(oldest + i) % ring_.size()];
    slope_ = least_squares_slope(ordered, ring_count_);
}

void AdaptiveBitrateController::clear_variation() {
    smoothed_variation_ = 0;
    slope_ = 0;
    ring_.fill(0);
    ring_count_ = 0;
    ring_next_ = 0;
}

bool AdaptiveBitrateController::update(const NetworkSample& input) {
    NetworkSample s = input;
    const std::uint64_t now =
        s.sample_time_us != 0 ? s.sample_time_us : last_sample_ + kDefaultSampleSpacingUs;
    if (now <= last_sample_) return false;
    last_sample_ = now;
    const bool explicit_time = s.sample_time_us != 0;

    // Loss and forward-estimate freshness.
    const bool loss_fresh =
        fresh_within(s.loss_time_us, now, kFreshUs) && s.loss_time_us > last_loss_;
    if (loss_fresh) last_loss_ = s.loss_time_us;
    const bool forward_fresh = fresh_within(s.forward_time_us, now, kFreshUs);
    const bool forward_new = forward_fresh && s.forward_time_us > last_forward_;
    if (!loss_fresh && (s.loss_time_us != 0 || (last_forward_ != 0 && !forward_new))) {
        s.loss_percent = 0;
    }
    const std::uint32_t loss = s.loss_percent;

    const bool impaired = s.expired_frames || s.media_drops || s.decode_failures || s.fec_repairs ||
                          s.transport_lost || s.transport_congestion || s.stall_count ||
                          s.queue_full || s.send_failures || loss != 0;

    if (forward_new) {
        if (last_forward_ != 0 && s.forward_time_us - last_forward_ > kFreshUs) {
            stable_start_ = 0;
            forward_congestion_start_ = 0;
            candidate_time_ = 0;
        }
        last_forward_ = s.forward_time_us;
    } else if (last_forward_ != 0) {
        const bool new_recovery = s.recovery_time_us != 0 && s.recovery_time_us != recovery_acted_;
        // Between path estimates only news is worth a decision.
        if (!new_recovery && !impaired) return false;
        s.delay_variation_us = 0;
        s.remb_kbps = 0;
        if (!forward_fresh) {
            s.forward_kbps = 0;
            s.forward_gradient = 0;
        }
    }
    last_ = s;

    // Base RTT: follows the lowest RTT, and rises only after a calm, steady spell.
    if (s.rtt_ms != 0 && (base_rtt_ == 0 || s.rtt_ms < base_rtt_)) {
        base_rtt_ = s.rtt_ms;
        rtt_at_rtt_decrease_ = 0;
    }
    if (forward_new && s.forward_kbps != 0 && s.rtt_ms != 0 && loss == 0 && !impaired &&
        std::abs(std::int64_t{s.forward_gradient}) <= 3000) {
        const int tolerance = std::max(candidate_rtt_ / 20, 5);
        if (candidate_time_ == 0 || std::abs(int{s.rtt_ms} - int{candidate_rtt_}) > tolerance) {
            candidate_rtt_ = s.rtt_ms;
            candidate_time_ = now;
        }
        if (now - candidate_time_ >= 5'000'000 && base_rtt_ < s.rtt_ms) {
            base_rtt_ = std::min(s.rtt_ms, candidate_rtt_);
            rtt_at_rtt_decrease_ = 0;
        }
    } else if (forward_new || impaired) {
        candidate_time_ = 0;
    }

    const bool warm = s.warmup_samples >= kWarmSamples;
    const bool rtt_inflated =
        warm && base_rtt_ != 0 && s.rtt_ms > base_rtt_ + std::max(base_rtt_ / 10, 20);
    const bool near_base =
        s.rtt_ms == 0 || base_rtt_ == 0 || s.rtt_ms <= base_rtt_ + std::max(base_rtt_ / 20, 10);

    const bool recovery_recent = fresh_within(s.recovery_time_us, now, kRecoveryRecentUs);
    const bool holding = now < hold_end_ || recovery_recent;
    const bool recovery_old = elapsed_since(recovery_acted_, now, kRecoveryWindowUs + 1);

    bool increase_allowed = false;
    if (!holding && elapsed_since(last_increase_, now, 500'001)) {
        const bool spaced_after_recovery =
            elapsed_since(increase_after_recovery_at_, now, 1'000'000);
        if (last_forward_ != 0 || explicit_time) {
            increase_allowed =
                forward_new && s.forward_kbps != 0 && (recovery_old || spaced_after_recovery);
        } else {
            increase_allowed = recovery_old || spaced_after_recovery;
        }
    }

    // A short, loss-free path forgives everything but decode failures.
    bool path_clean = false, severe = false, loss_like = false;
    if (config_.clean_path && s.rtt_ms != 0 && s.rtt_ms <= config_.clean_path_rtt_ms && loss == 0 &&
        !s.transport_lost && !s.transport_congestion && !s.media_drops) {
        path_clean = s.decode_failures == 0;
        severe = s.decode_failures != 0;
    } else {
        severe = s.decode_failures || loss > 4 || (s.media_drops && warm);
        loss_like = s.transport_lost || loss > 4;
    }

    const std::uint32_t old_kbps = kbps_;
    const bool decode_slow =
        warm && s.decode_latency_us > std::uint64_t{config_.decode_budget} * 2000;
    const bool transport_clean = !s.transport_lost && !s.transport_congestion;
    bool cc_overused = false, timestamp_gap = false, remb_low = false;
    bool stall = s.stall_count != 0 && !path_clean;
    if (warm && !path_clean) {
        cc_overused = s.cc_utilisation_percent > 100;
        timestamp_gap = s.expected_frame_interval_us != 0 &&
                        above_one_and_a_half(s.timestamp_gap_us, s.expected_frame_interval_us);
        remb_low = s.remb_kbps != 0 && std::uint64_t{s.remb_kbps} * 105 / 100 < old_kbps;
    }

    // Forward (one-way) delay growth.
    const bool forward_congestion = warm && s.forward_gradient >= 15'001 && forward_fresh;
    if (forward_congestion) {
        if (forward_congestion_start_ == 0) forward_congestion_start_ = now;
    } else if (forward_new) {
        forward_congestion_start_ = 0;
    }
    const bool delay_congestion = forward_congestion && !path_clean &&
                                  (!transport_clean || rtt_inflated || severe ||
                                   elapsed_since(forward_congestion_start_, now, 500'000));
    const bool standing_queue = forward_fresh && s.forward_kbps != 0 &&
                                ((forward_congestion && rtt_inflated) ||
                                 (loss_like && (forward_congestion || rtt_inflated)));

    // Delay variation and its trend.
    std::uint32_t variation = path_clean ? 0 : s.delay_variation_us;
    if (timestamp_gap || stall) {
        const std::uint32_t floor = s.expected_frame_interval_us != 0
                                        ? static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                              std::uint64_t{s.expected_frame_interval_us} * 2,
                                              std::numeric_limits<std::uint32_t>::max()))
                                        : kUnknownIntervalVariationUs;
        variation = std::max({variation, s.timestamp_gap_us, floor});
    }
    twcc_variation_ = variation;
    if (warm && variation != 0) {
        smooth_variation(variation);
    } else {
        clear_variation();
    }
    const bool variation_trend =
        !path_clean && slope_ > 0 && smoothed_variation_ > 12'500 && variation > 12'500;

    const bool frame_interval_high =
        warm && s.expected_frame_interval_us != 0 &&
        above_one_and_a_half(s.frame_interval_us, s.expected_frame_interval_us);
    const bool queue_pressure =
        !path_clean && (s.queue_full || s.send_failures || cc_overused ||
                        (s.queue_limit_bytes != 0 && s.queued_bytes > s.queue_limit_bytes));

    int sample_score = 0;
    if (severe) sample_score += 60;
    if (!transport_clean) sample_score += 40;
    if (s.expired_frames || s.fec_repairs) sample_score += 30;
    if (queue_pressure) sample_score += 25;
    if (remb_low) sample_score += 35;
    if (delay_congestion || variation_trend) sample_score += 25;
    if (decode_slow || frame_interval_high) sample_score += 25;
    if (rtt_inflated) sample_score += 25;
    sample_score = std::min(sample_score, 100);
    score_ = static_cast<std::uint8_t>((sample_score + 2 * score_) / 3);

    const bool clean_sample =
        loss == 0 && near_base && !(explicit_time && !(forward_new && s.forward_kbps != 0)) &&
        !s.expired_frames && !s.decode_failures && !s.transport_lost && !s.media_drops &&
        !s.fec_repairs && !s.transport_congestion && !(warm && variation != 0) && !remb_low &&
        !delay_congestion && !variation_trend && !queue_pressure && !decode_slow &&
        !frame_interval_high && !timestamp_gap && !stall &&
        !(!path_clean && s.forward_gradient > 3000);

    if (sample_score >= config_.score_threshold) {
        if (congested_count_ < config_.congestion_samples) ++congested_count_;
        if (congested_start_ == 0) congested_start_ = now;
        stable_count_ = 0;
    } else if (clean_sample) {
        congested_count_ = 0;
        congested_start_ = 0;
        if (stable_start_ == 0) stable_start_ = now;
        if (holding) {
            stable_count_ = 0;
        } else if (recovery_hold_ != 0) {
            stable_count_ = 0;
            --recovery_hold_;
        } else if (stable_count_ < 255) {
            ++stable_count_;
        }
    } else {
        congested_count_ = 0;
        stable_count_ = 0;
        congested_start_ = 0;
        stable_start_ = 0;
    }
    if (!(clean_sample && !holding && now >= hold_end_)) stable_start_ = 0;

    if (increase_allowed) {
        increase_allowed = stable_start_ != 0 && now - stable_start_ > kOneSecondUs && loss == 0 &&
                           (last_decrease_ == 0 || now - last_decrease_ > kOneSecondUs);
    }

    sustained_ = congested_count_ >= config_.congestion_samples && congested_start_ != 0 &&
                 now - congested_start_ >= 500'000;
    const bool queue_over =
        !path_clean && s.queue_limit_bytes != 0 && s.queued_bytes > s.queue_limit_bytes * 12 / 10;
    const bool pressure = queue_pressure || standing_queue || delay_congestion || queue_over ||
                          remb_low || variation_trend;

    const std::uint16_t old_fps = fps_;
    const std::uint8_t old_fec = fec_;
    const std::uint8_t old_reason = reason_;
    request_idr_ = false;
    auto scale = [&](std::uint32_t percent) { kbps_ = clamp_kbps(percent_of(old_kbps, percent)); };
    auto fec_up_or_down = [&](int step) {
        if (!pressure) {
            fec_ = clamp_fec(fec_ + step);
        } else {
            lower_fec();
        }
    };

    if (recovery_recent) {
        stable_count_ = 0;
        hold_end_ = s.recovery_time_us + kRecoveryHoldUs;
        if (s.recovery_time_us != recovery_acted_ &&
            elapsed_since(recovery_decrease_at_, now, kOneSecondUs + 1)) {
            recovery_acted_ = s.recovery_time_us;
            recovery_decrease_at_ = now;
            scale(80);
            reason_ = kAbrReasonLoss;
            if (pressure) lower_fec();
        }
    } else if (standing_queue || delay_congestion) {
        std::uint64_t target = percent_of(old_kbps, standing_queue ? 70 : 85);
        if (standing_queue) {
            target = std::min<std::uint64_t>(
                target, std::uint64_t{s.forward_kbps} + std::max(s.forward_kbps / 5, 256u));
        }
        kbps_ = clamp_kbps(target);
        if (severe) {
            fps_ = stepped_down_fps(old_fps);
            request_idr_ = true;
        }
        lower_fec();
        reason_ = (severe || s.transport_lost) ? kAbrReasonLoss : kAbrReasonDelay;
    } else if (severe) {
        scale(80);
        fps_ = stepped_down_fps(old_fps);
        fec_up_or_down(10);
        request_idr_ = true;
        reason_ = kAbrReasonLoss;
    } else if (!transport_clean) {
        scale(85);
        fec_up_or_down(5);
        reason_ = s.transport_lost ? kAbrReasonLoss : kAbrReasonDelay;
    } else if (s.expired_frames || s.fec_repairs) {
        if (s.expired_frames || pressure) {
            scale(92);
            lower_fec();
            reason_ = s.expired_frames ? kAbrReasonDelay : kAbrReasonLoss;
        } else if (!path_clean) {
            // Repairs alone: more protection, same rate.
            fec_ = clamp_fec(fec_ + 5);
            reason_ = kAbrReasonLoss;
        }
    } else if (cc_overused && s.cc_rate_kbps != 0) {
        kbps_ = clamp_kbps(std::min(percent_of(old_kbps, 85),
                                    std::max(percent_of(s.cc_rate_kbps, 85), config_.min_kbps)));
        request_idr_ = true;
        reason_ = kAbrReasonCongestionControl;
        recovery_hold_ = static_cast<std::uint8_t>(std::min(2 * config_.recovery_hold, 255));
    } else if (warm && s.cc_limited && s.cc_rate_kbps != 0) {
        kbps_ = clamp_kbps(std::min(s.cc_rate_kbps, percent_of(old_kbps, 95)));
        reason_ = kAbrReasonCongestionControl;
    } else if (remb_low) {
        kbps_ = clamp_kbps(std::min(percent_of(old_kbps, 92),
                                    std::max(percent_of(s.remb_kbps, 95), config_.min_kbps)));
        reason_ = kAbrReasonDelay;
    } else if (stall) {
        scale(85);
        fps_ = stepped_down_fps(old_fps);
        request_idr_ = true;
        reason_ = kAbrReasonDelay;
    } else if (timestamp_gap || variation_trend) {
        scale(93);
        reason_ = kAbrReasonDelay;
    } else if (queue_over) {
        scale(75);
        request_idr_ = true;
        reason_ = kAbrReasonDelay;
    } else if (queue_pressure) {
        scale(95);
        reason_ = cc_overused ? kAbrReasonCongestionControl : kAbrReasonDelay;
    } else if (decode_slow || frame_interval_high) {
        scale(90);
        fps_ = stepped_down_fps(old_fps);
        reason_ = kAbrReasonDelay;
    } else if (rtt_inflated &&
               (rtt_at_rtt_decrease_ == 0 || s.rtt_ms > rtt_at_rtt_decrease_ + 10)) {
        scale(85);
        fps_ = stepped_down_fps(old_fps);
        reason_ = kAbrReasonDelay;
    } else if (near_base && increase_allowed && stable_count_ >= config_.stable_samples) {
        std::uint64_t target = old_kbps < 5000
                                   ? std::uint64_t{old_kbps} + 250
                                   : std::uint64_t{old_kbps} + std::min(old_kbps / 20, 750u);
        if (s.cc_rate_kbps != 0) target = std::min<std::uint64_t>(target, s.cc_rate_kbps);
        if (s.remb_kbps != 0) target = std::min<std::uint64_t>(target, s.remb_kbps);
        kbps_ = clamp_kbps(target);
        if (config_.adapt_fps) {
            fps_ = clamp_fps(std::min<std::int64_t>(std::int64_t{old_fps} + 15, config_.max_fps));
        }
        lower_fec();
        reason_ = kAbrReasonIncrease;
    }

    // Congestion that lasts without a decision above still costs a step.
    if (sustained_ && !recovery_recent && warm && !severe && kbps_ == old_kbps) {
        scale(92);
        if (config_.adapt_fps) fps_ = clamp_fps(config_.min_fps);
        fec_up_or_down(5);
        reason_ = kAbrReasonDelay;
    }

    if (kbps_ < old_kbps) {
        if (!recovery_recent && last_decrease_ != 0 && now - last_decrease_ <= kDampingUs) {
            // Too soon after the last cut: let that one take effect first.
            kbps_ = old_kbps;
            fps_ = old_fps;
            fec_ = old_fec;
            reason_ = old_reason;
            request_idr_ = false;
        } else {
            last_decrease_ = now;
            stable_start_ = 0;
            stable_count_ = 0;
            recovery_hold_ = std::max(recovery_hold_, config_.recovery_hold);
            if (rtt_inflated && transport_clean && !severe && !decode_slow &&
                !frame_interval_high && !delay_congestion && !standing_queue) {
                rtt_at_rtt_decrease_ = s.rtt_ms;
            }
        }
    } else if (kbps_ > old_kbps) {
        last_increase_ = now;
        if (fresh_within(recovery_acted_, now, kRecoveryWindowUs)) {
            increase_after_recovery_at_ = now;
        }
    }
    return kbps_ != old_kbps || fps_ != old_fps || fec_ != old_fec;
}

std::vector<std::uint8_t> AdaptiveBitrateController::encode_request() const {
    std::vector<std::uint8_t> out(64);
    std::uint64_t size = 0;
    if (tolm_control_encode_bitrate_request(kbps_, reason_, last_.loss_percent, last_.rtt_ms,
                                            out.data(), out.size(), &size) != 0 ||
        size > out.size()) {
        return {};
    }
    out.resize(size);
    return out;
}

bool AdaptiveBitrateController::set_bitrate_cap(std::uint32_t kbps) {
    const std::uint32_t old_max = config_.max_kbps;
    const std::uint32_t old_kbps = kbps_;
    config_.max_kbps = std::min(std::max(kbps, config_.min_kbps), kMaxCapKbps);
    kbps_ = config_.max_kbps;
    stable_count_ = 0;
    recovery_hold_ = 0;
    reason_ = kAbrReasonIncrease;
    return config_.max_kbps != old_max || kbps_ != old_kbps;
}

void AdaptiveBitrateController::set_stream_fps(std::uint16_t fps) {
    const std::uint16_t value = fps == 0 ? 1 : std::min<std::uint16_t>(fps, 240);
    config_.start_fps = value;
    config_.max_fps = value;
    config_.min_fps = std::min<std::uint16_t>(value, 30);
    fps_ = value;
}

void AdaptiveBitrateController::reset_path_observations() {
    last_forward_ = 0;
    last_loss_ = 0;
    stable_start_ = 0;
    congested_start_ = 0;
    forward_congestion_start_ = 0;
    base_rtt_ = 0;
    rtt_at_rtt_decrease_ = 0;
    candidate_rtt_ = 0;
    candidate_time_ = 0;
    stable_count_ = 0;
    score_ = 0;
    congested_count_ = 0;
    sustained_ = false;
    clear_variation();
}

std::uint32_t AdaptiveBitrateController::transport_cc_smoothed_delay_variation_us() const {
    return static_cast<std::uint32_t>(smoothed_variation_);
}

std::string AdaptiveBitrateController::status_text() const {
    using std::to_string;
    const NetworkSample& s = last_;
    std::string t;
    t += "bitrate=" + to_string(kbps_) + " kbps";
    t += " | rtt=" + to_string(s.rtt_ms) + " ms";
    t += " | basertt=" + to_string(base_rtt_) + " ms";
    t += " | loss=" + to_string(s.loss_percent) + "%";
    t += " | exp=" + to_string(s.expired_frames);
    t += " | mdrop=" + to_string(s.media_drops);
    t += " | frec=" + to_string(s.fec_repairs);
    t += " | decfail=" + to_string(s.decode_failures);
    t += " | declat=" + to_string(s.decode_latency_us) + " us";
    t += " | frameint=" + to_string(s.frame_interval_us) + " us";
    t += " | qloss=" + to_string(s.transport_lost);
    t += " | qcong=" + to_string(s.transport_congestion);
    t += " | qfull=" + to_string(s.queue_full);
    t += " | qif=" + to_string(s.queue_in_flight);
    t += " | qbuf=" + to_string(s.queued_bytes) + "/" + to_string(s.queue_limit_bytes);
    t += " | qbw=" + to_string(s.queue_bandwidth);
    t += " | brx=" + to_string(s.receive_bytes_per_second);
    t += " | forward=" + to_string(s.forward_kbps) + " kbps/" + to_string(s.forward_gradient) +
         " us/s";
    t += " | gamecc=" + to_string(s.cc_rate_kbps) + "/" + to_string(s.cc_figures[0]) + "/" +
         to_string(s.cc_figures[1]) + "/" + to_string(s.cc_utilisation_percent) + "/" +
         (s.cc_limited ? "limit" : "open");
    t += " | remb=" + to_string(s.remb_kbps);
    t += " | twccvar=" + to_string(twcc_variation_) + " us";
    t += " | vtstamp=" + to_string(s.timestamp_gap_us) + "/" + to_string(s.stall_count);
    t += " | warmup=" + to_string(s.warmup_samples) + "/" + to_string(kWarmSamples);
    t += " | twccsmooth=" + to_string(transport_cc_smoothed_delay_variation_us()) + " us";
    t += " | twccslope=" + to_string(static_cast<long long>(slope_)) + " us";
    t += " | score=" + to_string(score_);
    t += std::string(" | scong=") + (sustained_ ? "yes" : "no");
    t += " | recovhold=" + to_string(recovery_hold_);
    t += " | fps=" + to_string(fps_);
    t += " | fec=" + to_string(fec_) + "%";
    return t;
}

bool apply_bud_ack_feedback_abr_sample(NetworkSample& sample, BudPacketAbrTracker& tracker,
                                       const TolmBudAckMetadata& metadata, bool apply) {
    if (metadata.valid != 1) return false;
    auto advance = [](std::uint64_t& previous, std::uint64_t current) {
        // A counter that went backwards (a new session) starts a new baseline.
        const std::uint64_t delta = current > previous ? current - previous : 0;
        previous = current;
        return delta;
    };
    const std::uint64_t received = advance(tracker.received, metadata.received);
    const std::uint64_t lost = advance(tracker.lost, metadata.lost);
    const std::uint64_t duplicates = advance(tracker.duplicates, metadata.duplicates);
    const std::uint64_t reordered = advance(tracker.reordered, metadata.reordered_packets);
    if (!apply || (received == 0 && lost == 0 && duplicates == 0 && reordered == 0)) return false;

    if (lost != 0) {
        const std::uint64_t total = std::uint64_t{sample.transport_lost} + lost;
        sample.transport_lost = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(total, std::numeric_limits<std::uint32_t>::max()));
        const std::uint64_t percent = std::min<std::uint64_t>(lost * 100 / (received + lost), 100);
        sample.loss_percent =
            std::max<std::uint8_t>(sample.loss_percent, static_cast<std::uint8_t>(percent));
    }
    if (duplicates != 0 || reordered != 0 || metadata.duplicate || metadata.reordered) {
        sample.delay_variation_us = std::max<std::uint32_t>(sample.delay_variation_us, 1000);
    }
    return true;
}

}  // namespace tolm::integration
