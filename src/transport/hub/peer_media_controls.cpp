// Media controls addressed to one peer. Media threads must not wait behind the poll
// thread, so most of these only try the locks and report -4 when they are busy.

#include "transport/hub/transport_internal.h"

namespace tolm::transport::hub {

// Finds the peer with try-locks and takes a reference to its session.
int try_retain(Transport* t, uint32_t index, uint64_t incarnation, TolmBudSession** out) {
    *out = nullptr;
    std::unique_lock<std::mutex> lock(t->mu, std::try_to_lock);
    if (!lock.owns_lock()) return -4;
    Peer* found = nullptr;
    if (index == 0) {
        if (t->own_socket == nullptr && t->peers[0].in_use) found = &t->peers[0];
    } else {
        for (auto& p : t->peers) {
            if (p.in_use && p.session != nullptr && p.connection_index == index) {
                found = &p;
                break;
            }
        }
    }
    if (found == nullptr || (incarnation != 0 && found->incarnation != incarnation)) return -6;
    std::unique_lock<std::mutex> peer(found->mu, std::try_to_lock);
    if (!peer.owns_lock()) return -4;
    *out = tolm_bud_session_retain(found->session);
    return *out != nullptr ? 0 : -6;
}

namespace {

int media_blocked(Transport* t, uint32_t index, uint64_t incarnation, int video, int audio) {
    if (t == nullptr) return -1;
    TolmBudSession* s = nullptr;
    const int rc = retain_peer_session(t, index, true, incarnation, &s);
    if (rc != 0) return rc;
    const int result = tolm_bud_session_set_media_blocked(s, video, audio);
    tolm_bud_session_release(s);
    return result;
}

}  // namespace

}  // namespace tolm::transport::hub

using namespace tolm::transport::hub;

extern "C" {

int tolm_bud_transport_set_media_blocked(TolmBudTransport* t, uint32_t index, int video_blocked,
                                         int audio_blocked) {
    return media_blocked(t, index, 0, video_blocked, audio_blocked);
}

int tolm_bud_transport_set_media_blocked_for_peer(TolmBudTransport* t, uint32_t index,
                                                  uint64_t incarnation, int video_blocked,
                                                  int audio_blocked) {
    return media_blocked(t, index, incarnation, video_blocked, audio_blocked);
}

int tolm_bud_transport_set_video_subscription_for_peer(TolmBudTransport* t, uint32_t index,
                                                       uint64_t incarnation, int subscribed) {
    if (t == nullptr || index == 0 || incarnation == 0) return -1;
    TolmBudSession* s = nullptr;
    const int rc = retain_peer_session(t, index, true, incarnation, &s);
    if (rc != 0) return rc;
    const int result = tolm_bud_session_set_video_subscription(s, subscribed);
    tolm_bud_session_release(s);
    return result;
}

int tolm_bud_transport_peer_rtt_us(TolmBudTransport* t, uint32_t index, uint64_t incarnation,
                                   uint32_t* out) {
    if (out == nullptr) return -1;
    *out = 0;
    TrySession peer(t, index, incarnation);
    return peer.status != 0 ? peer.status : tolm_bud_session_peer_rtt_us(peer.session, out);
}

int tolm_bud_transport_set_link_group(TolmBudTransport* t, uint32_t index,
                                      const uint64_t group[2]) {
    if (index == 0 || group == nullptr) return -1;
    TrySession peer(t, index);
    return peer.status != 0 ? peer.status : tolm_bud_session_set_link_group(peer.session, group);
}

int tolm_bud_transport_set_link_weight(TolmBudTransport* t, uint32_t index, uint32_t weight) {
    if (weight < 1 || weight > 256) return -1;
    TrySession peer(t, index);
    return peer.status != 0 ? peer.status : tolm_bud_session_set_link_weight(peer.session, weight);
}

int tolm_bud_transport_video_congestion_configure(TolmBudTransport* t, uint32_t index,
                                                  uint32_t min_kbps, uint32_t max_kbps,
                                                  uint32_t mode) {
    if (min_kbps < 1 || min_kbps > max_kbps) return -1;
    TrySession peer(t, index);
    return peer.status != 0 ? peer.status
                            : tolm_bud_session_video_congestion_configure(peer.session, min_kbps,
                                                                          max_kbps, mode);
}

int tolm_bud_transport_video_congestion_snapshot(TolmBudTransport* t, uint32_t index,
                                                 TolmBudVideoCongestionSnapshot* out) {
    if (out == nullptr) return -1;
    *out = TolmBudVideoCongestionSnapshot{};
    TrySession peer(t, index);
    return peer.status != 0 ? peer.status
                            : tolm_bud_session_video_congestion_snapshot(peer.session, out);
}

int tolm_bud_transport_video_capture_admission(TolmBudTransport* t, uint32_t index,
                                               uint32_t frames_per_second,
                                               TolmBudCaptureAdmission* out) {
    if (frames_per_second == 0 || out == nullptr) return -1;
    *out = TolmBudCaptureAdmission{};
    TrySession peer(t, index);
    return peer.status != 0
               ? peer.status
               : tolm_bud_session_video_capture_admission(peer.session, frames_per_second, out);
}

int tolm_bud_transport_video_activity(TolmBudTransport* t, uint32_t index, uint32_t* out) {
    if (out == nullptr) return -1;
    *out = 1;  // unknown counts as active, so bulk yields
    TrySession peer(t, index);
    if (peer.status != 0) return peer.status;
    int active = 1;
    const int rc = tolm_bud_session_video_activity(peer.session, &active);
    *out = active != 0 ? 1 : 0;
    return rc;
}

int tolm_bud_transport_bulk_feedback(TolmBudTransport* t, uint32_t index,
                                     TolmBudBulkFeedback* out) {
    if (out == nullptr) return -1;
    *out = TolmBudBulkFeedback{};
    TrySession peer(t, index);
    return peer.status != 0 ? peer.status : tolm_bud_session_bulk_feedback(peer.session, out);
}

}  // extern "C"
