#include "transport/packet/packet_policy.h"

#include <cstring>

namespace {

struct ChannelRow {
    std::uint8_t cls, priority, share;
    std::uint32_t quantum;
    bool reliable, unreliable_media, realtime, fragmentable, transport;
};

// clang-format off
constexpr ChannelRow kChannels[TOLM_BUD_CHANNEL_COUNT] = {
    {2, 3, 12, 256, false, true, true, false, false},
    {1, 1, 2, 32, false, true, true, false, false},
    {0, 0, 1, 1, false, true, true, false, false},
    {3, 0, 1, 4, true, false, false, false, false},
    {3, 0, 1, 8, true, false, false, true, false},
    {4, 3, 1, 16, true, false, false, true, false},
    {5, 0, 1, 4, false, false, false, false, true},
};
// clang-format on

constexpr std::uint32_t kShareTotal = 19;

template <typename T>
int cleared_fail(T* out) {
    if (out != nullptr) std::memset(out, 0, sizeof(*out));
    return -1;
}

std::uint32_t saturating_add32(std::uint32_t a, std::uint32_t b) {
    const std::uint64_t sum = std::uint64_t{a} + b;
    return sum > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(sum);
}

void restart_if_due(TolmBudBudgetWindow* w, std::uint64_t now) {
    if (w->length_us != 0 && now >= w->start_us + w->length_us) {
        w->start_us = now;
        std::memset(w->used, 0, sizeof(w->used));
    }
}

}  // namespace

int tolm_bud_channel_policy(std::uint8_t channel, TolmBudChannelPolicy* p) {
    if (p == nullptr || channel >= TOLM_BUD_CHANNEL_COUNT) return cleared_fail(p);
    const ChannelRow& row = kChannels[channel];
    *p = TolmBudChannelPolicy{channel,          row.cls,      row.priority,         row.share,
                              row.quantum,      row.reliable, row.unreliable_media, row.realtime,
                              row.fragmentable, row.transport};
    return 0;
}

int tolm_bud_channel_budget_bytes(std::uint32_t window_bytes, std::uint8_t channel,
                                  std::uint32_t* budget) {
    if (budget == nullptr || channel >= TOLM_BUD_CHANNEL_COUNT) return cleared_fail(budget);
    if (window_bytes == 0) {
        *budget = 0;
        return 0;
    }
    const std::uint64_t share =
        std::uint64_t{kChannels[channel].share} * window_bytes / kShareTotal;
    *budget = share == 0 ? 1 : static_cast<std::uint32_t>(share);
    return 0;
}

int tolm_bud_channel_budget_plan(std::uint32_t window_bytes, TolmBudChannelBudgetPlan* plan) {
    if (plan == nullptr) return -1;
    plan->window_bytes = window_bytes;
    tolm_bud_channel_budget_bytes(window_bytes, TOLM_BUD_CHANNEL_VIDEO, &plan->video);
    tolm_bud_channel_budget_bytes(window_bytes, TOLM_BUD_CHANNEL_AUDIO, &plan->audio);
    for (int c = 2; c < TOLM_BUD_CHANNEL_COUNT; ++c) {
        tolm_bud_channel_budget_bytes(window_bytes, static_cast<std::uint8_t>(c),
                                      &plan->others[c - 2]);
    }
    return 0;
}

int tolm_bud_packet_send_plan(std::uint8_t type, std::uint32_t window_bytes, TolmBudSendPlan* p) {
    const TolmBudPacketTypePolicy* row = tolm_bud_packet_type_row(type);
    if (p == nullptr || row == nullptr) return cleared_fail(p);
    const ChannelRow& ch = kChannels[row->channel];
    if (ch.cls != row->packet_class) return cleared_fail(p);
    std::memset(p, 0, sizeof(*p));
    p->type = type;
    p->channel = row->channel;
    p->packet_class = row->packet_class;
    p->sequence_space = row->sequence_space;
    p->default_signal = row->default_signal;
    p->priority = row->priority;
    p->pacing_quantum_us = ch.quantum;
    p->deadline_us = row->deadline_us;
    tolm_bud_channel_budget_bytes(window_bytes, row->channel, &p->budget_bytes);
    p->reliable_channel = row->channel >= 3 && row->channel <= 5;
    p->unreliable_media = row->channel <= 2;
    p->droppable = p->unreliable_media && row->droppable;
    p->fragmentable = (row->channel == 4 || row->channel == 5) && row->fragmentation_allowed;
    p->transport_control = row->channel == 6 || row->transport_control;
    p->media_metadata_allowed = row->media_metadata_allowed;
    return 0;
}

int tolm_bud_packet_routing_hint(const TolmBudHeader* h, std::uint64_t now, TolmBudRoutingHint* r) {
    if (h == nullptr || r == nullptr) return cleared_fail(r);
    const TolmBudPacketTypePolicy* row = tolm_bud_packet_type_row(h->type);
    if (row == nullptr || kChannels[row->channel].cls != row->packet_class ||
        !tolm_bud_packet_flags_allowed(h->type, h->flags, h->has_timestamp ? 1 : 0)) {
        return cleared_fail(r);
    }
    std::memset(r, 0, sizeof(*r));
    const bool media = (h->flags & TOLM_BUD_FLAG_MEDIA) || h->has_media_metadata;
    if (media) {
        if (!tolm_bud_packet_signal_allowed(h->type, h->media_signal)) return cleared_fail(r);
        r->media_signal = h->media_signal;
        r->timestamp = h->timestamp;
        r->deadline = h->deadline;
    } else {
        r->media_signal = row->default_signal;
        if ((h->flags & TOLM_BUD_FLAG_TIMESTAMP) || h->has_timestamp) {
            r->timestamp = h->timestamp;
            tolm_bud_packet_default_deadline_micros(h->type, h->timestamp, &r->deadline);
        }
    }
    r->type = h->type;
    r->channel = row->channel;
    r->packet_class = row->packet_class;
    r->sequence_space = row->sequence_space;
    r->priority = (h->flags >> 1) & 3;
    r->sequence = h->sequence;
    r->sealed = (h->flags & TOLM_BUD_FLAG_SEALED) != 0;
    r->reliable = (h->flags & TOLM_BUD_FLAG_RELIABLE) != 0;
    r->auxiliary = (h->flags & TOLM_BUD_FLAG_AUX) != 0;
    r->fragment = (h->flags & TOLM_BUD_FLAG_FRAGMENT) != 0 || h->is_fragment;
    r->media_metadata = media;
    r->media_flag = (h->media_flags & TOLM_BUD_MEDIA_FLAG_PRESENT) != 0;
    r->realtime = row->realtime || row->channel <= 2;
    r->droppable = row->droppable && row->channel <= 2;
    r->expired = r->deadline != 0 && now > r->deadline;
    r->reliable_channel = kChannels[row->channel].reliable;
    r->fragmentable_channel = kChannels[row->channel].fragmentable;
    r->transport_control = row->transport_control || row->channel == 6;
    r->handshake = row->handshake;
    r->needs_session = row->needs_session;
    r->close = row->close;
    return 0;
}

int tolm_bud_packet_peek(const std::uint8_t* datagram, std::uint64_t len, std::uint64_t now,
                         TolmBudPacketPeek* peek) {
    if (peek == nullptr) return -1;
    std::memset(peek, 0, sizeof(*peek));
    if (tolm_bud_header_decode(datagram, len, &peek->header, &peek->header_len) != 0 ||
        tolm_bud_packet_routing_hint(&peek->header, now, &peek->hint) != 0) {
        return cleared_fail(peek);
    }
    peek->payload = datagram + peek->header_len;
    peek->payload_len = len - peek->header_len;
    return 0;
}

int tolm_bud_packet_budget_window_reset(TolmBudBudgetWindow* w, std::uint32_t bytes,
                                        std::uint64_t start, std::uint32_t length) {
    if (w == nullptr) return -1;
    std::memset(w, 0, sizeof(*w));
    w->start_us = start;
    w->length_us = length;
    w->window_bytes = bytes;
    return 0;
}

int tolm_bud_packet_budget_decision(std::uint8_t type, std::uint32_t window_bytes,
                                    std::uint32_t used, std::uint32_t n, TolmBudBudgetDecision* d) {
    TolmBudSendPlan plan;
    if (d == nullptr || tolm_bud_packet_send_plan(type, window_bytes, &plan) != 0) {
        return cleared_fail(d);
    }
    std::memset(d, 0, sizeof(*d));
    d->used = used;
    if (window_bytes == 0) return 0;
    const std::uint32_t budget = plan.budget_bytes;
    d->budget = budget;
    d->remaining = used > budget ? 0 : budget - used;
    std::uint64_t overflow;
    if (used < budget) {
        overflow = n <= budget - used ? 0 : std::uint64_t{n} + used - budget;
    } else {
        overflow = n;
    }
    d->overflow = static_cast<std::uint32_t>(overflow);
    d->over_budget = overflow != 0;
    d->drop_for_budget = d->over_budget && plan.droppable;
    return 0;
}

int tolm_bud_packet_budget_window_try_consume(TolmBudBudgetWindow* w, std::uint8_t type,
                                              std::uint64_t now, std::uint32_t n,
                                              TolmBudBudgetDecision* d) {
    const TolmBudPacketTypePolicy* row = tolm_bud_packet_type_row(type);
    if (w == nullptr || row == nullptr) return cleared_fail(d);
    restart_if_due(w, now);
    TolmBudBudgetDecision local;
    TolmBudBudgetDecision* out = d != nullptr ? d : &local;
    if (tolm_bud_packet_budget_decision(type, w->window_bytes, w->used[row->channel], n, out) !=
        0) {
        return -1;
    }
    if (!out->drop_for_budget) w->used[row->channel] = saturating_add32(w->used[row->channel], n);
    return 0;
}

int tolm_bud_packet_schedule_hint(const TolmBudHeader* h, std::uint64_t now,
                                  std::uint32_t window_bytes, std::uint32_t used, std::uint32_t n,
                                  TolmBudScheduleHint* s) {
    if (s == nullptr) return -1;
    std::memset(s, 0, sizeof(*s));
    if (tolm_bud_packet_routing_hint(h, now, &s->hint) != 0 ||
        tolm_bud_packet_send_plan(h->type, window_bytes, &s->plan) != 0 ||
        tolm_bud_packet_budget_decision(h->type, window_bytes, used, n, &s->budget) != 0) {
        return cleared_fail(s);
    }
    s->packet_bytes = n;
    s->urgent = s->plan.packet_class == 0;
    s->immediate = s->urgent || s->plan.transport_control || s->hint.priority == 0;
    s->drop = s->budget.drop_for_budget || (s->plan.droppable && s->hint.expired);
    s->media_flag = s->hint.media_flag;
    return 0;
}

int tolm_bud_packet_budget_window_try_consume_header(TolmBudBudgetWindow* w, const TolmBudHeader* h,
                                                     std::uint64_t now, std::uint32_t n,
                                                     TolmBudScheduleHint* s) {
    if (w == nullptr || h == nullptr || s == nullptr) return cleared_fail(s);
    restart_if_due(w, now);
    const TolmBudPacketTypePolicy* row = tolm_bud_packet_type_row(h->type);
    if (row == nullptr) return cleared_fail(s);
    if (tolm_bud_packet_schedule_hint(h, now, w->window_bytes, w->used[row->channel], n, s) != 0) {
        return -1;
    }
    if (!s->drop) w->used[row->channel] = saturating_add32(w->used[row->channel], n);
    return 0;
}

int tolm_bud_packet_fanout_plan(const TolmBudScheduleHint* s, TolmBudFanoutPlan* f) {
    if (s == nullptr || f == nullptr) return cleared_fail(f);
    std::memset(f, 0, sizeof(*f));
    f->packet_bytes = s->packet_bytes;
    f->pacing_quantum_us = s->plan.pacing_quantum_us;
    f->send = !s->drop;
    f->drop = s->drop;
    f->urgent = s->urgent;
    f->immediate = s->immediate;
    f->eligible = s->hint.realtime && !s->hint.reliable_channel && !s->hint.transport_control &&
                  s->hint.needs_session;
    if (f->eligible) {
        f->video_or_audio = s->hint.channel < 2;
        f->media_flag_unfragmented = s->hint.media_flag && !s->hint.fragment;
        f->sealed = s->hint.sealed;
        f->droppable = s->plan.droppable;
    }
    return 0;
}

int tolm_bud_packet_pacer_decision(const TolmBudScheduleHint* s, std::uint64_t now,
                                   TolmBudPacerDecision* d) {
    if (s == nullptr || d == nullptr) return cleared_fail(d);
    std::memset(d, 0, sizeof(*d));
    d->bypass = s->urgent || s->plan.transport_control || s->plan.reliable_channel;
    d->expired = s->hint.expired;
    d->realtime = s->hint.realtime;
    d->droppable = s->plan.droppable;
    const std::uint64_t deadline = s->hint.deadline;
    if (now != 0 && deadline != 0 && !s->hint.expired) {
        d->deadline_pending = 1;
        d->time_left_us = now < deadline ? deadline - now : 0;
        const std::uint32_t quantum = s->plan.pacing_quantum_us;
        std::uint64_t quanta;
        if (d->time_left_us < quantum) {
            quanta = 1;
        } else {
            // The quanta are powers of two: a shift by the quantum's bit position.
            quanta = d->time_left_us >> __builtin_ctz(quantum);
        }
        d->time_left_quanta =
            quanta > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(quanta);
        d->pace = !s->drop && !d->bypass;
    }
    return 0;
}

int tolm_bud_packet_send_path_decision(TolmBudBudgetWindow* w, const TolmBudHeader* h,
                                       std::uint64_t now, std::uint32_t n,
                                       TolmBudSendPathDecision* d) {
    if (d == nullptr) return -1;
    std::memset(d, 0, sizeof(*d));
    TolmBudScheduleHint s;
    TolmBudPacerDecision pacer;
    if (tolm_bud_packet_budget_window_try_consume_header(w, h, now, n, &s) != 0 ||
        tolm_bud_packet_fanout_plan(&s, &d->fanout) != 0 ||
        tolm_bud_packet_pacer_decision(&s, now, &pacer) != 0) {
        return cleared_fail(d);
    }
    d->packet_bytes = n;
    d->type = s.hint.type;
    d->channel = s.hint.channel;
    d->packet_class = s.hint.packet_class;
    d->sequence_space = s.hint.sequence_space;
    d->signal = s.hint.media_signal;
    d->priority = s.hint.priority;
    d->sequence = s.hint.sequence;
    d->timestamp = s.hint.timestamp;
    d->deadline = s.hint.deadline;
    d->send = !s.drop;
    d->drop = s.drop;
    d->urgent = s.urgent;
    d->immediate = s.immediate;
    d->media_flag = s.media_flag;
    d->realtime = s.hint.realtime;
    d->droppable = s.plan.droppable;
    d->budget = s.budget;
    d->pace = pacer.pace;
    d->bypass = pacer.bypass;
    d->deadline_pending = pacer.deadline_pending;
    d->time_left_us = pacer.time_left_us;
    d->time_left_quanta = pacer.time_left_quanta;
    return 0;
}

int tolm_bud_packet_receive_decision(const TolmBudRoutingHint* r, TolmBudReceiveDecision* d) {
    if (r == nullptr || d == nullptr) return cleared_fail(d);
    std::memset(d, 0, sizeof(*d));
    d->accept = 1;
    d->stale_drop = r->channel == TOLM_BUD_CHANNEL_VIDEO && r->expired && r->droppable;
    d->urgent = r->packet_class == 0;
    d->immediate = d->urgent || r->transport_control || r->priority == 0;
    d->media_flag = r->media_flag;
    return 0;
}

int tolm_bud_packet_peer_route_decision(const TolmBudRoutingHint* r, TolmBudPeerRouteDecision* d) {
    if (r == nullptr || d == nullptr || r->channel >= TOLM_BUD_CHANNEL_COUNT ||
        kChannels[r->channel].cls != r->packet_class) {
        return cleared_fail(d);
    }
    std::memset(d, 0, sizeof(*d));
    d->session_path = r->needs_session && !r->handshake;
    d->needs_session = r->needs_session;
    d->no_session = !r->needs_session;
    d->authenticated = d->session_path ? r->sealed : r->handshake;
    d->media_delivery = r->needs_session && !r->reliable_channel && !r->transport_control &&
                        r->channel <= TOLM_BUD_CHANNEL_AUDIO;
    d->ordered_path = r->needs_session && (r->channel == TOLM_BUD_CHANNEL_CONTROL ||
                                           r->channel == TOLM_BUD_CHANNEL_BULK ||
                                           r->channel == TOLM_BUD_CHANNEL_TRANSPORT);
    d->close = r->close;
    return 0;
}

int tolm_bud_packet_receive_path_decision(const std::uint8_t* datagram, std::uint64_t len,
                                          std::uint64_t now, TolmBudReceivePathDecision* d) {
    if (d == nullptr) return -1;
    std::memset(d, 0, sizeof(*d));
    if (tolm_bud_header_decode(datagram, len, &d->header, &d->header_len) != 0 ||
        tolm_bud_packet_routing_hint(&d->header, now, &d->hint) != 0 ||
        d->hint.type != d->header.type ||
        tolm_bud_packet_receive_decision(&d->hint, &d->receive) != 0 ||
        tolm_bud_packet_peer_route_decision(&d->hint, &d->route) != 0) {
        return cleared_fail(d);
    }
    d->payload = datagram + d->header_len;
    d->payload_len = len - d->header_len;
    return 0;
}

int tolm_bud_packet_receive_dispatch_plan(const TolmBudReceivePathDecision* path,
                                          TolmBudReceiveDispatchPlan* p) {
    if (path == nullptr || p == nullptr) return cleared_fail(p);
    std::memset(p, 0, sizeof(*p));
    const std::uint8_t type = path->hint.type;
    const std::uint8_t channel = path->hint.channel;
    std::uint8_t target = TOLM_BUD_DISPATCH_NONE;
    if (type >= 1 && type <= 6 && channel == type - 1) {
        target = type;  // media and data targets follow the type numbers
    } else if (channel == TOLM_BUD_CHANNEL_TRANSPORT) {
        switch (type) {
            case 18:
                target = TOLM_BUD_DISPATCH_ACK;
                break;
            case 24:
                target = TOLM_BUD_DISPATCH_FEEDBACK;
                break;
            case 17:
                target = TOLM_BUD_DISPATCH_KEEPALIVE;
                break;
            case 23:
                target = TOLM_BUD_DISPATCH_CLOSE;
                break;
            case 16:
            case 20:
            case 21:
            case 22:
                target = TOLM_BUD_DISPATCH_SESSION_CONTROL;
                break;
            case 25:
                target = TOLM_BUD_DISPATCH_COALESCED;
                break;
            default:
                break;
        }
    }
    p->target = target;
    p->media = target == TOLM_BUD_DISPATCH_VIDEO || target == TOLM_BUD_DISPATCH_AUDIO;
    p->reliable = target == TOLM_BUD_DISPATCH_INPUT_RELIABLE ||
                  target == TOLM_BUD_DISPATCH_CONTROL || target == TOLM_BUD_DISPATCH_BULK;
    p->transport_control = target >= TOLM_BUD_DISPATCH_ACK;
    p->has_handler = target != TOLM_BUD_DISPATCH_NONE;
    return 0;
}

int tolm_bud_packet_receive_feedback_plan(const TolmBudReceivePathDecision* path,
                                          int order_observed, TolmBudReceiveFeedbackPlan* p) {
    if (path == nullptr || p == nullptr) return cleared_fail(p);
    std::memset(p, 0, sizeof(*p));
    p->channel = path->hint.channel;
    p->sequence_space = path->hint.sequence_space;
    p->accept = path->receive.accept;
    p->stale_drop = path->receive.stale_drop;
    p->needs_session = path->hint.needs_session;
    p->media_flag = path->hint.media_flag;
    if (p->stale_drop) {
        p->report_drop = path->hint.droppable;
    } else if (p->sequence_space < 9) {
        p->record_arrival = 1;
        p->send_arrival_feedback = p->needs_session && order_observed &&
                                   p->channel != TOLM_BUD_CHANNEL_VIDEO &&
                                   p->channel != TOLM_BUD_CHANNEL_TRANSPORT;
    }
    return 0;
}

int tolm_bud_packet_peer_receive_plan(const TolmBudReceivePathDecision* path, int peer_known,
                                      TolmBudPeerReceivePlan* p) {
    if (path == nullptr || p == nullptr) return cleared_fail(p);
    std::memset(p, 0, sizeof(*p));
    p->peer_known = peer_known != 0;
    p->accept = path->receive.accept;
    p->stale_drop = path->receive.stale_drop;
    p->needs_session = path->route.needs_session;
    p->session_path = path->route.session_path;
    p->authenticated = path->route.authenticated;
    p->media_flag = path->receive.media_flag;
    // On the session path only a known peer gets through; off it, only types that need no
    // session.
    p->accept_and_dispatch =
        !p->stale_drop && (p->session_path ? p->peer_known : !p->needs_session);
    return 0;
}

int tolm_bud_packet_peer_dispatch_plan(const TolmBudReceivePathDecision* path, int peer_known,
                                       TolmBudPeerDispatchPlan* p) {
    TolmBudPeerReceivePlan r;
    if (p == nullptr || tolm_bud_packet_peer_receive_plan(path, peer_known, &r) != 0)
        return cleared_fail(p);
    std::memset(p, 0, sizeof(*p));
    if (tolm_bud_packet_receive_dispatch_plan(path, &p->dispatch) != 0) return cleared_fail(p);
    const std::uint8_t gate = r.accept_and_dispatch;
    p->accept_and_dispatch = gate;
    if (!gate) p->dispatch = TolmBudReceiveDispatchPlan{};
    p->session_dispatch = gate && r.session_path && r.peer_known;
    p->media_delivery = gate && path->route.media_delivery;
    p->ordered_path = gate && path->route.ordered_path;
    return 0;
}

int tolm_bud_packet_peer_lifecycle_plan(const TolmBudReceivePathDecision* path, int peer_known,
                                        TolmBudPeerLifecyclePlan* p) {
    if (path == nullptr || p == nullptr) return cleared_fail(p);
    std::memset(p, 0, sizeof(*p));
    const std::uint8_t type = path->hint.type;
    p->handshake = type == 16;
    p->resumption = type == 20;
    p->resumption_reject = type == 21;
    p->new_session_ticket = type == 22;
    p->close = type == 23 || path->route.close;
    p->keepalive = type == 17;
    p->session_path = path->route.session_path;
    p->authenticated = path->route.authenticated;
    p->peer_known = peer_known != 0;
    return 0;
}
