// Packet feedback: the entry list, batches, the compact video form and the
// acknowledgement metadata record.
#include <cstring>

#include "fuzz_target.h"
#include "transport/packet/packet_feedback.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TolmBudFeedbackEntry entries[TOLM_BUD_FEEDBACK_MAX_ENTRIES];
    std::uint32_t count = 0;
    if (tolm_bud_packet_feedback_decode(data, size, entries, TOLM_BUD_FEEDBACK_MAX_ENTRIES,
                                        &count) == 0) {
        TolmBudFeedbackSummary summary;
        if (tolm_bud_packet_feedback_summarize(entries, count, &summary) == 0) {
            TolmBudCongestionState state;
            tolm_bud_packet_feedback_pressure(&summary, &state);
        }
        TolmBudFeedbackFlushDecision flush;
        tolm_bud_packet_feedback_flush_decision(entries, count, &flush);
        // What we accept encodes to bytes that decode and encode to the same bytes.
        std::uint8_t once[2048], twice[2048];
        std::uint64_t once_len = 0, twice_len = 0;
        TolmBudFeedbackEntry back[TOLM_BUD_FEEDBACK_MAX_ENTRIES];
        std::uint32_t back_count = 0;
        if (tolm_bud_packet_feedback_encode(entries, count, once, sizeof once, &once_len) != 0 ||
            tolm_bud_packet_feedback_decode(once, once_len, back, TOLM_BUD_FEEDBACK_MAX_ENTRIES,
                                            &back_count) != 0 ||
            back_count != count ||
            tolm_bud_packet_feedback_encode(back, back_count, twice, sizeof twice, &twice_len) !=
                0 ||
            once_len != twice_len || std::memcmp(once, twice, once_len) != 0) {
            __builtin_trap();
        }
    }
    TolmBudFeedbackBatch batch;
    if (tolm_bud_packet_feedback_batch_decode(data, size, &batch) == 0) {
        TolmBudFeedbackAnalysis analysis;
        tolm_bud_packet_feedback_batch_analyze(&batch, &analysis);
    }
    TolmBudCompactFeedback compact;
    if (tolm_bud_packet_feedback_compact_decode(data, size, &compact) == 0) {
        std::uint32_t sequences[256];
        std::uint32_t received = 0;
        tolm_bud_packet_feedback_compact_receipts(&compact, sequences, 256, &received);
    }
    TolmBudAckMetadata ack;
    if (tolm_bud_ack_metadata_decode(data, size, &ack) == 0) {
        std::uint8_t once[52], twice[52];
        std::uint64_t n = 0;
        TolmBudAckMetadata back;
        if (tolm_bud_ack_metadata_encode(&ack, once, sizeof once, &n) != 0 ||
            tolm_bud_ack_metadata_decode(once, n, &back) != 0 ||
            tolm_bud_ack_metadata_encode(&back, twice, sizeof twice, &n) != 0 ||
            std::memcmp(once, twice, sizeof once) != 0) {
            __builtin_trap();
        }
    }
    return 0;
}

std::vector<std::vector<uint8_t>> fuzz_seed_frames() {
    std::vector<std::vector<uint8_t>> seeds;
    TolmBudFeedbackBatch batch;
    tolm_bud_packet_feedback_batch_clear(&batch);
    const std::uint32_t sequences[] = {1, 2, 5, 6, 9};
    for (std::uint32_t s : sequences) {
        TolmBudFeedbackEntry e{};
        e.channel = 0;
        e.flags = TOLM_BUD_FEEDBACK_RECEIVED;
        e.sequence = s;
        e.timestamp_us = 1000 * s;
        e.arrival_us = 1000 * s + 300;
        e.jitter_us = 40;
        tolm_bud_packet_feedback_batch_append(&batch, &e);
    }
    std::uint8_t out[2048];
    std::uint64_t n = 0;
    if (tolm_bud_packet_feedback_batch_encode(&batch, out, sizeof out, &n) == 0) {
        seeds.emplace_back(out, out + n);
    }
    if (tolm_bud_packet_feedback_encode(batch.entries, 2, out, sizeof out, &n) == 0) {
        seeds.emplace_back(out, out + n);
    }
    if (tolm_bud_packet_feedback_compact_encode(&batch, out, sizeof out, &n) == 0) {
        seeds.emplace_back(out, out + n);
    }
    TolmBudAckMetadata ack{};
    ack.valid = 1;
    ack.lane = 4;
    ack.highest_sequence = 10;
    ack.recent_missing = 2;
    if (tolm_bud_ack_metadata_encode(&ack, out, sizeof out, &n) == 0) {
        seeds.emplace_back(out, out + n);
    }
    return seeds;
}
