// Burst traces of one peer's video, for the host's diagnostics. Media threads call these,
// so they only try the locks.

#include "transport/hub/transport_internal.h"

using namespace tolm::transport::hub;

extern "C" {

int tolm_bud_transport_video_burst_trace_begin(TolmBudTransport* t, uint32_t index,
                                               uint64_t incarnation,
                                               const TolmBudVideoBurstDescription* trace,
                                               TolmBudTraceWordFn state, TolmBudTraceWordFn clock,
                                               void* user) {
    if (t == nullptr || trace == nullptr || state == nullptr) return -1;
    // The record must have been armed under the trace state now in force.
    if (state(user) != trace->debug_state) return -6;
    TrySession peer(t, index, incarnation);
    if (peer.status != 0) return peer.status;
    return tolm_bud_session_video_burst_trace_begin(peer.session, trace, state, clock, user);
}

int tolm_bud_transport_video_burst_trace_finish(TolmBudTransport* t, uint32_t index,
                                                uint64_t incarnation, uint32_t frame_id,
                                                uint8_t stream, uint64_t first_send_us,
                                                uint64_t finish_us, int32_t finish_value) {
    if (t == nullptr) return -1;
    TrySession peer(t, index, incarnation);
    if (peer.status != 0) return peer.status;
    return tolm_bud_session_video_burst_trace_finish(peer.session, frame_id, stream, first_send_us,
                                                     finish_us, finish_value);
}

uint32_t tolm_bud_transport_video_burst_trace_snapshot(TolmBudTransport* t, uint32_t index,
                                                       uint64_t incarnation,
                                                       TolmBudVideoBurstTraceRecord* out,
                                                       uint32_t capacity, uint64_t expected_state,
                                                       uint64_t* missed) {
    if (missed != nullptr) *missed = 0;
    if (t == nullptr || out == nullptr || capacity == 0 || (expected_state & 1) == 0) return 0;
    TrySession peer(t, index, incarnation);
    if (peer.status != 0) return 0;
    return tolm_bud_session_video_burst_trace_snapshot(peer.session, out, capacity, expected_state,
                                                       missed);
}

}  // extern "C"
