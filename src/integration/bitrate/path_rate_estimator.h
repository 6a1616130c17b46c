#pragma once

// Receive rate and one-way delay gradient of the video path, from the arrival and
// sender times of whole frames. A plain value: the media path feeds it, the
// control worker reads a copy.

#include <array>
#include <cstdint>

namespace tolm::integration {

class PathRateEstimator {
  public:
    void reset() { *this = PathRateEstimator{}; }
    // Times in microseconds (arrival on the client's clock, sender on the host's).
    void add_frame(std::uint64_t arrival_us, std::uint64_t sender_us, std::uint64_t bytes);
    // A rate sample exists, is not in the future and is at most 750 ms old.
    bool sample_is_fresh(std::uint64_t now_us) const;

    std::uint64_t last_rate_bps() const { return last_rate_bps_; }
    std::uint64_t last_rate_time_us() const { return last_rate_time_; }
    std::uint64_t last_rate_duration_us() const { return last_rate_duration_; }
    std::uint32_t last_rate_frames() const { return last_rate_frames_; }
    std::uint64_t peak_rate_bps() const { return peak_rate_bps_; }
    double delay_gradient_us_per_s() const { return gradient_; }
    double scaled_delay_gradient() const { return scaled_gradient_; }
    std::uint64_t gradient_time_us() const { return gradient_time_; }
    double smoothed_delay_us() const { return smoothed_delay_; }
    std::uint64_t frames() const { return frames_; }

  private:
    static constexpr std::size_t kRateSlots = 9;
    static constexpr std::size_t kDelaySlots = 128;

    void start(std::uint64_t arrival_us, std::uint64_t sender_us);
    void close_rate_window(std::uint64_t arrival_us);
    void update_gradient(std::uint64_t arrival_us);

    std::uint64_t window_start_ = 0;
    std::uint64_t window_bytes_ = 0;
    std::uint32_t window_frames_ = 0;
    std::array<std::uint64_t, kRateSlots> rates_{};
    std::array<std::uint64_t, kRateSlots> rate_times_{};
    std::size_t rate_next_ = 0;
    std::uint64_t peak_rate_bps_ = 0;
    std::uint64_t last_rate_bps_ = 0;
    std::uint64_t last_rate_time_ = 0;
    std::uint64_t last_rate_duration_ = 0;
    std::uint32_t last_rate_frames_ = 0;
    std::array<std::uint64_t, kDelaySlots> delay_times_{};
    std::array<double, kDelaySlots> delays_{};
    std::size_t delay_next_ = 0;
    std::size_t delay_fill_ = 0;
    double accumulated_delay_ = 0;
    double smoothed_delay_ = 0;
    double gradient_ = 0;
    double scaled_gradient_ = 0;
    std::uint64_t gradient_time_ = 0;
    std::uint64_t span_ = 0;
    bool started_ = false;
    std::uint64_t last_arrival_ = 0;
    std::uint64_t last_sender_ = 0;
    std::uint64_t frames_ = 0;
};

}  // namespace tolm::integration
