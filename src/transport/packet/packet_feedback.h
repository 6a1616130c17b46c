// Per-packet receive feedback: entries, the feedback packet (type 24), batch
// summaries and the pressure score, bitrate advice, the flush cadence, order
// observation and the acknowledgement metadata record.
#pragma once

#include <cstdint>

#include "transport/packet/packet_policy.h"

enum TolmBudFeedbackFlag : std::uint16_t {
    TOLM_BUD_FEEDBACK_RECEIVED = 0x01,
    TOLM_BUD_FEEDBACK_DUPLICATE = 0x02,
    TOLM_BUD_FEEDBACK_REORDERED = 0x04,
    TOLM_BUD_FEEDBACK_AUX = 0x08,
    TOLM_BUD_FEEDBACK_STALE = 0x10,
};

inline constexpr std::uint32_t TOLM_BUD_FEEDBACK_MAX_ENTRIES = 32;
inline constexpr std::uint32_t TOLM_BUD_FEEDBACK_ENTRY_SIZE = 32;

struct TolmBudFeedbackEntry {
    std::uint8_t channel;
    std::uint8_t sequence_space;
    std::uint16_t flags;
    std::uint32_t sequence;
    std::uint64_t timestamp_us;
    std::uint64_t arrival_us;
    std::uint32_t jitter_us;
    std::uint32_t aux;
};

struct TolmBudFeedbackBatch {
    TolmBudFeedbackEntry entries[TOLM_BUD_FEEDBACK_MAX_ENTRIES];
    std::uint16_t count;
};

struct TolmBudFeedbackSummary {
    std::uint16_t entries, received, duplicates, reordered, aux_marked, stale_dropped;
    std::uint32_t total_missing, largest_gap, largest_jitter_us, largest_aux;
};

struct TolmBudCongestionState {
    std::uint32_t score;  // 0 to 100
    std::uint8_t congested;
    std::uint8_t severe;
};

struct TolmBudFeedbackAnalysis {
    TolmBudFeedbackSummary summary;
    TolmBudCongestionState pressure;
    TolmBudFeedbackEntry last;
    std::uint16_t aux_flagged, duplicate_flagged, reordered_flagged;
};

struct TolmBudBitrateRecommendation {
    TolmBudCongestionState state;
    std::uint32_t current_kbps;
    std::uint32_t new_loss_events;
    std::uint32_t calm_streak;
    std::uint32_t fallback_kbps;
    std::uint32_t recommended_kbps;
    std::uint8_t decrease, increase, hold;
};

struct TolmBudFeedbackCadenceConfig {
    std::uint32_t calm_batch;
    std::uint32_t troubled_batch;
    std::uint32_t pressure_batch;
    std::uint32_t input_limit;      // channel 2
    std::uint32_t audio_limit;      // channel 1
    std::uint32_t reliable_limit;   // channels 3, 4
    std::uint32_t transport_limit;  // channel 6
    std::uint32_t jitter_threshold_us;
    std::uint32_t aux_threshold;
    std::uint32_t pressure_threshold;
    std::uint32_t max_arrival_span_us;
};

struct TolmBudFeedbackFlushDecision {
    std::uint8_t flush;
    std::uint32_t threshold;
    std::uint32_t score;
    std::uint64_t arrival_span_us;
    std::uint8_t has_aux, not_calm, batch_full, count_reached, span_reached;
};

struct TolmBudOrderState {
    std::uint32_t highest;
    std::uint8_t started;
};

struct TolmBudOrderObservation {
    std::uint8_t channel, sequence_space;
    std::uint32_t sequence;
    std::uint64_t timestamp_us;
    std::uint8_t new_highest, duplicate, reordered;
    std::uint32_t gap;
};

struct TolmBudAckMetadata {
    std::uint8_t valid, duplicate, reordered;
    std::uint8_t lane;
    std::uint32_t last_sequence;
    std::uint32_t highest_sequence;
    std::uint32_t recent_missing;
    std::uint64_t received, lost, duplicates, reordered_packets;
};

// The compact video feedback form: summary, last entry and a receipt bitmap.
struct TolmBudCompactFeedback {
    TolmBudFeedbackSummary summary;
    TolmBudFeedbackEntry last;
    std::uint32_t base;  // oldest received sequence
    std::uint8_t bitmap_len;
    std::uint8_t bitmap[32];  // bit i: base + i received
    TolmBudCongestionState pressure;
};

int bud_compact_feedback_validate(const TolmBudCompactFeedback* record);
int tolm_bud_packet_feedback_compact_encode(const TolmBudFeedbackBatch* batch, std::uint8_t* out,
                                            std::uint64_t capacity, std::uint64_t* len);
int tolm_bud_packet_feedback_compact_decode(const std::uint8_t* bytes, std::uint64_t len,
                                            TolmBudCompactFeedback* record);
int tolm_bud_packet_feedback_compact_receipts(const TolmBudCompactFeedback* record,
                                              std::uint32_t* sequences, std::uint32_t capacity,
                                              std::uint32_t* count);

int tolm_bud_sequence_is_newer(std::uint32_t a, std::uint32_t b);
int tolm_bud_sequence_is_older(std::uint32_t a, std::uint32_t b);

int tolm_bud_packet_feedback_entry_validate(const TolmBudFeedbackEntry* entry);
std::uint64_t tolm_bud_packet_feedback_encoded_size(std::uint32_t count);
int tolm_bud_packet_feedback_encode(const TolmBudFeedbackEntry* entries, std::uint32_t count,
                                    std::uint8_t* out, std::uint64_t capacity, std::uint64_t* len);
int tolm_bud_packet_feedback_decode(const std::uint8_t* bytes, std::uint64_t len,
                                    TolmBudFeedbackEntry* entries, std::uint32_t capacity,
                                    std::uint32_t* count);
int tolm_bud_packet_feedback_batch_clear(TolmBudFeedbackBatch* batch);
int tolm_bud_packet_feedback_batch_append(TolmBudFeedbackBatch* batch,
                                          const TolmBudFeedbackEntry* entry);
int tolm_bud_packet_feedback_batch_encode(const TolmBudFeedbackBatch* batch, std::uint8_t* out,
                                          std::uint64_t capacity, std::uint64_t* len);
int tolm_bud_packet_feedback_batch_decode(const std::uint8_t* bytes, std::uint64_t len,
                                          TolmBudFeedbackBatch* batch);
int tolm_bud_packet_feedback_summarize(const TolmBudFeedbackEntry* entries, std::uint32_t count,
                                       TolmBudFeedbackSummary* summary);
int tolm_bud_packet_feedback_batch_analyze(const TolmBudFeedbackBatch* batch,
                                           TolmBudFeedbackAnalysis* out);
int tolm_bud_packet_feedback_pressure(const TolmBudFeedbackSummary* summary,
                                      TolmBudCongestionState* state);
int tolm_bud_packet_feedback_pressure_from_score(std::uint32_t score,
                                                 TolmBudCongestionState* state);
int tolm_bud_packet_feedback_bitrate_recommendation(
    const TolmBudCongestionState* state, std::uint32_t current_kbps, std::uint32_t new_loss_events,
    std::uint32_t reserved, std::uint32_t calm_streak, std::uint32_t fallback_kbps,
    TolmBudBitrateRecommendation* out);
TolmBudFeedbackCadenceConfig tolm_bud_packet_feedback_default_cadence_config();
int tolm_bud_packet_feedback_flush_decision(const TolmBudFeedbackEntry* entries,
                                            std::uint32_t count,
                                            TolmBudFeedbackFlushDecision* decision);
int tolm_bud_packet_feedback_flush_decision_ex(const TolmBudFeedbackEntry* entries,
                                               std::uint32_t count,
                                               const TolmBudFeedbackCadenceConfig* config,
                                               TolmBudFeedbackFlushDecision* decision);
int tolm_bud_packet_feedback_batch_flush_decision(const TolmBudFeedbackBatch* batch,
                                                  TolmBudFeedbackFlushDecision* decision);
int tolm_bud_packet_feedback_batch_flush_decision_ex(const TolmBudFeedbackBatch* batch,
                                                     const TolmBudFeedbackCadenceConfig* config,
                                                     TolmBudFeedbackFlushDecision* decision);

int tolm_bud_packet_feedback_from_routing(const TolmBudRoutingHint* hint, std::uint16_t flags,
                                          std::uint64_t arrival_us, std::uint32_t jitter_us,
                                          std::uint32_t aux, TolmBudFeedbackEntry* entry);
int tolm_bud_packet_order_observe(TolmBudOrderState* state, const TolmBudRoutingHint* hint,
                                  TolmBudOrderObservation* observation);
int tolm_bud_packet_feedback_from_order_observation(const TolmBudOrderObservation* observation,
                                                    std::uint64_t arrival_us,
                                                    std::uint32_t jitter_us,
                                                    TolmBudFeedbackEntry* entry);
int tolm_bud_packet_feedback_from_stale_drop(const TolmBudRoutingHint* hint,
                                             TolmBudFeedbackEntry* entry);
// The same two builders from a receive path decision: observes the packet's order in
// `state` first, or reports its stale drop.
int tolm_bud_packet_feedback_from_receive_path_order_observation(
    const TolmBudReceivePathDecision* path, TolmBudOrderState* state, std::uint64_t arrival_us,
    std::uint32_t jitter_us, TolmBudFeedbackEntry* entry);
int tolm_bud_packet_feedback_from_receive_path_stale_drop(const TolmBudReceivePathDecision* path,
                                                          TolmBudFeedbackEntry* entry);

int tolm_bud_ack_metadata_encode(const TolmBudAckMetadata* metadata, std::uint8_t* out,
                                 std::uint64_t capacity, std::uint64_t* len);
int tolm_bud_ack_metadata_decode(const std::uint8_t* bytes, std::uint64_t len,
                                 TolmBudAckMetadata* metadata);
