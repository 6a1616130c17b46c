#pragma once

#include <cstdint>
#include <string>

namespace tolm::integration {

struct LatencySample {
    std::uint16_t input_ms = 0;
    std::uint16_t rtt_ms = 0;
    std::uint16_t decode_ms = 0;
    std::uint16_t render_ms = 0;

    // The four parts, kept to 16 bits as shown.
    std::uint16_t total_ms() const {
        return static_cast<std::uint16_t>(input_ms + rtt_ms + decode_ms + render_ms);
    }
};

// End-to-end latency estimate of a session for its overlay line. Samples
// without a round-trip time are shown but not averaged.
class LatencyOverlay {
  public:
    void add_sample(const LatencySample& sample);
    std::uint16_t latest_total_ms() const { return latest_.total_ms(); }
    std::uint32_t average_total_ms() const;
    std::string status_text() const;

  private:
    LatencySample latest_;
    // Wider than one 16-bit total times a 32-bit count can overflow.
    std::uint64_t sum_ = 0;
    std::uint32_t count_ = 0;
};

}  // namespace tolm::integration
