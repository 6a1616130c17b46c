#pragma once

// Groups the Opus packets the audio sender sent into aligned blocks of four
// for the audio FEC sender. Runs only on the audio send thread; no lock.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

namespace tolm::host {

// One encoded audio packet on its way to the clients.
struct PendingAudioSendPacket {
    std::uint8_t codec = 0;  // 0 = Opus
    std::uint16_t sequence = 0;
    std::uint64_t timestamp = 0;
    std::vector<std::uint8_t> payload;
    std::uint64_t captured_us = 0;
    std::uint64_t encoded_us = 0;
};

class AudioFecGrouping {
  public:
    using SendBlock = std::function<void(const PendingAudioSendPacket* packets, std::size_t count)>;

    // `sent_packets` counts every packet handed in (the status's sent audio
    // count); `send_block` gets each complete block unless low latency is on.
    AudioFecGrouping(std::atomic<std::uint64_t>& sent_packets, SendBlock send_block)
        : sent_packets_(sent_packets), send_block_(std::move(send_block)) {}

    // A packet that reached at least one client.
    void add(const PendingAudioSendPacket& packet, bool low_latency);

    std::uint64_t count() const { return count_; }

  private:
    std::atomic<std::uint64_t>& sent_packets_;
    SendBlock send_block_;
    std::array<PendingAudioSendPacket, 4> group_{};
    std::uint64_t count_ = 0;
};

// The transport port while the last heartbeat over MQTT is at most 15 s old
// (steady nanoseconds; 0 = none or not over MQTT), else 0; 0 while stopping.
std::uint16_t authenticated_port_at(bool stopping, std::int64_t mqtt_heartbeat_at, std::int64_t now,
                                    std::uint16_t port);

}  // namespace tolm::host
