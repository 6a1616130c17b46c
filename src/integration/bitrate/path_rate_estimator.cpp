#include "integration/bitrate/path_rate_estimator.h"

#include <algorithm>
#include <cmath>

namespace tolm::integration {
namespace {

constexpr std::uint64_t kJumpUs = 750'000;
constexpr std::uint64_t kRateWindowUs = 249'999;
constexpr std::uint64_t kPeakWindowUs = 2'000'000;
constexpr std::uint64_t kDelayHistoryUs = 500'000;
constexpr std::uint64_t kMinGradientSpanUs = 200'000;
constexpr std::size_t kMinGradientPoints = 8;
constexpr double kDelaySmoothingUs = 150'000;

std::uint64_t distance(std::uint64_t a, std::uint64_t b) {
    return a > b ? a - b : b - a;
}

}  // namespace

void PathRateEstimator::start(std::uint64_t arrival_us, std::uint64_t sender_us) {
    reset();
    started_ = true;
    window_start_ = arrival_us;
    last_arrival_ = arrival_us;
    last_sender_ = sender_us;
    frames_ = 1;
    delay_times_[0] = arrival_us;
    delays_[0] = 0;
    delay_next_ = 1;
    delay_fill_ = 1;
}

void PathRateEstimator::add_frame(std::uint64_t arrival_us, std::uint64_t sender_us,
                                  std::uint64_t bytes) {
    if (arrival_us == 0 || sender_us == 0 || bytes == 0) return;
    if (!started_) {
        start(arrival_us, sender_us);
        return;
    }
    if (arrival_us <= last_arrival_) return;
    if (arrival_us - last_arrival_ > kJumpUs || distance(sender_us, last_sender_) > kJumpUs) {
        // A pause or a new stream clock: old figures say nothing about the path now.
        start(arrival_us, sender_us);
        return;
    }
    if (sender_us <= last_sender_) return;

    window_bytes_ += bytes;
    ++window_frames_;
    ++frames_;
    if (arrival_us - window_start_ > kRateWindowUs) close_rate_window(arrival_us);

    const double arrival_step = static_cast<double>(arrival_us - last_arrival_);
    const double sender_step = static_cast<double>(sender_us - last_sender_);
    accumulated_delay_ += arrival_step - sender_step;
    const double weight = std::exp(-arrival_step / kDelaySmoothingUs);
    smoothed_delay_ = weight * smoothed_delay_ + (1 - weight) * accumulated_delay_;
    last_arrival_ = arrival_us;
    last_sender_ = sender_us;
    update_gradient(arrival_us);
}

void PathRateEstimator::close_rate_window(std::uint64_t arrival_us) {
    const std::uint64_t duration = arrival_us - window_start_;
    const std::uint64_t rate =
        static_cast<std::uint64_t>(static_cast<long double>(window_bytes_) * 8'000'000.0L /
                                   static_cast<long double>(duration));
    last_rate_bps_ = rate;
    last_rate_time_ = arrival_us;
    last_rate_duration_ = duration;
    last_rate_frames_ = window_frames_;
    rates_[rate_next_] = rate;
    rate_times_[rate_next_] = arrival_us;
    rate_next_ = (rate_next_ + 1) % kRateSlots;
    peak_rate_bps_ = 0;
    for (std::size_t i = 0; i < kRateSlots; ++i) {
        if (rate_times_[i] != 0 && arrival_us - rate_times_[i] <= kPeakWindowUs) {
            peak_rate_bps_ = std::max(peak_rate_bps_, rates_[i]);
        }
    }
    window_start_ = arrival_us;
    window_bytes_ = 0;
    window_frames_ = 0;
}

void PathRateEstimator::update_gradient(std::uint64_t arrival_us) {
    delay_times_[delay_next_] = arrival_us;
    delays_[delay_next_] = smoothed_delay_;
    delay_next_ = (delay_next_ + 1) % kDelaySlots;
    if (delay_fill_ < kDelaySlots) ++delay_fill_;
    auto oldest = [&] { return (delay_next_ + kDelaySlots - delay_fill_) % kDelaySlots; };
    while (delay_fill_ > 1 && arrival_us - delay_times_[oldest()] > kDelayHistoryUs) --delay_fill_;

    const std::size_t first = oldest();
    const std::uint64_t origin = delay_times_[first];
    span_ = arrival_us - origin;
    if (delay_fill_ < kMinGradientPoints || span_ < kMinGradientSpanUs) {
        gradient_ = 0;
        scaled_gradient_ = 0;
        gradient_time_ = 0;
        return;
    }
    double mean_x = 0, mean_y = 0;
    for (std::size_t i = 0; i < delay_fill_; ++i) {
        const std::size_t at = (first + i) % kDelaySlots;
        mean_x += static_cast<double>(delay_times_[at] - origin);
        mean_y += delays_[at];
    }
    mean_x /= static_cast<double>(delay_fill_);
    mean_y /= static_cast<double>(delay_fill_);
    double num = 0, den = 0;
    for (std::size_t i = 0; i < delay_fill_; ++i) {
        const std::size_t at = (first + i) % kDelaySlots;
        const double dx = static_cast<double>(delay_times_[at] - origin) - mean_x;
        num += dx * (delays_[at] - mean_y);
        den += dx * dx;
    }
    const double slope = den == 0 ? 0 : num / den;
    gradient_ = slope * 1'000'000.0;
    scaled_gradient_ = std::min(static_cast<double>(span_) / 16'667.0, 60.0) * slope * 4;
    gradient_time_ = arrival_us;
}

bool PathRateEstimator::sample_is_fresh(std::uint64_t now_us) const {
    return last_rate_time_ != 0 && last_rate_time_ <= now_us && now_us - last_rate_time_ <= kJumpUs;
}

}  // namespace tolm::integration
