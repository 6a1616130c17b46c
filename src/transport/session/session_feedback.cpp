// Receiver feedback: how video arrived (packet feedback batches of type 24, sent compact
// when that is smaller), video acknowledgements, and the sender's use of what comes back
// (receipts acknowledge chunks, the batch's pressure score feeds the sender budget).

#include "transport/session/session_feedback.h"

#include <algorithm>
#include <cstring>

#include "transport/packet/packet_header.h"

namespace tolm::bud {
namespace {

constexpr uint64_t kFeedbackPayloadMax = 1028;
constexpr uint64_t kVideoFeedbackPacketMax = 128;
constexpr uint64_t kVideoAckMax = 50;
constexpr uint64_t kRecentVideoUs = 500000;
constexpr uint64_t kEchoUs = 250000;
constexpr uint64_t kAckWaitWithReceiptsUs = 10000;
constexpr uint64_t kAckWaitIdleUs = 30000;
constexpr uint64_t kAckFloorEveryUs = 30000;
constexpr uint64_t kMax32 = 0xFFFFFFFFull;

uint32_t cap32(uint64_t v) {
    return static_cast<uint32_t>(std::min(v, kMax32));
}

uint64_t arrival_time(TolmBudSession* s) {
    return s->arrival_us != 0 ? s->arrival_us : now_us();
}

void count_flush_reasons(TolmBudSession* s, const TolmBudFeedbackFlushDecision& d) {
    auto& c = s->counters;
    c.feedback_flush_aux += d.has_aux;
    c.feedback_flush_not_calm += d.not_calm;
    c.feedback_flush_full += d.batch_full;
    c.feedback_flush_count += d.count_reached;
    c.feedback_flush_span += d.span_reached;
}

bool flush_due(TolmBudSession* s, TolmBudFeedbackFlushDecision* d) {
    return tolm_bud_packet_feedback_batch_flush_decision_ex(&s->feedback_batch,
                                                            &s->feedback_cadence, d) == 0 &&
           d->flush != 0;
}

bool recent_compact_video(TolmBudSession* s, uint64_t now) {
    const uint64_t last = s->last_compact_video_us.load();
    return last != 0 && now >= last && now - last <= kRecentVideoUs;
}

void ensure_ack_receiver(TolmBudSession* s) {
    if (!s->ack_receiver.initialised) tolm_bud_video_ack_receiver_init(&s->ack_receiver, 1);
}

void handle_ack_floor(TolmBudSession* s, const uint8_t* p, uint64_t len) {
    uint32_t floor = 0;
    if (tolm_bud_video_ack_floor_decode(p, len, &floor) != 0) {
        ++s->counters.feedback_failures;
        return;
    }
    ensure_ack_receiver(s);
    tolm_bud_video_ack_receiver_floor(&s->ack_receiver, floor);
    if (s->recv_channel != nullptr) tolm_bud_video_channel_receive_floor(s->recv_channel, floor);
    s->ack_due = true;
    ++s->counters.ack_floors_received;
}

// A video acknowledgement from the receiver; only used while acknowledgements are on.
void handle_video_ack(TolmBudSession* s, const uint8_t* p, uint64_t len) {
    std::lock_guard<std::mutex> lock(s->state_mu);
    TolmBudVideoAck ack{};
    if (!s->video_acks_on || tolm_bud_video_ack_decode(p, len, &ack) != 0) {
        ++s->counters.feedback_failures;
        return;
    }
    if (s->send_channel != nullptr) tolm_bud_video_channel_on_ack(s->send_channel, &ack);
    if (s->congestion != nullptr) tolm_bud_video_congestion_on_ack(s->congestion, &ack, now_us());
    ++s->counters.feedback_received;
}

}  // namespace

uint32_t video_receive_floor(TolmBudSession* s) {
    return s->ack_receiver.initialised ? s->ack_receiver.floor : 1;
}

void record_video_arrival(TolmBudSession* s, const TolmBudHeader& h, uint64_t timestamp) {
    const uint64_t now = arrival_time(s);
    if (timestamp != 0 && s->has_video_timestamp && timestamp > s->video_timestamp) {
        const uint64_t inter =
            now > s->video_timestamp_arrival_us ? now - s->video_timestamp_arrival_us : 0;
        const uint64_t delta = timestamp - s->video_timestamp;
        s->inter_arrival_us = cap32(inter);
        s->timestamp_delta_us = cap32(delta);
        s->arrival_jitter_us = cap32(inter > delta ? inter - delta : delta - inter);
    }
    uint16_t flags = TOLM_BUD_FEEDBACK_RECEIVED;
    if (s->has_newest_video_sequence) {
        if (h.sequence == s->newest_video_sequence) {
            flags |= TOLM_BUD_FEEDBACK_DUPLICATE;
            ++s->counters.video_arrival_duplicates;
        } else if (sequence_newer(s->newest_video_sequence, h.sequence)) {
            flags |= TOLM_BUD_FEEDBACK_REORDERED;
            ++s->counters.video_arrival_reordered;
        }
    }
    TolmBudRoutingHint hint{};
    TolmBudFeedbackEntry entry{};
    if (tolm_bud_packet_routing_hint(&h, now, &hint) == 0) {
        hint.timestamp = timestamp;
        if (tolm_bud_packet_feedback_from_routing(&hint, flags, now, s->arrival_jitter_us, 0,
                                                  &entry) == 0) {
            s->arrival_entry = entry;
            s->has_arrival_entry = true;
            ++s->arrival_entries;
            if (h.has_media_metadata) queue_feedback_entry(s, entry);
        }
    }
    if (!s->has_newest_video_sequence || sequence_newer(h.sequence, s->newest_video_sequence)) {
        s->newest_video_sequence = h.sequence;
        s->has_newest_video_sequence = true;
    }
    if (timestamp != 0 && (!s->has_video_timestamp || timestamp > s->video_timestamp)) {
        s->video_timestamp = timestamp;
        s->video_timestamp_arrival_us = now;
        s->has_video_timestamp = true;
    }
}

void record_video_receipt(TolmBudSession* s, uint32_t sequence, bool keyframe) {
    const uint64_t now = arrival_time(s);
    s->last_compact_video_us = now;
    ensure_ack_receiver(s);
    TolmBudVideoAckReceiver& r = s->ack_receiver;
    tolm_bud_video_ack_receiver_note(&r, sequence, now);
    if (s->ack_receipts != kMax32) ++s->ack_receipts;
    // Due at once for a keyframe chunk, for a hole three or more behind the newest chunk
    // (unless the last acknowledgement already showed one), and once a hole it showed
    // has been filled.
    const bool hole = static_cast<int32_t>(sequence - r.cumulative) >= 3;
    if (keyframe || (hole && (!s->ack_sent || !s->ack_gap)) ||
        (s->ack_gap && r.cumulative != s->ack_sent_floor)) {
        s->ack_due = true;
    }
}

void queue_feedback_entry(TolmBudSession* s, const TolmBudFeedbackEntry& entry) {
    if (s->feedback_batch.count > TOLM_BUD_FEEDBACK_MAX_ENTRIES - 1) send_feedback_now(s);
    if (tolm_bud_packet_feedback_batch_append(&s->feedback_batch, &entry) != 0) {
        ++s->counters.feedback_entries_lost;
        return;
    }
    TolmBudFeedbackFlushDecision d{};
    if (flush_due(s, &d)) {
        count_flush_reasons(s, d);
        send_feedback_now(s);
    }
}

int send_feedback_now(TolmBudSession* s) {
    if (s->feedback_batch.count == 0) return 0;
    TolmBudEndpoint to{};
    if (!current_endpoint(s, &to)) return -6;
    uint8_t payload[kFeedbackPayloadMax];
    uint64_t n = 0;
    const bool compact = tolm_bud_packet_feedback_compact_encode(&s->feedback_batch, payload,
                                                                 sizeof(payload), &n) == 0 &&
                         n < tolm_bud_packet_feedback_encoded_size(s->feedback_batch.count);
    std::lock_guard<std::mutex> lock(s->state_mu);
    if (!compact && tolm_bud_packet_feedback_batch_encode(&s->feedback_batch, payload,
                                                          sizeof(payload), &n) != 0) {
        ++s->counters.feedback_send_failures;
        return -1;
    }
    const int rc = send_sealed(s, TOLM_BUD_PACKET_FEEDBACK, payload, n);
    if (rc != 0) {
        ++s->counters.feedback_send_failures;
        return rc;
    }
    tolm_bud_packet_feedback_batch_clear(&s->feedback_batch);
    ++s->counters.feedback_sent;
    s->counters.feedback_bytes_sent += n;
    return 0;
}

int send_video_feedback_payload(TolmBudSession* s, const uint8_t* p, uint64_t len) {
    if (!crypto_ready(s)) return -6;
    if (TOLM_BUD_HEADER_BASE + len + TOLM_BUD_SEAL_OVERHEAD > kVideoFeedbackPacketMax) return -3;
    TolmBudHeader h{};
    h.type = TOLM_BUD_PACKET_FEEDBACK;
    if (tolm_bud_packet_default_flags(h.type, TOLM_BUD_FLAG_SEALED, &h.flags) != 0) return -5;
    h.sequence = next_sequence(s, h.type);
    h.connection_id = s->peer_id.load();
    uint8_t packet[kMaxDatagram];
    const uint64_t n = seal_into(s, h, p, len, false, packet);
    const int rc = n != 0 ? send_raw_now(s, packet, n) : -5;
    if (rc != 0) {
        ++s->counters.feedback_send_failures;
        return rc;
    }
    ++s->counters.feedback_sent;
    s->counters.feedback_bytes_sent += len;
    return 0;
}

void send_video_ack_when_due(TolmBudSession* s) {
    const TolmBudVideoAckReceiver& r = s->ack_receiver;
    const uint64_t now = now_us();
    if (!r.initialised || !r.have_highest || !recent_compact_video(s, now)) return;
    if (!s->ack_due && s->ack_sent) {
        const uint64_t wait = s->ack_receipts != 0 ? kAckWaitWithReceiptsUs : kAckWaitIdleUs;
        if (now >= s->ack_sent_us && now - s->ack_sent_us < wait) return;
    }
    TolmBudVideoAck ack{};
    uint8_t bytes[kVideoAckMax];
    uint64_t n = 0;
    if (tolm_bud_video_ack_receiver_snapshot(&r, now, &ack) != 0 ||
        tolm_bud_video_ack_encode(&ack, bytes, sizeof(bytes), &n) != 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(s->state_mu);
    if (send_video_feedback_payload(s, bytes, n) != 0) return;
    s->ack_sent = true;
    s->ack_sent_us = now;
    s->ack_receipts = 0;
    s->ack_due = false;
    s->ack_sent_floor = ack.cumulative;
    s->ack_gap = static_cast<int32_t>(ack.highest - ack.cumulative) > 2;
    ++s->counters.video_acks_sent;
}

void handle_feedback_packet(TolmBudSession* s, const uint8_t* p, uint64_t len) {
    if (len >= 2 && p[0] == 0xFF && p[1] == 0xFE) {
        handle_ack_floor(s, p, len);
        return;
    }
    if (len >= 3 && p[0] == 0xFF && p[1] == 0xFF && p[2] == 0x02) {
        handle_video_ack(s, p, len);
        return;
    }
    uint32_t receipts[TOLM_BUD_FEEDBACK_MAX_ENTRIES];
    uint32_t count = 0;
    TolmBudFeedbackSummary summary{};
    TolmBudCongestionState pressure{};
    bool ok = false;
    if (len >= 2 && p[0] == 0xFF && p[1] == 0xFF) {
        TolmBudCompactFeedback record{};
        ok = tolm_bud_packet_feedback_compact_decode(p, len, &record) == 0 &&
             tolm_bud_packet_feedback_compact_receipts(&record, receipts,
                                                       TOLM_BUD_FEEDBACK_MAX_ENTRIES, &count) == 0;
        summary = record.summary;
        pressure = record.pressure;
    } else {
        TolmBudFeedbackBatch batch{};
        TolmBudFeedbackAnalysis analysis{};
        ok = tolm_bud_packet_feedback_batch_decode(p, len, &batch) == 0 &&
             tolm_bud_packet_feedback_batch_analyze(&batch, &analysis) == 0;
        for (uint16_t i = 0; ok && i < batch.count; ++i) {
            const TolmBudFeedbackEntry& e = batch.entries[i];
            if (e.channel == TOLM_BUD_CHANNEL_VIDEO && e.sequence_space == 0 &&
                (e.flags & TOLM_BUD_FEEDBACK_RECEIVED) != 0) {
                receipts[count++] = e.sequence;
            }
        }
        summary = analysis.summary;
        pressure = analysis.pressure;
    }
    std::lock_guard<std::mutex> lock(s->state_mu);
    auto& c = s->counters;
    if (!ok) {
        ++c.feedback_failures;
        return;
    }
    const uint64_t now = now_us();
    for (uint32_t i = 0; i < count; ++i) {
        if (s->send_channel != nullptr) tolm_bud_video_channel_ack(s->send_channel, receipts[i]);
        if (s->congestion != nullptr) {
            tolm_bud_video_congestion_on_feedback(s->congestion, receipts[i], now);
        }
    }
    s->congestion_pressure = pressure;
    s->has_congestion_pressure = true;
    ++c.feedback_received;
    c.feedback_receipts += count;
    c.feedback_received_ok += summary.received;
    c.feedback_lost += summary.total_missing;
    c.feedback_late += summary.stale_dropped;
    c.feedback_largest_gap = std::max<uint64_t>(c.feedback_largest_gap, summary.largest_gap);
    c.feedback_largest_jitter_us =
        std::max<uint64_t>(c.feedback_largest_jitter_us, summary.largest_jitter_us);
}

void feedback_periodic(TolmBudSession* s) {
    const uint64_t now = now_us();
    if (s->has_arrival_entry && recent_compact_video(s, now) &&
        (s->arrival_echo_us == 0 || now < s->arrival_echo_us ||
         now - s->arrival_echo_us >= kEchoUs)) {
        TolmBudFeedbackEntry echo = s->arrival_entry;
        echo.timestamp_us = s->video_timestamp;
        echo.jitter_us = s->arrival_jitter_us;
        s->arrival_echo_us = now;
        queue_feedback_entry(s, echo);
    }
    // A batch whose send failed, or whose arrival span has grown, goes now.
    TolmBudFeedbackFlushDecision d{};
    if (s->feedback_batch.count != 0 && flush_due(s, &d)) send_feedback_now(s);
    send_video_ack_when_due(s);
}

void report_ack_floor(TolmBudSession* s) {
    if (!s->video_acks_on || s->acked_floor == s->ack_floor_reported) return;
    const uint64_t now = now_us();
    const uint64_t sent = s->last_video_send_us.load();
    if (sent == 0 || now < sent || now - sent > kRecentVideoUs) return;
    if (s->ack_floor_sent_us != 0 && now >= s->ack_floor_sent_us &&
        now - s->ack_floor_sent_us < kAckFloorEveryUs) {
        return;
    }
    uint8_t bytes[7];
    uint64_t n = 0;
    if (tolm_bud_video_ack_floor_encode(s->acked_floor, bytes, sizeof(bytes), &n) != 0 ||
        send_video_feedback_payload(s, bytes, n) != 0) {
        return;
    }
    s->ack_floor_reported = s->acked_floor;
    s->ack_floor_sent_us = now;
}

}  // namespace tolm::bud
