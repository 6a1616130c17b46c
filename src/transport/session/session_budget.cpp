// The sender budget: when switched on, every packet the session builds is weighed
// against the bytes its window allows, with the fan-out decisions and the peer's latest
// congestion pressure. Media and reliable data always go (counted when over budget);
// transport control that must flow always goes; anything else needs a send decision.

#include "transport/packet/packet_fanout.h"
#include "transport/session/session_dispatch.h"

namespace tolm::bud {
namespace {

bool always_passes(uint8_t type) {
    return type == TOLM_BUD_PACKET_KEEPALIVE || type == TOLM_BUD_PACKET_ACK ||
           type == TOLM_BUD_PACKET_CLOSE || type == TOLM_BUD_PACKET_FEEDBACK;
}

bool is_data(uint8_t type) {
    return type >= TOLM_BUD_PACKET_VIDEO && type <= TOLM_BUD_PACKET_BULK;
}

// The fan-out decision for this one peer; false when any plan cannot be made.
bool peer_decision(const TolmBudSendPathDecision& path, uint64_t peer,
                   const TolmBudCongestionState& pressure, TolmBudFanoutPeerDecision* out) {
    TolmBudPeerSendPlan send{};
    TolmBudFanoutBatchPlan batch{};
    TolmBudPeerCongestionPlan congestion{};
    return tolm_bud_packet_peer_send_plan(peer, &path, &send) == 0 &&
           tolm_bud_packet_fanout_batch_plan(&path, 1, &batch) == 0 &&
           tolm_bud_packet_peer_congestion_plan(peer, &path, &pressure, &congestion) == 0 &&
           tolm_bud_packet_fanout_peer_decision(&batch, &send, &congestion, out) == 0;
}

}  // namespace

int sender_budget_try_consume(TolmBudSession* s, const TolmBudHeader& h, uint64_t bytes) {
    const uint32_t n = bytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(bytes);
    TolmBudSendPathDecision path{};
    {
        std::lock_guard<std::mutex> lock(s->crypto_mu);
        if (!s->budget_on) return 0;
        if (tolm_bud_packet_send_path_decision(&s->budget, &h, now_us(), n, &path) != 0) {
            path = TolmBudSendPathDecision{};
        }
    }
    const uint32_t index = s->connection_index.load();
    const TolmBudCongestionState pressure =
        s->has_congestion_pressure ? s->congestion_pressure : TolmBudCongestionState{};
    TolmBudFanoutPeerDecision decision{};
    const bool decided = peer_decision(path, index != 0 ? index : 1, pressure, &decision);
    auto& c = s->counters;
    c.budget_urgent += path.urgent;
    c.budget_immediate += path.immediate;
    c.budget_paced += path.pace;
    c.budget_bypass += path.bypass;
    c.budget_deadline += path.deadline_pending;
    const bool sends = decided && decision.send && !decision.drop;
    if (is_data(h.type)) {
        if (!sends) ++c.budget_over;
        return 0;
    }
    if (always_passes(h.type) || sends) return 0;
    ++c.budget_refused;
    c.budget_refused_bytes += n;
    return -4;
}

}  // namespace tolm::bud
