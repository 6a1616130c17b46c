#include "host/service/audio_fec_grouping.h"

namespace tolm::host {
namespace {
constexpr std::int64_t kAuthenticatedHeartbeatAgeNs = 15'000'000'000;
}  // namespace

void AudioFecGrouping::add(const PendingAudioSendPacket& packet, bool low_latency) {
    ++sent_packets_;
    if (packet.codec != 0) return;
    // Only sequence numbers sharing all bits above the lowest two with slot 0
    // join the group, so only aligned blocks 4k..4k+3 are ever sent.
    std::uint64_t slot = 0;
    if (count_ > 0 && count_ < 4 && (packet.sequence ^ group_[0].sequence) <= 3) slot = count_;
    group_[slot] = packet;
    count_ = slot + 1;
    if (count_ == 4) {
        if (!low_latency && send_block_) send_block_(group_.data(), group_.size());
        count_ = 0;
    }
}

std::uint16_t authenticated_port_at(bool stopping, std::int64_t mqtt_heartbeat_at, std::int64_t now,
                                    std::uint16_t port) {
    if (stopping || mqtt_heartbeat_at == 0) return 0;
    return now - mqtt_heartbeat_at <= kAuthenticatedHeartbeatAgeNs ? port : 0;
}

}  // namespace tolm::host
