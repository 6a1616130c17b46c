#pragma once

// Receiver feedback (packet feedback batches, arrival bookkeeping, video
// acknowledgements), the sender's handling of it, and the burst pacer and burst trace of
// the video send path. Internal to the session.

#include <cstdint>

#include "transport/session/session_state.h"

namespace tolm::bud {

// Receiver, with recv_mu held.
// Arrival feedback for a video data packet; timestamp is the sender's (0 = none).
void record_video_arrival(TolmBudSession* s, const TolmBudHeader& h, uint64_t timestamp);
// After the receive video channel took a compact chunk.
void record_video_receipt(TolmBudSession* s, uint32_t sequence, bool keyframe);
// The floor a new receive video channel starts at.
uint32_t video_receive_floor(TolmBudSession* s);
void queue_feedback_entry(TolmBudSession* s, const TolmBudFeedbackEntry& entry);
// Sends the batched entries (compact when that is smaller); takes state_mu.
int send_feedback_now(TolmBudSession* s);
void send_video_ack_when_due(TolmBudSession* s);
// A received packet feedback payload (type 24, opened).
void handle_feedback_packet(TolmBudSession* s, const uint8_t* p, uint64_t len);
void feedback_periodic(TolmBudSession* s);

// Sender, with state_mu held.
// A video acknowledgement or ack floor, sealed and sent at once (never coalesced).
int send_video_feedback_payload(TolmBudSession* s, const uint8_t* p, uint64_t len);
// Tells the receiver the acknowledged floor when acknowledgements are on.
void report_ack_floor(TolmBudSession* s);
// Sizes the burst pacer for what is pending (or leaves it without a rate).
void configure_burst_pacer(TolmBudSession* s, uint64_t now);

// Sends prepared datagrams to the primary endpoint; returns how many went out and, in
// unconfirmed, how many following ones the socket could not confirm.
uint64_t send_batch_ex(TolmBudSession* s, const uint8_t* const* datagrams, const uint64_t* lengths,
                       uint64_t count, uint64_t deadline_us, TolmBudBatchTrace* trace,
                       uint64_t* unconfirmed);

// Burst trace hooks, with state_mu held. trace_on reads the epoch first.
bool burst_trace_on(TolmBudSession* s);
void trace_batch(TolmBudSession* s, const TolmQuicVideoDatagramPart* parts, uint32_t count,
                 uint64_t admission_wait_us);
// One chunk of a burst: sent at sent_us (0 when it was not sent), its wire size.
struct TracedChunk {
    uint32_t frame_id;
    uint8_t stream;
    uint32_t sequence;
    uint64_t wire;
    uint64_t sent_us;
};
void trace_burst(TolmBudSession* s, const TracedChunk* chunks, uint64_t count, uint8_t carrier);
// The burst stopped at the pacer before this chunk.
void trace_deferred(TolmBudSession* s, uint32_t frame_id, uint8_t stream);

}  // namespace tolm::bud
