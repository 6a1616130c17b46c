// Packet feedback for the packets of the non-video channels, decided per packet by the
// receive feedback plan. Video reports its own arrivals (with jitter) in the video
// receive path and ignores the stale mark: its deadline is checked against the sender's
// capture clock, and a late frame is still worth showing.

#include "transport/session/session_receive_feedback.h"

#include <iterator>

#include "transport/packet/packet_feedback.h"
#include "transport/session/session_feedback.h"

namespace tolm::bud {

bool receive_feedback(TolmBudSession* s, const TolmBudReceivePathDecision& path) {
    // Every sequence space has an observer, so the plan may always ask for order feedback.
    TolmBudReceiveFeedbackPlan plan{};
    if (tolm_bud_packet_receive_feedback_plan(&path, 1, &plan) != 0) return true;
    if (plan.stale_drop) {
        if (plan.channel == TOLM_BUD_CHANNEL_VIDEO) return true;
        ++s->counters.stale_drops;
        TolmBudFeedbackEntry entry{};
        if (plan.report_drop &&
            tolm_bud_packet_feedback_from_receive_path_stale_drop(&path, &entry) == 0) {
            queue_feedback_entry(s, entry);
        }
        return false;
    }
    if (!plan.send_arrival_feedback || plan.sequence_space >= std::size(s->arrival_order))
        return true;
    const uint64_t arrival = s->arrival_us != 0 ? s->arrival_us : now_us();
    TolmBudFeedbackEntry entry{};
    // The session measures jitter for video only; these entries carry none.
    if (tolm_bud_packet_feedback_from_receive_path_order_observation(
            &path, &s->arrival_order[plan.sequence_space], arrival, 0, &entry) == 0) {
        queue_feedback_entry(s, entry);
    }
    return true;
}

void reset_arrival_order(TolmBudSession* s) {
    for (auto& order : s->arrival_order) order = TolmBudOrderState{};
}

}  // namespace tolm::bud
