#pragma once

// Receive-side STUN answers, the compact payload forms, the reliability send path and
// the sender budget of a session. Private to the session and hub sources (and tests).

#include <cstdint>

#include "transport/packet/packet_header.h"
#include "transport/session/session_state.h"

namespace tolm::bud {

// Answers or counts a STUN binding message that reached the session's socket; true when
// the datagram was STUN (and must go no further). recv_mu held.
bool handle_stun(TolmBudSession* s, const TolmBudEndpoint* from, const uint8_t* data, uint64_t len);

// Puts the payload of a media header into the compact form when the peer takes it for
// this type; on success h carries flags 0xC0 and out holds the compact payload. Returns
// the compact length, or 0 when the payload goes plain.
uint64_t compact_for_peer(TolmBudSession* s, TolmBudHeader* h, const uint8_t* payload, uint64_t len,
                          uint8_t* out, uint64_t capacity);
// Expands a received compact payload into out and restores the header copy (timestamp
// flag cleared, input mark and signal as the full form would have carried them).
// -1 when the payload does not expand.
int expand_compact(TolmBudHeader* h, const uint8_t* compact, uint64_t len, uint8_t* out,
                   uint64_t capacity, uint64_t* out_len);

// The reliability layer's send callback: media metadata on data packets, compact reliable
// input, the sender budget, then seal and send (bulk joins the bulk send queue). The
// caller holds state_mu, as every reliability send path does.
int intercept_reliable(TolmBudSession* s, const uint8_t* datagram, uint64_t len);

// The sender budget for one packet of `bytes` on the wire: 0 passes, -4 refuses. Passes
// everything while the budget is off. The caller holds state_mu (the congestion pressure
// is read here); the budget window is kept under crypto_mu.
int sender_budget_try_consume(TolmBudSession* s, const TolmBudHeader& h, uint64_t bytes);

// Adds a sent packet's bytes to its data channel's counter.
void count_channel_bytes(TolmBudSession* s, uint8_t channel, uint64_t bytes);

// Whether an acknowledgement payload of the reliability layer (type byte, format,
// cumulative sequence, then ranges or a bitmap) covers the sequence.
bool ack_covers(const uint8_t* ack, uint64_t len, uint32_t sequence);
// Drops the bulk packets an acknowledgement covers from the bulk send queue; state_mu held.
void forget_acked_bulk(TolmBudSession* s, const uint8_t* ack, uint64_t len);

}  // namespace tolm::bud
