#include "integration/bitrate/latency_overlay.h"

namespace tolm::integration {

void LatencyOverlay::add_sample(const LatencySample& sample) {
    latest_ = sample;
    if (sample.rtt_ms == 0 || count_ == UINT32_MAX) return;
    sum_ += sample.total_ms();
    ++count_;
}

std::uint32_t LatencyOverlay::average_total_ms() const {
    return count_ == 0 ? 0 : static_cast<std::uint32_t>(sum_ / count_);
}

std::string LatencyOverlay::status_text() const {
    std::string text = latest_.rtt_ms != 0
                           ? "E2E est " + std::to_string(latest_total_ms()) + " ms | avg " +
                                 std::to_string(average_total_ms()) + " ms"
                           : "E2E est pending (RTT sample unavailable)";
    text += " | input/rtt/decode/render " + std::to_string(latest_.input_ms) + "/" +
            std::to_string(latest_.rtt_ms) + "/" + std::to_string(latest_.decode_ms) + "/" +
            std::to_string(latest_.render_ms);
    return text;
}

}  // namespace tolm::integration
