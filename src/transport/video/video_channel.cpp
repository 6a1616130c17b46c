#include "transport/video/video_channel.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <random>

using tolm::video::get_be;
using tolm::video::put_be;

namespace {

constexpr std::uint32_t kSlots = TOLM_BUD_VIDEO_CHANNEL_SLOTS;
constexpr std::uint64_t kHeader = TOLM_VIDEO_HEADER_SIZE;
constexpr std::uint32_t kBuckets = 8192;  // power of two, twice the slots
constexpr std::uint32_t kWords = (kSlots + 63) / 64;
// Sequence steps of the highest delivered that are checked one by one against the
// parked store; larger steps scan it.
constexpr std::uint32_t kStepLookups = 512;

bool before(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(a - b) < 0;
}

struct TxMeta {
    bool valid;
    bool prepared;
    std::uint32_t sequence;
    std::uint64_t time_us;
    TolmVideoHeader header;
};

struct SentSlot {
    bool valid, acked, retried, has_reference, full_header;
    std::uint8_t stream;
    std::uint32_t frame;
    std::uint32_t retries;
    std::uint32_t sequence;
    std::uint32_t ack_mark;
    std::uint64_t first_sent_us, last_sent_us, expiry_us;
    std::uint32_t length;
    std::uint8_t bytes[TOLM_BUD_VIDEO_CHANNEL_MAX_PACKET];
};

struct RxMeta {
    bool valid;
    std::uint32_t sequence;
    void* user;
    TolmVideoHeader header;
};

struct Pending {
    void* user;
    std::uint32_t length;
    std::uint8_t bytes[TOLM_BUD_VIDEO_CHANNEL_MAX_PACKET];
};

// Sequence -> slot chains. Links hold slot + 1 so an all-zero index is empty.
struct SlotIndex {
    std::uint16_t head[kBuckets];
    std::uint16_t next[kSlots];
};

void index_add(SlotIndex& ix, std::uint32_t bucket, std::uint32_t slot) {
    ix.next[slot] = ix.head[bucket];
    ix.head[bucket] = static_cast<std::uint16_t>(slot + 1);
}

void index_remove(SlotIndex& ix, std::uint32_t bucket, std::uint32_t slot) {
    std::uint16_t* link = &ix.head[bucket];
    while (*link != 0 && *link != slot + 1) link = &ix.next[*link - 1];
    if (*link != 0) *link = ix.next[slot];
}

struct Bits {
    std::uint64_t w[kWords];
    bool test(std::uint32_t i) const { return (w[i / 64] >> (i % 64)) & 1; }
    void set(std::uint32_t i) { w[i / 64] |= std::uint64_t{1} << (i % 64); }
    void clear(std::uint32_t i) { w[i / 64] &= ~(std::uint64_t{1} << (i % 64)); }
    // First set bit at or after `from` (kSlots when none).
    std::uint32_t next_set(std::uint32_t from) const {
        for (std::uint32_t k = from / 64; k < kWords && from < kSlots; ++k) {
            std::uint64_t v = w[k];
            if (k == from / 64) v &= ~std::uint64_t{0} << (from % 64);
            if (v != 0)
                return std::min(kSlots, k * 64 + static_cast<std::uint32_t>(__builtin_ctzll(v)));
        }
        return kSlots;
    }
    std::uint32_t first_clear() const {
        for (std::uint32_t k = 0; k < kWords; ++k)
            if (~w[k] != 0)
                return std::min(kSlots,
                                k * 64 + static_cast<std::uint32_t>(__builtin_ctzll(~w[k])));
        return kSlots;
    }
};

}  // namespace

struct TolmBudVideoChannel {
    // Sending side.
    TxMeta tx_meta[kSlots];
    std::uint32_t tx_cursor;
    std::uint32_t tx_last;  // most recently written entry
    bool tx_any;
    SentSlot sent[kSlots];
    bool active;
    std::uint32_t highest;    // highest remembered sequence
    std::uint32_t head_slot;  // slot of the highest
    bool have_acked;
    std::uint32_t highest_acked;
    std::uint32_t recent_acks[3];
    std::uint32_t recent_pos;
    std::uint32_t ack_count;  // saturates at 3
    bool gap_known;
    std::uint32_t gap_cumulative, gap_highest;
    std::uint32_t retry_cursor;
    // Receiving side.
    std::uint32_t hash_key;  // kept across reset: peers cannot aim at one index bucket
    RxMeta rx_meta[kSlots];
    std::uint32_t rx_cursor;
    SlotIndex rx_index;  // sequence of each valid header entry
    Pending pending[kSlots];
    std::uint32_t pending_count;
    std::uint32_t pending_seq[kSlots];
    std::uint32_t pending_ref[kSlots];  // sequence of the header each parked packet needs
    SlotIndex pending_by_seq, pending_by_ref;
    Bits pending_used;
    // Parked packets whose next attempt may do something other than wait: their header
    // is here, or they became old or delivered. The rest wait for a header and are not
    // visited when parked packets are retried.
    Bits pending_live;
    std::uint32_t delivered[TOLM_BUD_VIDEO_CHANNEL_DELIVERED];
    bool delivered_valid[TOLM_BUD_VIDEO_CHANNEL_DELIVERED];
    bool have_delivered;
    std::uint32_t highest_delivered;
    std::uint32_t rx_floor;
};

namespace {

std::uint32_t h_counter(const TolmVideoHeader* h) {
    return static_cast<std::uint32_t>(get_be(h->bytes, 4));
}
std::uint32_t h_frame(const TolmVideoHeader* h) {
    return static_cast<std::uint32_t>(get_be(h->bytes + 4, 4));
}
std::uint16_t h_index(const TolmVideoHeader* h) {
    return static_cast<std::uint16_t>(get_be(h->bytes + 12, 2));
}
std::uint16_t h_count(const TolmVideoHeader* h) {
    return static_cast<std::uint16_t>(get_be(h->bytes + 14, 2));
}
std::uint8_t h_stream(const TolmVideoHeader* h) {
    return h->bytes[16];
}
std::uint8_t h_kind(const TolmVideoHeader* h) {
    return h->bytes[17];
}

// Same frame and layout: everything but packet counter, index and kind.
bool same_frame_fields(const TolmVideoHeader* a, const TolmVideoHeader* b) {
    return std::memcmp(a->bytes + 4, b->bytes + 4, 8) == 0 &&
           std::memcmp(a->bytes + 14, b->bytes + 14, 3) == 0 &&
           std::memcmp(a->bytes + 18, b->bytes + 18, 12) == 0;
}

// Checks the framing of a channel packet; on success tells whether it is full form.
int check_packet(const std::uint8_t* p, std::uint64_t len, bool* full) {
    if (p == nullptr || len == 0 || len > TOLM_BUD_VIDEO_CHANNEL_MAX_PACKET) return -1;
    if (p[0] & 0x70) return -1;
    if (p[0] & 0x80) {
        if (len < TOLM_BUD_VIDEO_CHANNEL_FULL_PREFIX) return -1;
        TolmVideoHeader h;
        std::memcpy(h.bytes, p + 1, kHeader);
        if (tolm_bud_video_channel_validate_header(&h) != 0) return -1;
        if ((p[0] & 0x0F) != h_kind(&h)) return -1;
        *full = true;
        return 0;
    }
    if (len < TOLM_BUD_VIDEO_CHANNEL_COMPACT_PREFIX || get_be(p + 1, 2) == 0) return -1;
    *full = false;
    return 0;
}

// Sent-store slot of a sequence inside the window, or null.
SentSlot* window_slot(TolmBudVideoChannel* c, std::uint32_t seq) {
    if (!c->active) return nullptr;
    std::uint32_t back = c->highest - seq;
    if (before(c->highest, seq) || back >= kSlots) return nullptr;
    return &c->sent[(c->head_slot + kSlots - back) % kSlots];
}

// A valid slot that really holds this sequence.
SentSlot* held_slot(TolmBudVideoChannel* c, std::uint32_t seq) {
    SentSlot* s = window_slot(c, seq);
    return (s != nullptr && s->valid && s->sequence == seq) ? s : nullptr;
}

TxMeta* tx_find(TolmBudVideoChannel* c, std::uint32_t seq) {
    for (auto& e : c->tx_meta)
        if (e.valid && e.sequence == seq) return &e;
    return nullptr;
}

TxMeta* tx_store(TolmBudVideoChannel* c, std::uint32_t seq, const TolmVideoHeader* h,
                 std::uint64_t time_us, bool prepared) {
    TxMeta* e = tx_find(c, seq);
    if (e == nullptr) {
        e = &c->tx_meta[c->tx_cursor];
        c->tx_cursor = (c->tx_cursor + 1) % kSlots;
        e->prepared = false;
    }
    e->valid = true;
    e->prepared = e->prepared || prepared;
    e->sequence = seq;
    e->time_us = time_us;
    e->header = *h;
    c->tx_last = static_cast<std::uint32_t>(e - c->tx_meta);
    c->tx_any = true;
    return e;
}

void record_ack(TolmBudVideoChannel* c, SentSlot* s) {
    s->acked = true;
    if (!c->have_acked || before(c->highest_acked, s->sequence)) c->highest_acked = s->sequence;
    c->have_acked = true;
    c->recent_acks[c->recent_pos] = s->sequence;
    c->recent_pos = (c->recent_pos + 1) % 3;
    if (c->ack_count < 3) ++c->ack_count;
}

std::uint64_t short_wait(std::uint64_t r) {
    return std::min<std::uint64_t>(r > 8003 ? r / 4 : 2000, 10000);
}

// Eligibility of a held slot for a retry now; expired slots are invalidated.
bool eligible(TolmBudVideoChannel* c, SentSlot* s, std::uint64_t now, std::uint64_t r, bool force) {
    if (!c->active || s == nullptr || !s->valid) return false;
    if (s->expiry_us <= now) {
        s->valid = false;
        return false;
    }
    const std::uint64_t f = r == 0 ? 100000 : r;
    std::uint64_t wait;
    if (s->acked) {
        if (!force || !s->full_header) return false;
        wait = short_wait(r);
    } else if (force) {
        wait = short_wait(r);
    } else if (s->retries > 0) {
        const std::uint64_t k = s->retries;
        const std::uint64_t h = std::max<std::uint64_t>((2 * k + 2) * f, 50000);
        wait = k < 1000000 / (2 * f) ? std::min<std::uint64_t>(h, 1000000) + 30000 : 1030000;
    } else if (c->gap_known && !before(s->sequence, c->gap_cumulative) &&
               before(s->sequence, c->gap_highest)) {
        wait = 0;
    } else {
        bool long_wait = c->ack_count < 3;
        for (std::uint32_t i = 0; i < 3 && !long_wait; ++i)
            if (!before(s->sequence, c->recent_acks[i])) long_wait = true;
        if (long_wait) {
            const std::uint64_t g = f <= 25000 ? 50000 : 2 * f;
            wait = f > 500000 ? 1030000 : std::min<std::uint64_t>(g, 1000000) + 30000;
        } else {
            wait = short_wait(r);
        }
    }
    return now >= s->last_sent_us && now - s->last_sent_us >= wait;
}

std::uint32_t bucket(const TolmBudVideoChannel* c, std::uint32_t seq) {
    std::uint32_t x = seq ^ c->hash_key;
    x = (x ^ (x >> 16)) * 0x85EBCA6Bu;
    x = (x ^ (x >> 13)) * 0xC2B2AE35u;
    return (x ^ (x >> 16)) & (kBuckets - 1);
}

RxMeta* rx_find(TolmBudVideoChannel* c, std::uint32_t seq) {
    for (std::uint16_t l = c->rx_index.head[bucket(c, seq)]; l != 0; l = c->rx_index.next[l - 1])
        if (c->rx_meta[l - 1].sequence == seq) return &c->rx_meta[l - 1];
    return nullptr;
}

// Parked slot holding this sequence, or kSlots.
std::uint32_t pending_find(const TolmBudVideoChannel* c, std::uint32_t seq) {
    for (std::uint16_t l = c->pending_by_seq.head[bucket(c, seq)]; l != 0;
         l = c->pending_by_seq.next[l - 1])
        if (c->pending_seq[l - 1] == seq) return l - 1;
    return kSlots;
}

void pending_free(TolmBudVideoChannel* c, std::uint32_t slot) {
    c->pending_used.clear(slot);
    c->pending_live.clear(slot);
    index_remove(c->pending_by_seq, bucket(c, c->pending_seq[slot]), slot);
    index_remove(c->pending_by_ref, bucket(c, c->pending_ref[slot]), slot);
    --c->pending_count;
}

// A header for `ref` arrived: the packets that reference it can be delivered.
void wake_referencing(TolmBudVideoChannel* c, std::uint32_t ref) {
    for (std::uint16_t l = c->pending_by_ref.head[bucket(c, ref)]; l != 0;
         l = c->pending_by_ref.next[l - 1])
        if (c->pending_ref[l - 1] == ref) c->pending_live.set(l - 1);
}

bool too_old(const TolmBudVideoChannel* c, std::uint32_t seq) {
    return c->have_delivered && static_cast<std::int32_t>(c->highest_delivered - seq) > 4095;
}

// `seq` was delivered, possibly raising the highest delivered from `old_highest`: wake
// the parked copy of it and the packets that just fell too far behind.
void wake_after_delivery(TolmBudVideoChannel* c, std::uint32_t seq, bool had,
                         std::uint32_t old_highest) {
    if (const std::uint32_t slot = pending_find(c, seq); slot < kSlots) c->pending_live.set(slot);
    const std::uint32_t step = c->highest_delivered - old_highest;
    if (had && step == 0) return;
    if (had && step <= kStepLookups) {
        // Newly too old: highest - seq went from at most 4095 to 4096..4095 + step.
        for (std::uint32_t back = 4096; back < 4096 + step; ++back)
            if (const std::uint32_t slot = pending_find(c, c->highest_delivered - back);
                slot < kSlots)
                c->pending_live.set(slot);
        return;
    }
    for (std::uint32_t slot = c->pending_used.next_set(0); slot < kSlots;
         slot = c->pending_used.next_set(slot + 1))
        if (too_old(c, c->pending_seq[slot])) c->pending_live.set(slot);
}

bool already_delivered(const TolmBudVideoChannel* c, std::uint32_t seq) {
    const std::uint32_t i = seq % TOLM_BUD_VIDEO_CHANNEL_DELIVERED;
    return c->delivered_valid[i] && c->delivered[i] == seq;
}

// One delivery attempt: 0 delivered or dropped, -1 invalid, -6 no header, -4 refused.
int deliver_one(TolmBudVideoChannel* c, std::uint32_t seq, const std::uint8_t* p, std::uint64_t len,
                TolmBudVideoChannelDeliver deliver, void* context) {
    bool full = false;
    if (check_packet(p, len, &full) != 0) return -1;
    const std::uint32_t ref_seq = full ? seq : seq - static_cast<std::uint32_t>(get_be(p + 1, 2));
    RxMeta* ref = rx_find(c, ref_seq);
    if (before(seq, c->rx_floor)) return 0;
    if (too_old(c, seq)) return 0;
    if (already_delivered(c, seq)) return 0;
    if (ref == nullptr) return -6;
    TolmVideoHeader h = ref->header;
    const std::uint64_t prefix =
        full ? TOLM_BUD_VIDEO_CHANNEL_FULL_PREFIX : TOLM_BUD_VIDEO_CHANNEL_COMPACT_PREFIX;
    if (!full) {
        const std::uint16_t index = static_cast<std::uint16_t>(get_be(p + 3, 2));
        const std::uint16_t ref_index = h_index(&h);
        if (index < ref_index) return -1;
        put_be(h.bytes, 4, h_counter(&h) + (index - ref_index));
        put_be(h.bytes + 12, 2, index);
        h.bytes[17] = p[0] & 0x0F;
        if (tolm_bud_video_channel_validate_header(&h) != 0) return -1;
    }
    if (deliver == nullptr || deliver(context, &h, p + prefix, len - prefix) != 0) return -4;
    const std::uint32_t i = seq % TOLM_BUD_VIDEO_CHANNEL_DELIVERED;
    c->delivered[i] = seq;
    c->delivered_valid[i] = true;
    const bool had = c->have_delivered;
    const std::uint32_t old_highest = c->highest_delivered;
    if (!c->have_delivered || before(c->highest_delivered, seq)) c->highest_delivered = seq;
    c->have_delivered = true;
    wake_after_delivery(c, seq, had, old_highest);
    return 0;
}

// One pass over the parked store in slot order. Only live slots are tried: any other
// would wait again, untouched. Deliveries during the pass wake slots further on, which
// this pass still reaches, as a walk over every slot would.
void retry_pending(TolmBudVideoChannel* c, TolmBudVideoChannelDeliver deliver, void* context) {
    for (std::uint32_t slot = c->pending_live.next_set(0); slot < kSlots && c->pending_count > 0;
         slot = c->pending_live.next_set(slot + 1)) {
        const Pending& q = c->pending[slot];
        const int rc = deliver_one(c, c->pending_seq[slot], q.bytes, q.length, deliver, context);
        if (rc == 0 || rc == -1)
            pending_free(c, slot);
        else if (rc == -6)
            c->pending_live.clear(slot);
    }
}

// `live`: the packet has its header but the consumer refused it.
int park(TolmBudVideoChannel* c, std::uint32_t seq, const std::uint8_t* p, std::uint64_t len,
         void* user, bool live) {
    if (const std::uint32_t slot = pending_find(c, seq); slot < kSlots) {
        const Pending& q = c->pending[slot];
        return (q.length == len && std::memcmp(q.bytes, p, len) == 0) ? 0 : -1;
    }
    const std::uint32_t slot = c->pending_used.first_clear();
    if (slot >= kSlots) return -4;
    std::uint32_t ref = 0;
    tolm_bud_video_channel_metadata_sequence(seq, p, len, &ref);
    Pending& q = c->pending[slot];
    q.user = user;
    q.length = static_cast<std::uint32_t>(len);
    std::memcpy(q.bytes, p, len);
    c->pending_seq[slot] = seq;
    c->pending_ref[slot] = ref;
    index_add(c->pending_by_seq, bucket(c, seq), slot);
    index_add(c->pending_by_ref, bucket(c, ref), slot);
    c->pending_used.set(slot);
    if (live) c->pending_live.set(slot);
    ++c->pending_count;
    return 0;
}

int retire(TolmBudVideoChannel* c, const TolmVideoHeader* key, TolmBudVideoChannelRetired cb,
           void* user) {
    if (c == nullptr || key == nullptr || tolm_bud_video_channel_validate_header(key) != 0)
        return -1;
    if (h_index(key) != 0 || (h_kind(key) & 12) != 4 || (key->bytes[18] & 1) == 0) return -1;
    const std::uint8_t stream = h_stream(key);
    const std::uint32_t frame = h_frame(key);
    for (auto& s : c->sent) {
        if (s.valid && s.has_reference && s.stream == stream && before(s.frame, frame)) {
            s.valid = false;
            if (cb != nullptr) cb(user, s.sequence);
        }
    }
    for (auto& e : c->tx_meta)
        if (e.valid && h_stream(&e.header) == stream && before(h_frame(&e.header), frame))
            e.valid = false;
    return 0;
}

}  // namespace

int tolm_bud_video_channel_validate_header(const TolmVideoHeader* h) {
    if (h == nullptr) return -1;
    const std::uint32_t count = h_count(h), index = h_index(h), kind = h_kind(h);
    if (count < 1 || count > TOLM_VIDEO_MAX_CHUNKS || kind > 15) return -1;
    if (kind <= 7) return index < count ? 0 : -1;
    return (index >= count && index < count + 255) ? 0 : -1;
}

int tolm_bud_video_channel_metadata_sequence(std::uint32_t sequence, const std::uint8_t* packet,
                                             std::uint64_t length, std::uint32_t* out) {
    bool full = false;
    if (out == nullptr || check_packet(packet, length, &full) != 0) return -1;
    *out = full ? sequence : sequence - static_cast<std::uint32_t>(get_be(packet + 1, 2));
    return 0;
}

TolmBudVideoChannel* tolm_bud_video_channel_create() {
    auto* c = new (std::nothrow) TolmBudVideoChannel;
    if (c == nullptr) return nullptr;
    c->hash_key = 0;
    tolm_bud_video_channel_reset(c);
    try {
        c->hash_key = std::random_device{}();
    } catch (...) {
        c->hash_key = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(c) >> 4);
    }
    return c;
}

void tolm_bud_video_channel_destroy(TolmBudVideoChannel* channel) {
    delete channel;
}

void tolm_bud_video_channel_reset(TolmBudVideoChannel* channel) {
    if (channel == nullptr) return;
    const std::uint32_t key = channel->hash_key;
    std::memset(static_cast<void*>(channel), 0, sizeof(*channel));
    channel->hash_key = key;
}

int tolm_bud_video_channel_prepare_metadata(TolmBudVideoChannel* c, std::uint32_t sequence,
                                            const TolmVideoHeader* header) {
    if (c == nullptr || tolm_bud_video_channel_validate_header(header) != 0) return -1;
    tx_store(c, sequence, header, 0, true);
    return 0;
}

void tolm_bud_video_channel_clear_tx_metadata(TolmBudVideoChannel* c) {
    if (c == nullptr) return;
    std::memset(static_cast<void*>(c->tx_meta), 0, sizeof(c->tx_meta));
    c->tx_cursor = c->tx_last = 0;
    c->tx_any = false;
}

int tolm_bud_video_channel_encode(TolmBudVideoChannel* c, std::uint32_t sequence,
                                  const TolmVideoHeader* header, const std::uint8_t* payload,
                                  std::uint64_t length, std::uint8_t* out, std::uint64_t capacity,
                                  std::uint64_t* written) {
    if (c == nullptr || out == nullptr || written == nullptr ||
        (payload == nullptr && length > 0) || tolm_bud_video_channel_validate_header(header) != 0)
        return -1;
    const TxMeta* ref = nullptr;
    for (std::uint32_t n = 0; c->tx_any && n < kSlots && ref == nullptr; ++n) {
        const TxMeta& e = c->tx_meta[(c->tx_last + kSlots - n) % kSlots];
        if (!e.valid || !same_frame_fields(&e.header, header)) continue;
        if (!e.prepared && held_slot(c, e.sequence) == nullptr) continue;
        if (e.sequence == sequence || sequence - e.sequence >= 65536) continue;
        if (h_index(header) < h_index(&e.header)) continue;
        if (h_counter(header) - h_counter(&e.header) !=
            static_cast<std::uint32_t>(h_index(header) - h_index(&e.header)))
            continue;
        ref = &e;
    }
    const std::uint64_t prefix =
        ref ? TOLM_BUD_VIDEO_CHANNEL_COMPACT_PREFIX : TOLM_BUD_VIDEO_CHANNEL_FULL_PREFIX;
    const std::uint64_t limit =
        ref ? TOLM_BUD_VIDEO_CHANNEL_COMPACT_PAYLOAD : TOLM_BUD_VIDEO_CHANNEL_FULL_PAYLOAD;
    if (length > limit || capacity < prefix + length) return -3;
    if (ref != nullptr) {
        out[0] = h_kind(header);
        put_be(out + 1, 2, sequence - ref->sequence);
        put_be(out + 3, 2, h_index(header));
    } else {
        out[0] = static_cast<std::uint8_t>(0x80 | h_kind(header));
        std::memcpy(out + 1, header->bytes, kHeader);
    }
    if (length > 0) std::memcpy(out + prefix, payload, length);
    *written = prefix + length;
    return 0;
}

int tolm_bud_video_channel_remember_sent(TolmBudVideoChannel* c, std::uint32_t sequence,
                                         const std::uint8_t* packet, std::uint64_t length,
                                         std::uint64_t sent_us, std::uint64_t expiry_us) {
    bool full = false;
    if (c == nullptr || expiry_us <= sent_us || check_packet(packet, length, &full) != 0) return -1;
    if (!c->active) {
        c->active = true;
        c->highest = sequence;
        c->head_slot = 0;
    } else if (before(c->highest, sequence)) {
        const std::uint32_t d = sequence - c->highest;
        if (d >= kSlots)
            for (auto& s : c->sent) s.valid = false;
        c->head_slot = (c->head_slot + d % kSlots) % kSlots;
        c->highest = sequence;
    } else if (c->highest - sequence >= kSlots) {
        return -1;
    }
    SentSlot* s = window_slot(c, sequence);
    std::memset(static_cast<void*>(s), 0, sizeof(*s));
    s->valid = true;
    s->sequence = sequence;
    s->first_sent_us = s->last_sent_us = sent_us;
    s->expiry_us = expiry_us;
    s->length = static_cast<std::uint32_t>(length);
    std::memcpy(s->bytes, packet, length);
    if (full) {
        TolmVideoHeader h;
        std::memcpy(h.bytes, packet + 1, kHeader);
        s->has_reference = s->full_header = true;
        s->stream = h_stream(&h);
        s->frame = h_frame(&h);
        tx_store(c, sequence, &h, sent_us, false);
        return 0;
    }
    const std::uint32_t ref_seq = sequence - static_cast<std::uint32_t>(get_be(packet + 1, 2));
    if (const TxMeta* e = tx_find(c, ref_seq)) {
        s->has_reference = true;
        s->stream = h_stream(&e->header);
        s->frame = h_frame(&e->header);
    } else if (const SentSlot* r = held_slot(c, ref_seq); r != nullptr && r->has_reference) {
        s->has_reference = true;
        s->stream = r->stream;
        s->frame = r->frame;
    }
    return 0;
}

int tolm_bud_video_channel_retire_before_keyframe(TolmBudVideoChannel* c,
                                                  const TolmVideoHeader* key) {
    return retire(c, key, nullptr, nullptr);
}

int tolm_bud_video_channel_retire_before_keyframe_notify(TolmBudVideoChannel* c,
                                                         const TolmVideoHeader* key,
                                                         TolmBudVideoChannelRetired callback,
                                                         void* user) {
    return retire(c, key, callback, user);
}

int tolm_bud_video_channel_ack(TolmBudVideoChannel* c, std::uint32_t sequence) {
    if (c == nullptr) return -1;
    SentSlot* s = held_slot(c, sequence);
    if (s == nullptr || s->acked) return -6;
    record_ack(c, s);
    return 0;
}

int tolm_bud_video_channel_on_ack(TolmBudVideoChannel* c, const TolmBudVideoAck* ack) {
    if (c == nullptr || tolm_bud_video_ack_validate(ack) != 0) return -1;
    if (held_slot(c, ack->highest) == nullptr) return -6;
    // Walk oldest to newest so the recent-ack ring ends with the newest.
    for (std::uint32_t back = kSlots; back-- > 0;) {
        SentSlot* s = held_slot(c, c->highest - back);
        if (s != nullptr && !s->acked && tolm_bud_video_ack_contains(ack, s->sequence) == 1)
            record_ack(c, s);
    }
    if (static_cast<std::int32_t>(ack->highest - ack->cumulative) > 2 &&
        (!c->gap_known || before(c->gap_highest, ack->highest))) {
        c->gap_known = true;
        c->gap_cumulative = ack->cumulative;
        c->gap_highest = ack->highest;
    }
    return 0;
}

std::uint32_t tolm_bud_video_channel_floor(TolmBudVideoChannel* c, std::uint64_t now_us,
                                           std::uint32_t floor) {
    if (c == nullptr) return floor;
    std::uint32_t result = floor;
    for (auto& s : c->sent) {
        if (!s.valid) continue;
        if (held_slot(c, s.sequence) != &s || s.expiry_us <= now_us) {
            s.valid = false;
            continue;
        }
        if (!s.acked && before(s.sequence, result)) result = s.sequence;
    }
    return result;
}

int tolm_bud_video_channel_prepare_retry(TolmBudVideoChannel* c, std::uint32_t sequence,
                                         std::uint64_t now_us, std::uint64_t rtt_us, int force,
                                         std::uint8_t* out, std::uint64_t capacity,
                                         std::uint64_t* written) {
    if (c == nullptr || out == nullptr || written == nullptr) return -1;
    SentSlot* s = held_slot(c, sequence);
    if (!eligible(c, s, now_us, rtt_us, force != 0)) return -6;
    if (capacity < s->length) return -3;
    std::memcpy(out, s->bytes, s->length);
    *written = s->length;
    return 0;
}

int tolm_bud_video_channel_retry_sent(TolmBudVideoChannel* c, std::uint32_t sequence,
                                      std::uint64_t now_us) {
    if (c == nullptr) return -1;
    SentSlot* s = held_slot(c, sequence);
    if (s == nullptr) return -6;
    s->last_sent_us = now_us;
    if (s->retries != 0xFFFFFFFFu) ++s->retries;
    s->retried = true;
    if (c->gap_known)
        s->ack_mark = c->gap_highest;
    else if (c->ack_count > 0)
        s->ack_mark = c->highest_acked;
    return 0;
}

int tolm_bud_video_channel_retry(TolmBudVideoChannel* c, std::uint32_t sequence,
                                 std::uint64_t now_us, std::uint64_t rtt_us, int force,
                                 std::uint8_t* out, std::uint64_t capacity,
                                 std::uint64_t* written) {
    const int rc = tolm_bud_video_channel_prepare_retry(c, sequence, now_us, rtt_us, force, out,
                                                        capacity, written);
    return rc != 0 ? rc : tolm_bud_video_channel_retry_sent(c, sequence, now_us);
}

int tolm_bud_video_channel_next_retry(TolmBudVideoChannel* c, std::uint64_t now_us,
                                      std::uint64_t rtt_us, std::uint32_t* out_sequence) {
    if (c == nullptr || out_sequence == nullptr || !c->active) return 0;
    for (std::uint32_t n = 0; n < kSlots; ++n) {
        SentSlot* s = &c->sent[c->retry_cursor];
        c->retry_cursor = (c->retry_cursor + 1) % kSlots;
        if (s->valid && held_slot(c, s->sequence) == s && eligible(c, s, now_us, rtt_us, false)) {
            *out_sequence = s->sequence;
            return 1;
        }
    }
    return 0;
}

std::uint32_t tolm_bud_video_channel_recovery_pressure(TolmBudVideoChannel* c,
                                                       std::uint64_t now_us) {
    if (c == nullptr) return 0;
    std::uint32_t count = 0;
    for (auto& s : c->sent) {
        if (!s.valid) continue;
        if (s.expiry_us <= now_us) {
            s.valid = false;
            continue;
        }
        if (!c->active || held_slot(c, s.sequence) != &s || s.acked) continue;
        const bool in_gap = c->gap_known && !before(s.sequence, c->gap_cumulative) &&
                            before(s.sequence, c->gap_highest);
        if (s.retried || in_gap) ++count;
    }
    return count;
}

int tolm_bud_video_channel_receive(TolmBudVideoChannel* c, std::uint32_t sequence,
                                   const std::uint8_t* packet, std::uint64_t length, void* user,
                                   TolmBudVideoChannelDeliver deliver, void* context) {
    bool full = false;
    if (c == nullptr || check_packet(packet, length, &full) != 0) return -1;
    if (full) {
        TolmVideoHeader h;
        std::memcpy(h.bytes, packet + 1, kHeader);
        if (RxMeta* e = rx_find(c, sequence)) {
            if (std::memcmp(e->header.bytes, h.bytes, kHeader) != 0) return -1;
        } else {
            const std::uint32_t at = c->rx_cursor;
            RxMeta* slot = &c->rx_meta[at];
            c->rx_cursor = (c->rx_cursor + 1) % kSlots;
            // Packets waiting on the overwritten header stay live; their next try parks them
            // as waiting again.
            if (slot->valid) index_remove(c->rx_index, bucket(c, slot->sequence), at);
            slot->valid = true;
            slot->sequence = sequence;
            slot->user = user;
            slot->header = h;
            index_add(c->rx_index, bucket(c, sequence), at);
            wake_referencing(c, sequence);
        }
    }
    const int rc = deliver_one(c, sequence, packet, length, deliver, context);
    if (rc == 0) {
        retry_pending(c, deliver, context);
        return 0;
    }
    if (rc == -6 || rc == -4) return park(c, sequence, packet, length, user, rc == -4);
    return rc;
}

int tolm_bud_video_channel_receive_floor(TolmBudVideoChannel* c, std::uint32_t floor) {
    if (c == nullptr) return -1;
    if (floor - c->rx_floor == 0x80000000u) return -1;
    if (!before(c->rx_floor, floor)) return 0;
    c->rx_floor = floor;
    for (std::uint32_t slot = c->pending_used.next_set(0); slot < kSlots;
         slot = c->pending_used.next_set(slot + 1))
        if (before(c->pending_seq[slot], floor)) pending_free(c, slot);
    return 0;
}

std::uint32_t tolm_bud_video_channel_missing_metadata(TolmBudVideoChannel* c,
                                                      const void* /*reserved*/, std::uint32_t* list,
                                                      std::uint32_t capacity) {
    if (c == nullptr || list == nullptr) return 0;
    std::uint32_t n = 0;
    for (std::uint32_t slot = c->pending_used.next_set(0); slot < kSlots && n < capacity;
         slot = c->pending_used.next_set(slot + 1)) {
        const std::uint32_t need = c->pending_ref[slot];
        if (rx_find(c, need) != nullptr || std::find(list, list + n, need) != list + n) continue;
        list[n++] = need;
    }
    return n;
}

std::uint32_t tolm_bud_video_channel_pending_count(const TolmBudVideoChannel* c) {
    return c == nullptr ? 0 : c->pending_count;
}
