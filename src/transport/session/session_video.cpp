// How a session sends video: pending chunks with deadlines, bursts sealed and sent as
// one batch, whole-frame drops when a frame can no longer arrive in time, and the
// repair of single lost chunks (metadata requests and retransmissions).

#include <sched.h>

#include <algorithm>
#include <cstring>

#include "transport/packet/packet_header.h"
#include "transport/session/session_feedback.h"
#include "transport/session/session_state.h"
#include "transport/session/session_upload.h"

namespace tolm::bud {
namespace {

constexpr uint64_t kDrainWindowUs = 1000;
constexpr uint64_t kBurstMarginUs = 250;
constexpr uint64_t kRetryWaitUs = 1000;
constexpr uint64_t kDefaultRetransmitUs = 100000;
// How long a sent chunk without a deadline stays available for a requested retry.
constexpr uint64_t kRetryKeepUs = 200000;
constexpr uint64_t kMetadataRequestUs = 10000;
constexpr uint8_t kRepairVideo = 0x56;
constexpr uint32_t kRepairVideoMax = 16;

bool keyframe_start(const TolmVideoHeader* h) {
    return tolm_video_header_chunk_index(h) == 0 &&
           (tolm_video_header_chunk_flags(h) & 0x0C) == 0x04 &&
           (tolm_video_header_frame_info(h) & 0x01) != 0;
}

TolmBudVideoChannel* send_channel(TolmBudSession* s) {
    if (s->send_channel == nullptr) s->send_channel = tolm_bud_video_channel_create();
    return s->send_channel;
}

void recompute_min_deadline(TolmBudSession* s) {
    s->video_min_deadline_us = kNoDeadline;
    for (const auto& e : s->video_pending) {
        s->video_min_deadline_us = std::min(s->video_min_deadline_us, e.deadline_us);
    }
}

void abandon(TolmBudSession* s, uint32_t sequence) {
    if (s->congestion != nullptr) tolm_bud_video_congestion_abandon(s->congestion, sequence);
}

// Drops a late or lost chunk; a chunk of a frame takes the rest of its frame and every
// later frame of its stream with it, and the stream then waits for a keyframe.
void drop_from(TolmBudSession* s, size_t index) {
    const VideoEntry e = s->video_pending[index];
    const bool parity = !e.bytes.empty() && (e.bytes[0] & 0x08) != 0;
    if (!e.has_header || parity) {
        abandon(s, e.sequence);
        s->video_pending.erase(s->video_pending.begin() + static_cast<ptrdiff_t>(index));
        ++s->counters.video_pending_dropped;
        return;
    }
    uint32_t newest = e.frame_id;
    const auto removed = std::erase_if(s->video_pending, [&](const VideoEntry& o) {
        if (!o.has_header || o.stream != e.stream || sequence_newer(e.frame_id, o.frame_id))
            return false;
        if (sequence_newer(o.frame_id, newest)) newest = o.frame_id;
        abandon(s, o.sequence);
        return true;
    });
    s->counters.video_pending_dropped += removed;
    StreamState& st = s->streams[e.stream];
    st.superseded = true;
    st.superseded_id = newest;
    st.needs_keyframe = true;
}

void drop_late(TolmBudSession* s, uint64_t now) {
    for (int round = 0; round < 64 && s->video_min_deadline_us <= now; ++round) {
        size_t i = 0;
        while (i < s->video_pending.size() && s->video_pending[i].deadline_us > now) ++i;
        if (i == s->video_pending.size()) break;
        drop_from(s, i);
        recompute_min_deadline(s);
    }
}

uint64_t seal_video(TolmBudSession* s, uint32_t sequence, const uint8_t* bytes, uint64_t len,
                    bool has_header, uint8_t* out) {
    TolmBudHeader h{};
    if (!has_header) {
        if (fill_media_metadata(TOLM_BUD_PACKET_VIDEO, bytes, len, &h) != 0) return 0;
    } else {
        h.type = TOLM_BUD_PACKET_VIDEO;
        if (tolm_bud_packet_default_flags(TOLM_BUD_PACKET_VIDEO, 0, &h.flags) != 0) return 0;
    }
    h.flags |= TOLM_BUD_FLAG_SEALED;
    h.sequence = sequence;
    h.connection_id = s->peer_id.load();
    return seal_into(s, h, bytes, len, !crypto_ready(s), out);
}

int queue_entry(TolmBudSession* s, const TolmVideoHeader* header, const uint8_t* payload,
                uint64_t length, uint64_t deadline, uint64_t now, uint32_t limit) {
    if (s->video_pending.size() >= limit) return -4;
    TolmBudVideoChannel* channel = send_channel(s);
    if (channel == nullptr) return -2;
    VideoEntry e;
    e.sequence = ++s->sequence[0];
    e.deadline_us = deadline;
    e.queued_us = now;
    if (header != nullptr) {
        uint8_t buf[kMaxDatagram];
        uint64_t n = 0;
        if (tolm_bud_video_channel_encode(channel, e.sequence, header, payload, length, buf,
                                          sizeof(buf), &n) != 0 ||
            n > TOLM_BUD_VIDEO_CHANNEL_MAX_PACKET) {
            return -3;
        }
        e.has_header = true;
        e.frame_id = tolm_video_header_frame_id(header);
        e.stream = tolm_video_header_stream_index(header);
        e.bytes.assign(buf, buf + n);
        if ((buf[0] & 0x80) != 0)
            tolm_bud_video_channel_prepare_metadata(channel, e.sequence, header);
    } else {
        if (length > kMaxReliablePayload) return -3;
        e.bytes.assign(payload, payload + length);
    }
    s->video_min_deadline_us = std::min(s->video_min_deadline_us, deadline);
    s->video_pending.push_back(std::move(e));
    return 0;
}

constexpr uint64_t kScanEveryUs = 1000;

// Whether a whole-window scan last run at `*last` may run again; notes the time if so.
bool scan_due(uint64_t* last, uint64_t now) {
    if (*last != 0 && now >= *last && now - *last < kScanEveryUs) return false;
    *last = now;
    return true;
}

// Retires sent chunks before the floor once the receiver no longer needs them.
void advance_floor(TolmBudSession* s) {
    if (s->send_channel == nullptr) return;
    const uint64_t now = now_us();
    if (!scan_due(&s->floor_scan_us, now)) return;
    uint32_t floor = tolm_bud_video_channel_floor(s->send_channel, now, s->sequence[0] + 1);
    if (!s->video_pending.empty() && sequence_newer(floor, s->video_pending.front().sequence)) {
        floor = s->video_pending.front().sequence;
    }
    if (sequence_newer(floor, s->acked_floor)) {
        s->acked_floor = floor;
        if (s->congestion != nullptr) tolm_bud_video_congestion_retire_before(s->congestion, floor);
    }
    report_ack_floor(s);
}

void retired_notify(void* user, uint32_t sequence) {
    abandon(static_cast<TolmBudSession*>(user), sequence);
}

int batch_locked(TolmBudSession* s, const TolmQuicVideoDatagramPart* parts, uint32_t count,
                 uint64_t start, uint64_t admission_deadline) {
    const uint64_t admission_wait = now_us() - start;
    if (s->video_blocked) return 0;
    TolmBudEndpoint to{};
    if ((!crypto_ready(s) && !crypto_early_ready(s)) || !current_endpoint(s, &to)) return -6;
    // Keyframe starts that supersede what is queued of their stream.
    bool supersedes[kVideoBatchMax] = {};
    size_t removable = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const TolmVideoHeader* h = parts[i].header;
        const StreamState& st = s->streams[tolm_video_header_stream_index(h)];
        const uint32_t id = tolm_video_header_frame_id(h);
        supersedes[i] = keyframe_start(h) &&
                        (parts[i].delivery_budget_us != 0 || parts[i].flush || st.needs_keyframe) &&
                        (!st.superseded || sequence_newer(id, st.superseded_id));
        if (!supersedes[i]) continue;
        for (const auto& e : s->video_pending) {
            if (e.has_header && e.stream == tolm_video_header_stream_index(h) &&
                sequence_newer(id, e.frame_id)) {
                ++removable;
            }
        }
    }
    // Order: frames of a stream never run backwards, and a stream that lost a frame
    // takes only what follows a keyframe start in this batch.
    for (uint32_t i = 0; i < count; ++i) {
        const TolmVideoHeader* h = parts[i].header;
        const uint8_t stream = tolm_video_header_stream_index(h);
        const StreamState& st = s->streams[stream];
        const uint32_t id = tolm_video_header_frame_id(h);
        if (st.superseded && sequence_newer(st.superseded_id, id)) return -7;
        if (parts[i].delivery_budget_us != 0 || parts[i].flush || st.superseded) {
            if (st.has_last && sequence_newer(st.last_id, id)) return -7;
            for (uint32_t j = 0; j < i; ++j) {
                if (tolm_video_header_stream_index(parts[j].header) == stream &&
                    sequence_newer(tolm_video_header_frame_id(parts[j].header), id)) {
                    return -7;
                }
            }
        }
        if (st.needs_keyframe) {
            bool started = false;
            for (uint32_t j = 0; j <= i && !started; ++j) {
                started = supersedes[j] &&
                          tolm_video_header_stream_index(parts[j].header) == stream &&
                          tolm_video_header_frame_id(parts[j].header) == id;
            }
            if (!started || !sequence_newer(id, st.superseded_id)) return -7;
        }
    }
    if (count + s->video_pending.size() - removable > kVideoPendingMax) return -4;
    // The latest deadline queued per stream: a later frame never overtakes an earlier one.
    uint64_t stream_deadline[256] = {};
    for (const auto& e : s->video_pending) {
        if (e.has_header && e.deadline_us != kNoDeadline) {
            stream_deadline[e.stream] = std::max(stream_deadline[e.stream], e.deadline_us);
        }
    }
    const size_t before = s->video_pending.size();
    const uint32_t sequence_before = s->sequence[0];
    const uint64_t min_before = s->video_min_deadline_us;
    int rc = 0;
    for (uint32_t i = 0; i < count && rc == 0; ++i) {
        const auto& part = parts[i];
        const uint8_t stream = tolm_video_header_stream_index(part.header);
        const uint64_t now = now_us();
        uint64_t deadline = kNoDeadline;
        if (part.delivery_budget_us != 0) {
            deadline = std::max(start + part.delivery_budget_us, stream_deadline[stream]);
            stream_deadline[stream] = deadline;
            if (start + part.delivery_budget_us <= now) rc = -4;
        }
        if (admission_deadline != 0 && now > admission_deadline) rc = -4;
        if (rc == 0) {
            rc = queue_entry(s, part.header, part.payload, part.payload_length, deadline, now,
                             kVideoPendingMax + count);
        }
    }
    if (rc != 0) {
        while (s->video_pending.size() > before) s->video_pending.pop_back();
        s->sequence[0] = sequence_before;
        s->video_min_deadline_us = min_before;
        if (s->send_channel != nullptr) tolm_bud_video_channel_clear_tx_metadata(s->send_channel);
        return rc;
    }
    if (s->congestion != nullptr) {
        for (size_t i = before; i < s->video_pending.size(); ++i) {
            const auto& e = s->video_pending[i];
            tolm_bud_video_congestion_on_admitted(s->congestion, e.sequence, e.queued_us);
        }
    }
    for (uint32_t i = 0; i < count; ++i) {
        const TolmVideoHeader* h = parts[i].header;
        const uint8_t stream = tolm_video_header_stream_index(h);
        const uint32_t id = tolm_video_header_frame_id(h);
        StreamState& st = s->streams[stream];
        if (supersedes[i]) {
            s->counters.video_superseded +=
                std::erase_if(s->video_pending, [&](const VideoEntry& e) {
                    if (!e.has_header || e.stream != stream || !sequence_newer(id, e.frame_id))
                        return false;
                    abandon(s, e.sequence);
                    return true;
                });
            if ((parts[i].flush || st.needs_keyframe) && s->send_channel != nullptr) {
                tolm_bud_video_channel_retire_before_keyframe_notify(s->send_channel, h,
                                                                     retired_notify, s);
            }
            st.superseded = true;
            st.superseded_id = id;
            st.needs_keyframe = false;
        }
        st.has_last = true;
        st.last_id = id;
    }
    recompute_min_deadline(s);
    trace_batch(s, parts, count, admission_wait);
    drain_video(s, admission_deadline);
    advance_floor(s);
    return 0;
}

// Sends one sealed datagram as a batch of one; true when it went out.
bool send_one(TolmBudSession* s, const uint8_t* datagram, uint64_t len) {
    const uint8_t* d[1] = {datagram};
    const uint64_t l[1] = {len};
    return send_batch(s, d, l, 1, now_us() + kDrainWindowUs) == 1;
}

// Sends a sent chunk again; the caller holds the state mutex.
int retry_sequence(TolmBudSession* s, uint32_t sequence, int requested) {
    if (s->video_blocked || s->send_channel == nullptr) return -6;
    const uint64_t now = now_us();
    if (now < s->retry_backoff_us) return -4;
    const uint64_t interval =
        s->retransmit_interval_us != 0 ? s->retransmit_interval_us : kDefaultRetransmitUs;
    uint8_t packet[kMaxDatagram];
    uint64_t n = 0;
    const int rc = tolm_bud_video_channel_prepare_retry(s->send_channel, sequence, now, interval,
                                                        requested, packet, sizeof(packet), &n);
    if (rc != 0) return rc;
    uint8_t sealed[kMaxDatagram];
    const uint64_t len = seal_video(s, sequence, packet, n, true, sealed);
    if (len == 0 || !send_one(s, sealed, len)) {
        s->retry_backoff_us = now + kRetryWaitUs;
        return -4;
    }
    s->last_video_send_us = now;
    charge_wire(s, len);
    s->counters.video_bytes += len;
    ++s->counters.video_retransmissions;
    tolm_bud_video_channel_retry_sent(s->send_channel, sequence, now);
    if (s->congestion != nullptr) {
        tolm_bud_video_congestion_mark_retransmitted_at(s->congestion, sequence, now);
    }
    s->retry_backoff_us = 0;
    return 0;
}

void repair_video(TolmBudSession* s) {
    if (s->send_channel == nullptr || s->video_blocked) return;
    if (!scan_due(&s->repair_scan_us, now_us())) return;
    const uint64_t end = now_us() + kDrainWindowUs;
    const uint64_t interval =
        s->retransmit_interval_us != 0 ? s->retransmit_interval_us : kDefaultRetransmitUs;
    for (int i = 0; i < 100 && now_us() < end; ++i) {
        uint32_t sequence = 0;
        if (tolm_bud_video_channel_next_retry(s->send_channel, now_us(), interval, &sequence) !=
                1 ||
            retry_sequence(s, sequence, 0) != 0) {
            break;
        }
    }
}

// Receiver: asks the sender for chunks whose reference header never arrived.
void request_metadata(TolmBudSession* s) {
    if (s->recv_channel == nullptr || !crypto_ready(s)) return;
    const uint64_t now = now_us();
    if (s->metadata_request_us != 0 && now - s->metadata_request_us < kMetadataRequestUs) return;
    uint32_t missing[kRepairVideoMax];
    const uint32_t n =
        tolm_bud_video_channel_missing_metadata(s->recv_channel, nullptr, missing, kRepairVideoMax);
    if (n == 0) return;
    uint8_t payload[2 + 4 * kRepairVideoMax];
    payload[0] = kRepairVideo;
    payload[1] = static_cast<uint8_t>(n);
    for (uint32_t i = 0; i < n; ++i) tolm::video::put_be(payload + 2 + 4 * i, 4, missing[i]);
    std::lock_guard<std::mutex> lock(s->state_mu);
    if (send_sealed(s, TOLM_BUD_PACKET_REPAIR_REQUEST, payload, 2 + 4 * n) == 0) {
        s->metadata_request_us = now;
        ++s->counters.repair_requests_sent;
    }
}

// Chunks the socket could not confirm count as lost: a chunk of a frame takes the rest of
// its frame and the later frames of its stream with it, as a late one does.
void drop_unconfirmed(TolmBudSession* s, uint64_t unconfirmed) {
    uint32_t sequences[kVideoBatchMax];
    const uint64_t n = std::min<uint64_t>({unconfirmed, s->video_pending.size(), kVideoBatchMax});
    for (uint64_t i = 0; i < n; ++i) sequences[i] = s->video_pending[i].sequence;
    for (uint64_t i = 0; i < n; ++i) {
        ++s->counters.video_unconfirmed_dropped;
        for (size_t j = 0; j < s->video_pending.size(); ++j) {
            if (s->video_pending[j].sequence == sequences[i]) {
                drop_from(s, j);
                break;
            }
        }
    }
}

// Hands a burst's chunks of traced frames to the trace with their socket times.
void trace_sent_burst(TolmBudSession* s, TracedChunk* chunks, const bool* framed, uint64_t sealed,
                      uint64_t sent, const TolmBudBatchTrace& trace, uint64_t now) {
    uint64_t n = 0;
    for (uint64_t i = 0; i < sealed; ++i) {
        if (!framed[i]) continue;  // a datagram without header belongs to no frame
        chunks[n] = chunks[i];
        chunks[n].sent_us = i >= sent ? 0
                            : i < TOLM_BUD_TRACE_SLOTS && trace.timestamps[i] != 0
                                ? trace.timestamps[i]
                                : now;
        ++n;
    }
    trace_burst(s, chunks, n, trace.carrier);
}

int deliver_compact(void* context, const TolmVideoHeader* header, const uint8_t* payload,
                    uint64_t length) {
    auto* s = static_cast<TolmBudSession*>(context);
    uint8_t datagram[TOLM_VIDEO_DATAGRAM_OVERHEAD + kMaxDatagram];
    uint64_t n = 0;
    if (tolm_video_encode_datagram(header, payload, length, datagram, sizeof(datagram), &n) != 0) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(s->state_mu);
    push_video(s, datagram, n);
    return 0;
}

}  // namespace

uint32_t video_recovery_pressure(TolmBudSession* s, uint64_t now) {
    if (s->send_channel == nullptr) return 0;
    if (scan_due(&s->pressure_scan_us, now)) {
        s->recovery_pressure = tolm_bud_video_channel_recovery_pressure(s->send_channel, now);
    }
    return s->recovery_pressure;
}

uint64_t send_batch(TolmBudSession* s, const uint8_t* const* datagrams, const uint64_t* lengths,
                    uint64_t count, uint64_t deadline_us) {
    uint64_t unconfirmed = 0;
    return send_batch_ex(s, datagrams, lengths, count, deadline_us, nullptr, &unconfirmed);
}

uint64_t send_batch_ex(TolmBudSession* s, const uint8_t* const* datagrams, const uint64_t* lengths,
                       uint64_t count, uint64_t deadline_us, TolmBudBatchTrace* trace,
                       uint64_t* unconfirmed_out) {
    *unconfirmed_out = 0;
    TolmBudEndpoint to{};
    if (count == 0 || !current_endpoint(s, &to)) return 0;
    if (datagrams[0][0] == TOLM_BUD_PACKET_VIDEO && upload_holds_video(s)) {
        __atomic_add_fetch(&s->counters.video_upload_holds, 1, __ATOMIC_RELAXED);
        return 0;
    }
    flush_coalesced(s);  // keep the order in which packets were made
    TolmBudLinkReservation reservation{};
    uint64_t allowed = count;
    {
        std::lock_guard<std::mutex> lock(s->pacer_mu);
        if (s->link_seat != nullptr) {
            uint64_t sizes[kVideoBatchMax];
            count = std::min<uint64_t>(count, kVideoBatchMax);
            for (uint64_t i = 0; i < count; ++i) sizes[i] = wire_size(s, lengths[i]);
            tolm_bud_link_budget_rebind(s->link_seat, tolm_bud_endpoint_address_key(&to), now_us());
            allowed =
                tolm_bud_link_budget_reserve(s->link_seat, sizes, count, 0, now_us(), &reservation);
        }
    }
    if (allowed == 0) return 0;
    uint64_t sent = 0, unconfirmed = 0;
    s->batch_send(s->socket, &to, reinterpret_cast<const void* const*>(datagrams), lengths, allowed,
                  &sent, deadline_us, &unconfirmed, trace);
    sent = std::min(sent, allowed);
    unconfirmed = std::min(unconfirmed, allowed - sent);
    *unconfirmed_out = unconfirmed;
    uint64_t bytes = 0, wire = 0;
    for (uint64_t i = 0; i < sent; ++i) bytes += lengths[i];
    for (uint64_t i = 0; i < sent + unconfirmed && i < allowed; ++i)
        wire += wire_size(s, lengths[i]);
    __atomic_add_fetch(&s->counters.bytes_sent, bytes, __ATOMIC_RELAXED);
    if (reservation.link != nullptr) {
        std::lock_guard<std::mutex> lock(s->pacer_mu);
        tolm_bud_link_budget_finish(&reservation, wire, now_us());
    }
    return sent;
}

void drain_video(TolmBudSession* s, uint64_t bound_us) {
    if (s->video_blocked || s->video_pending.empty()) return;
    uint64_t now = now_us();
    const uint64_t end =
        bound_us != 0 ? std::min(bound_us, now + kDrainWindowUs) : now + kDrainWindowUs;
    drop_late(s, now);
    const bool tracing = burst_trace_on(s);
    while (!s->video_pending.empty() && now + kBurstMarginUs < end) {
        if (now < s->next_video_us) return;
        if (s->send_channel != nullptr && video_recovery_pressure(s, now) >= 100) return;
        configure_burst_pacer(s, now);
        TolmBudWirePacer burst{};
        {
            std::lock_guard<std::mutex> lock(s->pacer_mu);
            burst = s->burst_pacer;
        }
        static thread_local uint8_t slots[kVideoBatchMax][kMaxDatagram];
        const uint8_t* datagrams[kVideoBatchMax];
        uint64_t lengths[kVideoBatchMax];
        TracedChunk traced[kVideoBatchMax];
        bool framed[kVideoBatchMax];
        uint64_t sealed = 0;
        uint64_t deadline = kNoDeadline;
        for (const auto& e : s->video_pending) {
            if (sealed == kVideoBatchMax || now + kBurstMarginUs >= end || e.deadline_us <= now) {
                break;
            }
            const uint64_t wire = wire_size(s, e.bytes.size() + 38) + (e.has_header ? 0 : 18);
            const uint64_t delay = tolm_bud_wire_pacer_delay(&burst, wire, now);
            if (delay != 0) {
                s->next_video_us = now + delay;
                ++s->counters.video_pacer_waits;
                if (tracing && e.has_header) trace_deferred(s, e.frame_id, e.stream);
                break;
            }
            tolm_bud_wire_pacer_charge(&burst, wire, now);
            const uint64_t n = seal_video(s, e.sequence, e.bytes.data(), e.bytes.size(),
                                          e.has_header, slots[sealed]);
            if (n == 0) {
                s->next_video_us = now + kRetryWaitUs;
                break;
            }
            datagrams[sealed] = slots[sealed];
            lengths[sealed] = n;
            traced[sealed] = {e.frame_id, e.stream, e.sequence, wire_size(s, n), 0};
            framed[sealed] = e.has_header;
            deadline = std::min(deadline, e.deadline_us);
            ++sealed;
        }
        if (sealed == 0) break;
        TolmBudBatchTrace batch_trace{};
        batch_trace.clock = tolm_bud_socket_now_us;
        uint64_t unconfirmed = 0;
        const uint64_t sent =
            send_batch_ex(s, datagrams, lengths, sealed,
                          deadline != kNoDeadline ? deadline : now + kDrainWindowUs,
                          tracing ? &batch_trace : nullptr, &unconfirmed);
        if (tracing) trace_sent_burst(s, traced, framed, sealed, sent, batch_trace, now);
        for (uint64_t i = 0; i < sent; ++i) {
            VideoEntry& e = s->video_pending.front();
            charge_wire(s, lengths[i]);
            {
                std::lock_guard<std::mutex> lock(s->pacer_mu);
                tolm_bud_wire_pacer_charge(&s->burst_pacer, wire_size(s, lengths[i]), now);
            }
            s->counters.video_bytes += lengths[i];
            ++s->counters.video_packets_sent;
            if (e.has_header) ++s->counters.video_chunks_sent;
            s->last_video_send_us = now;
            if (s->congestion != nullptr) {
                tolm_bud_video_congestion_on_sent(s->congestion, e.sequence,
                                                  wire_size(s, lengths[i]), now);
            }
            if (e.has_header && s->send_channel != nullptr) {
                const uint64_t expiry = e.deadline_us != kNoDeadline && e.deadline_us > now
                                            ? e.deadline_us
                                            : now + kRetryKeepUs;
                tolm_bud_video_channel_remember_sent(s->send_channel, e.sequence, e.bytes.data(),
                                                     e.bytes.size(), now, expiry);
            }
            s->video_pending.pop_front();
        }
        drop_unconfirmed(s, unconfirmed);
        recompute_min_deadline(s);
        if (sent == 0) {
            s->next_video_us = now + kRetryWaitUs;
            return;
        }
        now = now_us();
        if (sent < sealed) break;
    }
    s->next_video_us = s->video_pending.empty() ? 0 : std::max(s->next_video_us, now);
}

void handle_video_packet(TolmBudSession* s, const TolmBudHeader& h, const uint8_t* p,
                         uint64_t len) {
    s->last_video_arrival_us = now_us();
    if (h.has_media_metadata) {
        record_video_arrival(s, h, h.timestamp);
        std::lock_guard<std::mutex> lock(s->state_mu);
        push_video(s, p, len);
        return;
    }
    if (s->recv_channel == nullptr) {
        s->recv_channel = tolm_bud_video_channel_create();
        if (s->recv_channel == nullptr) return;
        tolm_bud_video_channel_receive_floor(s->recv_channel, video_receive_floor(s));
    }
    if (tolm_bud_video_channel_receive(s->recv_channel, h.sequence, p, len, s, deliver_compact,
                                       s) != 0) {
        return;
    }
    // A full header carries the frame's capture timestamp (header bytes 22 to 29).
    const bool full = len > 30 && (p[0] & 0x80) != 0;
    record_video_arrival(s, h, full ? tolm::video::get_be(p + 23, 8) : 0);
    record_video_receipt(s, h.sequence, len > 0 && (p[0] & 0x02) != 0);
}

void handle_repair_request(TolmBudSession* s, const uint8_t* p, uint64_t len) {
    if (len >= 1 && p[0] == 0x41) {
        handle_audio_request(s, p, len);
        return;
    }
    if (len < 2 || p[0] != kRepairVideo || p[1] == 0 || p[1] > kRepairVideoMax ||
        len != 2 + 4 * uint64_t{p[1]}) {
        return;
    }
    std::lock_guard<std::mutex> lock(s->state_mu);
    ++s->counters.repair_requests_received;
    for (uint32_t i = 0; i < p[1]; ++i) {
        retry_sequence(s, static_cast<uint32_t>(tolm::video::get_be(p + 2 + 4 * i, 4)), 1);
    }
}

void video_periodic(TolmBudSession* s) {
    {
        std::lock_guard<std::mutex> lock(s->state_mu);
        drain_video(s, 0);
        repair_video(s);
        advance_floor(s);
    }
    request_metadata(s);
}

void clear_video(TolmBudSession* s) {
    for (const auto& e : s->video_pending) abandon(s, e.sequence);
    s->video_pending.clear();
    for (auto& st : s->streams) st = StreamState{};
    s->video_min_deadline_us = kNoDeadline;
    s->next_video_us = 0;
    if (s->send_channel != nullptr) tolm_bud_video_channel_reset(s->send_channel);
    s->retry_backoff_us = 0;
    s->floor_scan_us = s->repair_scan_us = s->pressure_scan_us = 0;
    s->recovery_pressure = 0;
    s->acked_floor = s->sequence[0] + 1;
    if (s->congestion != nullptr) {
        tolm_bud_video_congestion_retire_before(s->congestion, s->acked_floor);
    }
}

void destroy_video(TolmBudSession* s) {
    tolm_bud_video_channel_destroy(s->send_channel);
    tolm_bud_video_channel_destroy(s->recv_channel);
    tolm_bud_video_congestion_destroy(s->congestion);
    s->send_channel = s->recv_channel = nullptr;
    s->congestion = nullptr;
}

}  // namespace tolm::bud

using namespace tolm::bud;

extern "C" {

int tolm_bud_session_send_video_datagram_parts_batch(TolmBudSession* s,
                                                     const TolmQuicVideoDatagramPart* parts,
                                                     uint32_t count) {
    if (s == nullptr || parts == nullptr || count == 0 || count > kVideoBatchMax) return -1;
    uint32_t admission = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const auto& part = parts[i];
        if (part.header == nullptr || (part.payload == nullptr && part.payload_length != 0) ||
            tolm_bud_video_channel_validate_header(part.header) != 0) {
            return -1;
        }
        if (part.payload_length > TOLM_BUD_VIDEO_CHANNEL_FULL_PAYLOAD) return -3;
        if (part.admission_budget_us != 0 &&
            (admission == 0 || part.admission_budget_us < admission)) {
            admission = part.admission_budget_us;
        }
    }
    const uint64_t start = now_us();
    const uint64_t admission_deadline = admission != 0 ? start + admission : 0;
    std::unique_lock<std::mutex> lock(s->state_mu, std::defer_lock);
    if (admission_deadline == 0) {
        lock.lock();
    } else {
        // A media worker does not wait behind a long drain beyond its budget.
        while (!lock.try_lock()) {
            if (now_us() > admission_deadline) return -4;
            sched_yield();
        }
    }
    const int rc = batch_locked(s, parts, count, start, admission_deadline);
    lock.unlock();
    if (rc == 0) tolm_bud_socket_interrupt_wait(s->socket);
    return rc;
}

int tolm_bud_session_send_video_datagram_parts(TolmBudSession* s, const TolmVideoHeader* header,
                                               const uint8_t* payload, uint64_t length) {
    TolmQuicVideoDatagramPart part{header, payload, length, 0, 0, 0};
    return tolm_bud_session_send_video_datagram_parts_batch(s, &part, 1);
}

int tolm_bud_session_send_video(TolmBudSession* s, const uint8_t* datagram, uint64_t length) {
    if (s == nullptr || datagram == nullptr || length == 0) return -1;
    TolmVideoHeader h{};
    const uint8_t* payload = nullptr;
    uint64_t plen = 0;
    if (tolm_video_decode_datagram(datagram, length, &h, &payload, &plen) == 0) {
        return tolm_bud_session_send_video_datagram_parts(s, &h, payload, plen);
    }
    std::lock_guard<std::mutex> lock(s->state_mu);
    if (s->video_blocked) return 0;
    TolmBudEndpoint to{};
    if ((!crypto_ready(s) && !crypto_early_ready(s)) || !current_endpoint(s, &to)) return -6;
    const int rc =
        queue_entry(s, nullptr, datagram, length, kNoDeadline, now_us(), kVideoPendingMax);
    if (rc == 0) drain_video(s, 0);
    return rc;
}

}  // extern "C"
