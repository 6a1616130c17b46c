#pragma once

// The client's video rate control: one NetworkSample per control round in, a
// bitrate, frame rate and FEC share (and whether to ask for a keyframe) out.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct TolmBudAckMetadata;

namespace tolm::integration {

struct AdaptiveBitrateConfig {
    std::uint32_t min_kbps = 0;
    std::uint32_t start_kbps = 0;
    std::uint32_t max_kbps = 0;
    // Decode latency above this × 2000 µs counts as slow.
    std::uint16_t decode_budget = 45;
    std::uint16_t min_fps = 0;
    std::uint16_t start_fps = 0;
    std::uint16_t max_fps = 0;
    std::uint8_t min_fec = 5;
    std::uint8_t start_fec = 10;
    std::uint8_t max_fec = 40;
    std::uint8_t score_threshold = 55;
    std::uint8_t congestion_samples = 3;
    std::uint8_t stable_samples = 4;
    std::uint8_t recovery_hold = 2;
    std::uint8_t adapt_fps = 0;
    std::uint16_t clean_path_rtt_ms = 8;
    std::uint8_t clean_path = 1;

    // The values the client derives from its configured bitrate and frame rate.
    static AdaptiveBitrateConfig for_stream(std::uint32_t kbps, std::uint16_t fps);
};

// One round of observations. Counts are per sample; times are microseconds on
// the client's monotonic clock.
struct NetworkSample {
    std::uint16_t rtt_ms = 0;
    std::uint8_t loss_percent = 0;
    std::uint8_t spare0 = 0;
    std::uint32_t expired_frames = 0;
    std::uint32_t media_drops = 0;
    std::uint32_t fec_repairs = 0;
    std::uint32_t decode_failures = 0;
    std::uint32_t decode_latency_us = 0;
    std::uint32_t frame_interval_us = 0;
    std::uint32_t expected_frame_interval_us = 0;  // 0 when unknown
    std::uint32_t queue_full = 0;
    std::uint32_t send_failures = 0;
    std::uint32_t transport_lost = 0;
    std::uint32_t transport_congestion = 0;
    std::uint32_t queue_in_flight = 0;
    std::uint64_t queued_bytes = 0;
    std::uint64_t queue_limit_bytes = 0;  // 0: no limit
    std::uint64_t queue_bandwidth = 0;
    std::uint64_t receive_bytes_per_second = 0;
    std::uint32_t cc_rate_kbps = 0;
    std::uint32_t cc_figures[2] = {0, 0};
    std::uint8_t cc_utilisation_percent = 0;
    std::uint8_t cc_limited = 0;
    std::int16_t spare1 = 0;
    std::uint32_t remb_kbps = 0;  // 0: no receiver estimate
    std::uint32_t delay_variation_us = 0;
    std::uint32_t timestamp_gap_us = 0;
    std::uint32_t stall_count = 0;
    std::uint32_t warmup_samples = 0;
    std::uint32_t spare2 = 0;
    std::uint64_t sample_time_us = 0;  // 0: previous sample + 250 ms
    std::uint64_t recovery_time_us = 0;
    std::uint64_t forward_time_us = 0;
    std::uint32_t forward_kbps = 0;
    std::int32_t forward_gradient = 0;  // µs per second
    std::uint64_t loss_time_us = 0;
};

// Why the last decision was taken; travels in the bitrate request.
enum AdaptiveBitrateReason : std::uint8_t {
    kAbrReasonDelay = 0,
    kAbrReasonLoss = 1,
    kAbrReasonIncrease = 2,
    kAbrReasonCongestionControl = 3,
};

class AdaptiveBitrateController {
  public:
    explicit AdaptiveBitrateController(const AdaptiveBitrateConfig& config);

    // True when the bitrate, frame rate or FEC share changed.
    bool update(const NetworkSample& sample);
    // The bitrate-request control message; empty when it cannot be encoded.
    std::vector<std::uint8_t> encode_request() const;
    bool set_bitrate_cap(std::uint32_t kbps);
    void set_stream_fps(std::uint16_t fps);
    void reset_path_observations();

    std::uint32_t current_kbps() const { return kbps_; }
    std::uint16_t recommended_fps() const { return fps_; }
    std::uint8_t recommended_fec_percentage() const { return fec_; }
    bool should_request_idr() const { return request_idr_; }
    std::uint8_t last_reason() const { return reason_; }
    std::uint8_t recovery_hold_samples_remaining() const { return recovery_hold_; }
    std::uint32_t transport_cc_smoothed_delay_variation_us() const;
    double transport_cc_delay_trend_slope_us() const { return slope_; }
    std::uint8_t network_score() const { return score_; }
    std::uint16_t base_rtt_ms() const { return base_rtt_; }
    std::string status_text() const;

  private:
    std::uint32_t clamp_kbps(std::uint64_t kbps) const;
    std::uint16_t clamp_fps(std::int64_t fps) const;
    std::uint8_t clamp_fec(int fec) const;
    std::uint16_t stepped_down_fps(std::uint16_t old_fps) const;
    void lower_fec();
    void smooth_variation(std::uint32_t variation);
    void clear_variation();

    AdaptiveBitrateConfig config_;
    NetworkSample last_;
    std::uint32_t twcc_variation_ = 0;
    std::uint32_t kbps_ = 0;
    std::uint16_t fps_ = 0;
    std::uint8_t fec_ = 0;
    std::uint8_t score_ = 0;
    std::uint8_t congested_count_ = 0;
    std::uint8_t stable_count_ = 0;
    std::uint8_t recovery_hold_ = 0;
    bool request_idr_ = false;
    std::uint8_t reason_ = 0;

    std::uint64_t recovery_acted_ = 0;  // time of the recovery report acted on
    std::uint64_t recovery_decrease_at_ = 0;
    std::uint64_t hold_end_ = 0;
    std::uint64_t increase_after_recovery_at_ = 0;
    std::uint64_t last_sample_ = 0;
    std::uint64_t last_decrease_ = 0;
    std::uint64_t last_increase_ = 0;
    std::uint64_t last_forward_ = 0;
    std::uint64_t last_loss_ = 0;
    std::uint64_t stable_start_ = 0;
    std::uint64_t congested_start_ = 0;
    std::uint64_t forward_congestion_start_ = 0;
    std::uint64_t candidate_time_ = 0;

    std::uint16_t base_rtt_ = 0;
    std::uint16_t rtt_at_rtt_decrease_ = 0;
    std::uint16_t candidate_rtt_ = 0;
    bool sustained_ = false;
    double smoothed_variation_ = 0;
    double slope_ = 0;
    std::array<double, 20> ring_{};
    std::uint32_t ring_count_ = 0;
    std::uint32_t ring_next_ = 0;
};

// Previous cumulative values of the transport's acknowledgement feedback.
struct BudPacketAbrTracker {
    std::uint64_t received = 0;
    std::uint64_t lost = 0;
    std::uint64_t duplicates = 0;
    std::uint64_t reordered = 0;
};

// Folds one acknowledgement record into a sample: the loss of the interval since
// the previous record and any duplicate or reordered packets. The tracker always
// follows the record; true when the sample was changed.
bool apply_bud_ack_feedback_abr_sample(NetworkSample& sample, BudPacketAbrTracker& tracker,
                                       const TolmBudAckMetadata& metadata, bool apply);

}  // namespace tolm::integration
