#pragma once

// Video bursts: the rate that lets a burst meet its earliest deadline, and the
// diagnostic burst trace that follows selected frames from the batch call to the socket.

#include <cstdint>

extern "C" {

struct TolmBudSession;

// What the burst pacer knows of the receiver's measured delivery rate.
struct TolmBudVideoBurstState {
    uint64_t measured_us;  // time of the last delivery-rate measurement; 0 = never
    uint32_t delivery_kbps[2];
};

// The burst pacer's rate for pending_bytes due in deadline_us; 0 = leave it without a rate
// (no fresh delivery-rate measurement, or too little time left to plan for).
uint32_t tolm_bud_video_burst_pacer_rate_kbps(const TolmBudVideoBurstState* burst,
                                              uint32_t wire_rate_kbps, uint64_t pending_bytes,
                                              uint64_t deadline_us, uint64_t now_us);

// The sender's description of a traced frame. The session only reads frame_id and stream
// (which name the record) and copies the rest.
struct TolmBudVideoBurstDescription {
    uint64_t debug_state;
    uint64_t connection_generation, pipeline_generation, route_generation;
    uint64_t capture_us, capture_queued_us, encode_begin_us, encode_end_us, output_ready_us,
        host_enqueued_us, host_dequeued_us, packetize_started_us;
    uint32_t frame_id;
    uint16_t fps;
    uint8_t stream;
    uint8_t display;
    uint8_t keyframe;
};

// One traced frame: the description, then what the session saw of it. Times of the
// batch calls come from the trace clock, socket times from the session's steady clock.
struct TolmBudVideoBurstTraceRecord {
    TolmBudVideoBurstDescription description;
    uint64_t change;  // the trace's change number when the record last changed
    uint64_t first_send_us;
    uint64_t finish_us;
    uint64_t first_sent_us, last_sent_us, largest_gap_us;
    uint64_t admission_wait_total_us, admission_wait_max_us;
    uint64_t wire_bytes;
    uint32_t first_sequence, last_sequence;
    uint32_t parts_queued, packets_sent, bursts;
    uint32_t deferred_bursts;  // bursts that stopped at the pacer before its chunks
    uint32_t partial_bursts;   // bursts the socket took only in part
    int32_t finish_value;
    uint8_t finished;
    uint8_t carrier;  // the last batch went through a carrier socket
};

// The trace's epoch (bit 0 set: tracing on; a new value empties the trace) and clock.
typedef uint64_t (*TolmBudTraceWordFn)(void* user);

// 0 when the description's frame is (now) traced; -6 when tracing is off or arguments
// are missing; -4 when the session is busy (counted as a missed operation).
int tolm_bud_session_video_burst_trace_begin(TolmBudSession* session,
                                             const TolmBudVideoBurstDescription* description,
                                             TolmBudTraceWordFn epoch, TolmBudTraceWordFn clock,
                                             void* user);
// Completes the frame's record when first_send_us is 0 or equals the record's first send
// time. 0 when completed, -6 when no such record, -4 when busy.
int tolm_bud_session_video_burst_trace_finish(TolmBudSession* session, uint32_t frame_id,
                                              uint8_t stream, uint64_t first_send_us,
                                              uint64_t finish_us, int32_t finish_value);
// Copies the records changed since the previous snapshot, newest first; 0 when the epoch
// differs (the trace is then emptied) or the session is busy. missed (optional) receives
// the count of trace operations that could not be recorded.
uint32_t tolm_bud_session_video_burst_trace_snapshot(TolmBudSession* session,
                                                     TolmBudVideoBurstTraceRecord* out,
                                                     uint32_t capacity, uint64_t epoch,
                                                     uint64_t* missed);

}  // extern "C"
