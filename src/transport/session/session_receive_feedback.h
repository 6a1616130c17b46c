#pragma once

// What the receive dispatch reports back about the packets of the data channels other
// than video: an order observation per sequence space (received, duplicate, reordered)
// and the packets dropped because their deadline had passed on arrival. Private to the
// session (and tests).

#include "transport/packet/packet_policy.h"
#include "transport/session/session_state.h"

namespace tolm::bud {

// Applies the receive feedback plan to an admitted packet and queues the feedback
// entry the plan asks for. False when the packet is dropped as stale. recv_mu held.
bool receive_feedback(TolmBudSession* s, const TolmBudReceivePathDecision& path);

// Forgets what the order observers saw (the peer's sequences start again). recv_mu held.
void reset_arrival_order(TolmBudSession* s);

}  // namespace tolm::bud
