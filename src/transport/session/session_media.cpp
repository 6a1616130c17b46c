// The knobs and gauges of a session: media blocking, the shared link budget seat, the
// video congestion controller with its latency guard, capture admission and statistics.
// Most calls only try their locks so a media thread never waits behind the driver.

#include <algorithm>
#include <cstring>

#include "transport/session/latency_guard.h"
#include "transport/session/session_state.h"

namespace {

using namespace tolm::bud;

constexpr uint64_t kMinSamples = 64;

uint64_t ipv6_extra(TolmBudSession* s) {
    TolmBudEndpoint to{};
    current_endpoint(s, &to);
    return to.family == TOLM_BUD_FAMILY_IPV6 ? 20 : 0;
}

// Snapshot with the guard's cap applied; the caller holds the state mutex.
void take_snapshot(TolmBudSession* s, uint64_t now, TolmBudVideoCongestionSnapshot* out) {
    tolm_bud_video_congestion_update(s->congestion, now);
    tolm_bud_video_congestion_snapshot(s->congestion, now, out);
    const uint32_t cap = s->guard.applied_kbps;
    if (cap != 0 && cap < out->rate_kbps) out->rate_kbps = cap;
}

// Hands the target to the link seat and the wire pacer; the caller holds the state mutex.
void apply_rate(TolmBudSession* s, uint32_t target, uint64_t now) {
    std::lock_guard<std::mutex> lock(s->pacer_mu);
    uint32_t rate = target;
    if (s->link_seat != nullptr) {
        tolm_bud_link_budget_configure(s->link_seat, s->congestion_max_kbps, target, now);
        const uint32_t share = tolm_bud_link_budget_share(s->link_seat);
        if (share != 0 && share < rate) rate = share;
    }
    tolm_bud_wire_pacer_configure(&s->video_pacer, rate, now);
}

}  // namespace

extern "C" {

int tolm_bud_session_set_media_blocked(TolmBudSession* s, int video_blocked, int audio_blocked) {
    if (s == nullptr) return -1;
    std::lock_guard<std::mutex> lock(s->state_mu);
    if (audio_blocked != 0) clear_audio_ring(s);
    s->audio_blocked = audio_blocked != 0;
    if (video_blocked != 0 && !s->video_blocked) clear_video(s);
    s->video_blocked = video_blocked != 0;
    return 0;
}

int tolm_bud_session_set_link_group(TolmBudSession* s, const uint64_t group[2]) {
    if (s == nullptr || group == nullptr) return -1;
    std::unique_lock<std::mutex> recv(s->recv_mu, std::try_to_lock);
    if (!recv.owns_lock()) return -4;
    std::unique_lock<std::mutex> state(s->state_mu, std::try_to_lock);
    if (!state.owns_lock()) return -4;
    TolmBudEndpoint to{};
    if (!crypto_ready(s) || !current_endpoint(s, &to)) return -6;
    const uint32_t key = tolm_bud_endpoint_address_key(&to);
    const uint64_t now = now_us();
    std::lock_guard<std::mutex> lock(s->pacer_mu);
    if (s->link_seat != nullptr) {
        if (s->link_group[0] != group[0] || s->link_group[1] != group[1]) return -1;
        return tolm_bud_link_budget_rebind(s->link_seat, key, now);
    }
    uint8_t bytes[16];
    std::memcpy(bytes, &group[0], 8);
    std::memcpy(bytes + 8, &group[1], 8);
    const int rc = tolm_bud_link_budget_join(bytes, key, &s->link_seat);
    if (rc != 0) return rc;
    s->link_group[0] = group[0];
    s->link_group[1] = group[1];
    tolm_bud_link_budget_configure(s->link_seat, s->congestion_max_kbps, s->video_pacer.rate_kbps,
                                   now);
    return 0;
}

int tolm_bud_session_set_link_weight(TolmBudSession* s, uint32_t weight) {
    if (s == nullptr || weight < 1 || weight > 256) return -1;
    std::unique_lock<std::mutex> state(s->state_mu, std::try_to_lock);
    if (!state.owns_lock()) return -4;
    std::lock_guard<std::mutex> lock(s->pacer_mu);
    if (s->link_seat == nullptr) return -6;
    return tolm_bud_link_budget_set_weight(s->link_seat, weight, now_us());
}

int tolm_bud_session_set_video_acknowledgements(TolmBudSession* s, int on) {
    if (s == nullptr || on < 0 || on > 1) return -1;
    std::lock_guard<std::mutex> state(s->state_mu);
    s->video_acks_on = on != 0;
    return 0;
}

int tolm_bud_session_video_congestion_configure(TolmBudSession* s, uint32_t min_kbps,
                                                uint32_t max_kbps, uint32_t setting) {
    if (s == nullptr || min_kbps < 1 || min_kbps > max_kbps) return -1;
    std::unique_lock<std::mutex> state(s->state_mu, std::try_to_lock);
    if (!state.owns_lock()) return -4;
    const uint64_t now = now_us();
    const bool fresh = s->congestion == nullptr;
    if (fresh) {
        s->congestion = tolm_bud_video_congestion_create();
        if (s->congestion == nullptr) return -2;
    }
    if (fresh || min_kbps != s->congestion_min_kbps || max_kbps != s->congestion_max_kbps ||
        setting != s->congestion_setting) {
        tolm_bud_video_congestion_set_limits(s->congestion, min_kbps, max_kbps, setting);
        s->congestion_min_kbps = min_kbps;
        s->congestion_max_kbps = max_kbps;
        s->congestion_setting = setting;
    }
    if (fresh) {
        for (const auto& e : s->video_pending) {
            tolm_bud_video_congestion_on_admitted(s->congestion, e.sequence, e.queued_us);
        }
    }
    TolmBudVideoCongestionSnapshot snap{};
    tolm_bud_video_congestion_update(s->congestion, now);
    tolm_bud_video_congestion_snapshot(s->congestion, now, &snap);
    const bool valid = snap.acked_any != 0;
    const bool enough = snap.packets_acked >= kMinSamples;
    int mode = s->congestion_mode;
    if (enough && valid && snap.rtt_us >= 40000) {
        mode = 1;
    } else if (mode == 1 && enough && snap.rtt_us < 25001) {
        mode = 0;
    }
    if (mode != s->congestion_mode) {
        s->congestion_mode = mode;
        tolm_bud_video_congestion_set_mode(s->congestion, mode);
    }
    if (valid && snap.rtt_us != 0 && snap.rate_kbps != 0 && enough) {
        const uint32_t cap = s->guard.update(snap.rtt_us, snap.rate_kbps, min_kbps, now);
        if (cap != 0 && cap < snap.rate_kbps) snap.rate_kbps = cap;
    }
    apply_rate(s, snap.rate_kbps, now);
    return 0;
}

int tolm_bud_session_video_congestion_snapshot(TolmBudSession* s,
                                               TolmBudVideoCongestionSnapshot* out) {
    if (s == nullptr || out == nullptr) return -1;
    *out = TolmBudVideoCongestionSnapshot{};
    std::unique_lock<std::mutex> state(s->state_mu, std::try_to_lock);
    if (!state.owns_lock()) return -4;
    if (s->congestion == nullptr) return -6;
    const uint64_t now = now_us();
    take_snapshot(s, now, out);
    if (out->rtt_us != 0) s->retransmit_interval_us = out->rtt_us;
    apply_rate(s, out->rate_kbps, now);
    return 0;
}

int tolm_bud_session_video_capture_admission(TolmBudSession* s, uint32_t frames_per_second,
                                             TolmBudCaptureAdmission* out) {
    if (s == nullptr || out == nullptr || frames_per_second == 0) return -1;
    *out = TolmBudCaptureAdmission{};
    std::unique_lock<std::mutex> state(s->state_mu, std::try_to_lock);
    if (!state.owns_lock()) return -4;
    std::unique_lock<std::mutex> pacer(s->pacer_mu, std::try_to_lock);
    if (!pacer.owns_lock()) return -4;
    const uint64_t now = now_us();
    out->pending_chunks = static_cast<uint32_t>(s->video_pending.size());
    out->wire_rate_kbps = s->video_pacer.rate_kbps;
    if (!s->video_pending.empty() && now > s->video_pending.front().queued_us) {
        out->oldest_pending_us = now - s->video_pending.front().queued_us;
    }
    pacer.unlock();
    const uint64_t extra = ipv6_extra(s);
    const uint64_t budget = std::max<uint64_t>(
        uint64_t{out->wire_rate_kbps} * 1000 / (uint64_t{frames_per_second} * 8), 1257 + extra);
    uint64_t cost = 0;
    for (const auto& e : s->video_pending) {
        cost += e.bytes.size() + 66 + extra + (e.has_header ? 0 : 18);
    }
    return cost > budget ? -4 : 0;
}

int tolm_bud_session_bulk_feedback(TolmBudSession* s, TolmBudBulkFeedback* out) {
    if (s == nullptr || out == nullptr) return -1;
    *out = TolmBudBulkFeedback{};
    std::unique_lock<std::mutex> state(s->state_mu, std::try_to_lock);
    if (!state.owns_lock()) return -4;
    TolmBudReliabilityStats bulk{}, control{};
    tolm_bud_reliability_stats(s->rel[kRelBulk], &bulk);
    tolm_bud_reliability_stats(s->rel[kRelControl], &control);
    out->rtt_us = bulk.srtt_us != 0 ? bulk.srtt_us : control.srtt_us;
    out->retransmissions = bulk.retransmissions + control.retransmissions;
    // Slots in flight, each counted at the largest message: an upper bound.
    out->unacked_bytes = uint64_t{bulk.in_flight} * kMaxReliablePayload;
    TolmBudReliabilityWindowState window{};
    const int rc = tolm_bud_reliability_window_state(s->rel[kRelBulk], &window);
    out->window = window.free_send_slots;
    out->may_run_free = s->role == TOLM_BUD_ROLE_INITIATOR ? (video_active_for_bulk(s) ? 0 : 1) : 0;
    return rc;
}

int tolm_bud_session_peer_rtt_us(TolmBudSession* s, uint32_t* out) {
    if (s == nullptr || out == nullptr) return -1;
    *out = 0;
    std::unique_lock<std::mutex> recv(s->recv_mu, std::try_to_lock);
    if (!recv.owns_lock()) return -4;
    std::unique_lock<std::mutex> state(s->state_mu, std::try_to_lock);
    if (!state.owns_lock()) return -4;
    for (int which : {kRelControl, kRelInput, kRelBulk}) {
        TolmBudReliabilityStats st{};
        tolm_bud_reliability_stats(s->rel[which], &st);
        if (st.srtt_us != 0) {
            *out = static_cast<uint32_t>(std::min<uint64_t>(st.srtt_us, 0xFFFFFFFFu));
            return 0;
        }
    }
    return -6;
}

int tolm_bud_session_video_activity(TolmBudSession* s, int* active) {
    if (s == nullptr || active == nullptr) return -1;
    *active = 1;
    std::unique_lock<std::mutex> state(s->state_mu, std::try_to_lock);
    if (!state.owns_lock()) return -4;
    *active = video_active_for_bulk(s) ? 1 : 0;
    return 0;
}

int tolm_bud_session_stats(TolmBudSession* s, TolmBudSessionStats* out) {
    if (s == nullptr || out == nullptr) return -1;
    *out = TolmBudSessionStats{};
    std::lock_guard<std::mutex> recv(s->recv_mu);
    std::lock_guard<std::mutex> state(s->state_mu);
    out->counters = s->counters;
    const uint64_t now = now_us();
    out->pending_video = s->video_pending.size();
    if (!s->video_pending.empty() && now > s->video_pending.front().queued_us) {
        out->oldest_pending_us = now - s->video_pending.front().queued_us;
    }
    {
        std::lock_guard<std::mutex> lock(s->pacer_mu);
        out->video_rate_kbps = s->video_pacer.rate_kbps;
    }
    tolm_bud_socket_batch_stats(s->socket, &out->socket);
    for (int which : {kRelControl, kRelInput, kRelBulk}) {
        TolmBudReliabilityStats st{};
        tolm_bud_reliability_stats(s->rel[which], &st);
        if (out->srtt_us == 0 && st.srtt_us != 0) {
            out->srtt_us = st.srtt_us;
            out->rttvar_us = st.rttvar_us;
            out->rto_us = st.timeout_us;
        }
        TolmBudReliabilityWindowState w{};
        if (tolm_bud_reliability_window_state(s->rel[which], &w) != 0) continue;
        out->max_in_flight = std::max(out->max_in_flight, w.in_flight);
        out->max_window = std::max(out->max_window, w.slots);
        out->windows_send_high += w.send_high;
        out->windows_receive_high += w.receive_high;
        out->windows_send_pressure += w.send_pressure;
        out->windows_receive_pressure += w.receive_pressure;
    }
    return 0;
}

}  // extern "C"
