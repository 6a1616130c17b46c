#include "transport/packet/packet_fanout.h"

#include <cstring>

namespace {

template <typename T>
int cleared_fail(T* out) {
    if (out != nullptr) std::memset(out, 0, sizeof(*out));
    return -1;
}

TolmBudFanoutMediaMarks marks_of(const TolmBudSendPathDecision* path) {
    TolmBudFanoutMediaMarks m{};
    m.realtime = path->realtime != 0;
    m.droppable = path->droppable != 0;
    m.video_or_audio = path->fanout.video_or_audio != 0;
    m.media_flag_unfragmented = path->fanout.media_flag_unfragmented != 0;
    m.sealed = path->fanout.sealed != 0;
    return m;
}

TolmBudFanoutMediaMarks marks_or(const TolmBudFanoutMediaMarks& a,
                                 const TolmBudFanoutMediaMarks& b) {
    TolmBudFanoutMediaMarks m{};
    m.realtime = a.realtime || b.realtime;
    m.droppable = a.droppable || b.droppable;
    m.video_or_audio = a.video_or_audio || b.video_or_audio;
    m.media_flag_unfragmented = a.media_flag_unfragmented || b.media_flag_unfragmented;
    m.sealed = a.sealed || b.sealed;
    return m;
}

// Every plan names the packet it is about by the same four facts.
template <typename T, typename From>
void copy_packet(T* to, const From& from) {
    to->packet_bytes = from.packet_bytes;
    to->type = from.type;
    to->channel = from.channel;
    to->sequence_space = from.sequence_space;
}

template <typename A, typename B>
bool same_packet(const A& a, const B& b) {
    return a.packet_bytes == b.packet_bytes && a.type == b.type && a.channel == b.channel &&
           a.sequence_space == b.sequence_space;
}

}  // namespace

int tolm_bud_packet_peer_send_plan(std::uint64_t peer_id, const TolmBudSendPathDecision* path,
                                   TolmBudPeerSendPlan* p) {
    if (p == nullptr || path == nullptr || peer_id == 0) return cleared_fail(p);
    std::memset(p, 0, sizeof(*p));
    p->peer_id = peer_id;
    copy_packet(p, *path);
    p->priority = path->priority;
    p->timestamp = path->timestamp;
    p->deadline = path->deadline;
    p->marks = marks_of(path);
    p->send = path->send != 0;
    p->eligible = path->fanout.eligible != 0;
    p->sendable = p->send && p->eligible;
    return 0;
}

int tolm_bud_packet_fanout_batch_plan(const TolmBudSendPathDecision* path, std::uint32_t peer_count,
                                      TolmBudFanoutBatchPlan* p) {
    if (p == nullptr || path == nullptr) return cleared_fail(p);
    std::memset(p, 0, sizeof(*p));
    copy_packet(p, *path);
    p->peer_count = peer_count;
    p->marks = marks_of(path);
    p->sendable = path->send && path->fanout.eligible;
    if (p->sendable && peer_count != 0) {
        // Only video and audio go to every viewer; anything else has one recipient.
        p->peers_to_send = path->channel < TOLM_BUD_CHANNEL_INPUT_REALTIME ? peer_count : 1;
    }
    p->batch_bytes = std::uint64_t{p->packet_bytes} * p->peers_to_send;
    p->split = p->sendable && p->peers_to_send > 1 && p->marks.media_flag_unfragmented;
    return 0;
}

int tolm_bud_packet_fanout_batch_summary(const TolmBudFanoutBatchPlan* batch,
                                         TolmBudFanoutBatchSummary* s) {
    if (s == nullptr || batch == nullptr) return cleared_fail(s);
    std::memset(s, 0, sizeof(*s));
    s->peers_to_send = batch->peers_to_send;
    s->sendable = batch->sendable;
    s->split = batch->sendable && batch->peers_to_send > 1 && batch->marks.media_flag_unfragmented;
    s->single = batch->sendable && batch->peers_to_send == 1;
    // A split batch leaves once, shared by every peer.
    const std::uint64_t bytes =
        s->split ? batch->packet_bytes : std::uint64_t{batch->packet_bytes} * batch->peers_to_send;
    s->reported_bytes = bytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(bytes);
    return 0;
}

int tolm_bud_packet_peer_congestion_plan(std::uint64_t peer_id, const TolmBudSendPathDecision* path,
                                         const TolmBudCongestionState* state,
                                         TolmBudPeerCongestionPlan* p) {
    if (p == nullptr || path == nullptr || state == nullptr || peer_id == 0 || state->score > 100) {
        return cleared_fail(p);
    }
    std::memset(p, 0, sizeof(*p));
    p->peer_id = peer_id;
    copy_packet(p, *path);
    p->state = *state;
    p->marks = marks_of(path);
    p->rate_percent = 100;
    p->pacing_quantum_us = path->fanout.pacing_quantum_us;
    if (state->severe) {
        p->rate_percent = 50;
        p->pacing_quantum_us = 1;
    } else if (state->congested) {
        p->rate_percent = 75;
        if (p->pacing_quantum_us != 1 && p->pacing_quantum_us != 2) p->pacing_quantum_us = 2;
    }
    if ((state->congested || state->severe) && path->realtime && path->droppable &&
        (path->type == 1 || path->type == 2)) {
        p->degrade_media = 1;
        p->drop = 1;
    }
    return 0;
}

int tolm_bud_packet_fanout_peer_decision(const TolmBudFanoutBatchPlan* batch,
                                         const TolmBudPeerSendPlan* peer,
                                         const TolmBudPeerCongestionPlan* congestion,
                                         TolmBudFanoutPeerDecision* d) {
    if (d == nullptr || batch == nullptr || peer == nullptr || congestion == nullptr ||
        peer->peer_id == 0 || peer->peer_id != congestion->peer_id || !same_packet(*batch, *peer) ||
        !same_packet(*peer, *congestion)) {
        return cleared_fail(d);
    }
    std::memset(d, 0, sizeof(*d));
    d->peer_id = peer->peer_id;
    copy_packet(d, *peer);
    d->marks = marks_or(marks_or(batch->marks, peer->marks), congestion->marks);
    d->rate_percent = congestion->rate_percent;
    d->pacing_quantum_us = congestion->pacing_quantum_us;
    d->degrade_media = congestion->degrade_media;
    d->send = batch->sendable && batch->peers_to_send != 0 && peer->sendable && peer->send &&
              !congestion->drop && !congestion->degrade_media;
    d->drop = !d->send;
    if (d->send) {
        d->shared_send = batch->split && peer->marks.media_flag_unfragmented;
        d->individual_send = !d->shared_send;
    }
    return 0;
}
