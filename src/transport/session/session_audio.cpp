// Audio repair: the sender keeps its last sixteen audio frames; the receiver notices
// gaps in the audio sequence and asks for the missing frames while they can still play.

#include <cstring>

#include "transport/codec/audio/audio_datagram.h"
#include "transport/packet/packet_header.h"
#include "transport/session/session_state.h"

namespace tolm::bud {
namespace {

constexpr uint8_t kRepairAudio = 0x41;
constexpr uint32_t kRepairAudioMax = 8;
constexpr uint8_t kCapAudioRepair = 0x04;
constexpr uint8_t kMicrophone = 4;
constexpr uint64_t kTrackerLifeUs = 19999;
constexpr uint64_t kRequestGapUs = 5000;
constexpr uint32_t kRequestsMax = 2;

bool repairable_audio(const uint8_t* p, uint64_t len) {
    uint8_t header[TOLM_AUDIO_HEADER_SIZE];
    const uint8_t* payload = nullptr;
    uint64_t plen = 0;
    return tolm_audio_decode_header(p, len, header, &payload, &plen) == 0 &&
           header[0] != kMicrophone;
}

}  // namespace

void remember_audio(TolmBudSession* s, const TolmBudHeader& h, const uint8_t* p, uint64_t len) {
    if ((s->peer_caps.load() & kCapAudioRepair) == 0 || len == 0 || len > kMaxDatagram ||
        h.deadline == 0 || !crypto_ready(s) || !repairable_audio(p, len)) {
        return;
    }
    AudioSlot& slot = s->audio_ring[h.sequence % kAudioRingSlots];
    slot.valid = true;
    slot.resent = false;
    slot.header = h;
    slot.payload.assign(p, p + len);
}

void clear_audio_ring(TolmBudSession* s) {
    for (auto& slot : s->audio_ring) slot = AudioSlot{};
}

void observe_audio(TolmBudSession* s, uint32_t sequence, const uint8_t* p, uint64_t len) {
    if ((s->peer_caps.load() & kCapAudioRepair) == 0 || !repairable_audio(p, len)) return;
    for (auto& t : s->audio_trackers) {
        if (t.active && t.sequence == sequence) t.active = false;
    }
    if (!s->audio_seen) {
        s->audio_seen = true;
        s->last_audio_sequence = sequence;
        return;
    }
    if (!sequence_newer(sequence, s->last_audio_sequence)) return;
    const uint32_t jump = sequence - s->last_audio_sequence;
    if (jump > 9) {
        for (auto& t : s->audio_trackers) t = AudioTracker{};
    } else {
        const uint64_t now = now_us();
        for (uint32_t missing = s->last_audio_sequence + 1; missing != sequence; ++missing) {
            AudioTracker& t = s->audio_trackers[missing % kAudioTrackers];
            t = AudioTracker{missing, now, 0, 0, true};
        }
    }
    s->last_audio_sequence = sequence;
}

void request_missing_audio(TolmBudSession* s) {
    if ((s->peer_caps.load() & kCapAudioRepair) == 0 || !crypto_ready(s)) return;
    const uint64_t now = now_us();
    uint8_t payload[2 + 4 * kRepairAudioMax];
    uint32_t count = 0;
    AudioTracker* joined[kRepairAudioMax];
    std::lock_guard<std::mutex> lock(s->state_mu);
    for (auto& t : s->audio_trackers) {
        if (!t.active) continue;
        if (t.first_missing_us > now || now - t.first_missing_us > kTrackerLifeUs) {
            t.active = false;
            continue;
        }
        if (t.requests >= kRequestsMax ||
            (t.last_request_us != 0 && now - t.last_request_us < kRequestGapUs)) {
            continue;
        }
        tolm::video::put_be(payload + 2 + 4 * count, 4, t.sequence);
        joined[count++] = &t;
    }
    if (count == 0) return;
    payload[0] = kRepairAudio;
    payload[1] = static_cast<uint8_t>(count);
    if (send_sealed(s, TOLM_BUD_PACKET_REPAIR_REQUEST, payload, 2 + 4 * count) != 0) return;
    ++s->counters.repair_requests_sent;
    ++s->counters.audio_repair_requests;
    for (uint32_t i = 0; i < count; ++i) {
        joined[i]->last_request_us = now;
        ++joined[i]->requests;
    }
}

void handle_audio_request(TolmBudSession* s, const uint8_t* p, uint64_t len) {
    if (len < 2 || p[1] == 0 || p[1] > kRepairAudioMax || len != 2 + 4 * uint64_t{p[1]} ||
        (s->peer_caps.load() & kCapAudioRepair) == 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(s->state_mu);
    ++s->counters.repair_requests_received;
    uint64_t half = 50000;
    if (s->retransmit_interval_us != 0) {
        half = s->retransmit_interval_us / 2;
    } else {
        TolmBudReliabilityStats st{};
        tolm_bud_reliability_stats(s->rel[kRelControl], &st);
        if (st.srtt_us != 0) half = st.srtt_us / 2;
    }
    const uint64_t now = now_us();
    for (uint32_t i = 0; i < p[1] && !s->audio_blocked; ++i) {
        const uint32_t sequence = static_cast<uint32_t>(tolm::video::get_be(p + 2 + 4 * i, 4));
        AudioSlot& slot = s->audio_ring[sequence % kAudioRingSlots];
        if (!slot.valid || slot.header.sequence != sequence || slot.resent) continue;
        if (slot.header.deadline <= now || slot.header.deadline - now <= half) {
            slot = AudioSlot{};
            ++s->counters.audio_resend_expired;
            continue;
        }
        uint8_t buf[kMaxDatagram];
        const uint64_t n =
            seal_into(s, slot.header, slot.payload.data(), slot.payload.size(), false, buf);
        if (n == 0 || send_raw(s, buf, n) != 0) continue;
        slot.resent = true;
        ++s->counters.audio_resends;
        s->counters.audio_resend_bytes += n;
    }
}

}  // namespace tolm::bud
