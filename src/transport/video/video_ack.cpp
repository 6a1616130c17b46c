#include "transport/video/video_ack.h"

#include <cstring>

#include "transport/codec/bytes.h"

using namespace tolm::codec;

namespace {

bool before(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(a - b) < 0;
}

std::uint32_t window_bytes(std::uint32_t highest, std::uint32_t cumulative) {
    const std::uint32_t n = (highest - cumulative + 8) / 8;
    return n < 32 ? n : 32;
}

bool bit(const TolmBudVideoAckReceiver* r, std::uint32_t seq) {
    const std::uint32_t i = seq % TOLM_BUD_VIDEO_ACK_WINDOW;
    return (r->window[i / 8] >> (i % 8)) & 1;
}

void set_bit(TolmBudVideoAckReceiver* r, std::uint32_t seq, bool on) {
    const std::uint32_t i = seq % TOLM_BUD_VIDEO_ACK_WINDOW;
    const auto mask = static_cast<std::uint8_t>(1u << (i % 8));
    r->window[i / 8] = on ? (r->window[i / 8] | mask) : (r->window[i / 8] & ~mask);
}

void advance(TolmBudVideoAckReceiver* r) {
    for (std::uint32_t steps = 0; steps < TOLM_BUD_VIDEO_ACK_WINDOW && bit(r, r->cumulative);
         ++steps) {
        set_bit(r, r->cumulative, false);
        ++r->cumulative;
    }
}

}  // namespace

int tolm_bud_video_ack_receiver_init(TolmBudVideoAckReceiver* r, std::uint32_t start) {
    if (r == nullptr) return -1;
    std::memset(r, 0, sizeof(*r));
    r->floor = start;
    r->cumulative = start;
    r->initialised = 1;
    return 0;
}

int tolm_bud_video_ack_receiver_note(TolmBudVideoAckReceiver* r, std::uint32_t seq,
                                     std::uint64_t now_us) {
    if (r == nullptr || !r->initialised || before(seq, r->floor)) return -1;
    if (before(seq, r->cumulative)) return 0;
    if (seq - r->cumulative > TOLM_BUD_VIDEO_ACK_WINDOW - 1) return -4;
    set_bit(r, seq, true);
    if (!r->have_highest || before(r->highest, seq)) {
        r->highest = seq;
        r->highest_time_us = now_us;
        r->have_highest = 1;
    }
    advance(r);
    return 0;
}

int tolm_bud_video_ack_receiver_floor(TolmBudVideoAckReceiver* r, std::uint32_t start) {
    if (r == nullptr || !r->initialised || start - r->floor == 0x80000000u) return -1;
    if (start == r->floor || before(start, r->floor)) return 0;
    if (before(r->cumulative, start)) {
        if (start - r->cumulative >= TOLM_BUD_VIDEO_ACK_WINDOW) {
            std::memset(r->window, 0, sizeof(r->window));
        } else {
            for (std::uint32_t s = r->cumulative; s != start; ++s) set_bit(r, s, false);
        }
        r->cumulative = start;
    }
    r->floor = start;
    if (r->have_highest && before(r->highest, r->floor)) r->have_highest = 0;
    advance(r);
    return 0;
}

int tolm_bud_video_ack_receiver_snapshot(const TolmBudVideoAckReceiver* r, std::uint64_t now_us,
                                         TolmBudVideoAck* ack) {
    if (r == nullptr || ack == nullptr || !r->initialised) return -1;
    if (!r->have_highest) return -6;
    std::memset(ack, 0, sizeof(*ack));
    ack->floor = r->floor;
    ack->cumulative = r->cumulative;
    ack->highest = r->highest;
    const std::uint64_t delay = now_us > r->highest_time_us ? now_us - r->highest_time_us : 0;
    ack->delay_us = static_cast<std::uint16_t>(delay > 65535 ? 65535 : delay);
    if (!before(r->highest, r->cumulative)) {
        const std::uint32_t n = window_bytes(r->highest, r->cumulative);
        ack->bitmap_len = static_cast<std::uint8_t>(n);
        const std::uint32_t base = r->highest - 8 * n + 1;
        for (std::uint32_t i = 0; i < 8 * n; ++i) {
            const std::uint32_t seq = base + i;
            if (!before(seq, r->cumulative) && bit(r, seq)) {
                ack->bitmap[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
            }
        }
    }
    return tolm_bud_video_ack_validate(ack) == 0 ? 0 : -1;
}

int tolm_bud_video_ack_validate(const TolmBudVideoAck* a) {
    if (a == nullptr || a->bitmap_len > 32 || before(a->cumulative, a->floor) ||
        before(a->highest, a->floor)) {
        return -1;
    }
    if (before(a->highest, a->cumulative)) {
        return a->bitmap_len == 0 && a->cumulative == a->highest + 1 ? 0 : -1;
    }
    if (a->highest - a->cumulative > TOLM_BUD_VIDEO_ACK_WINDOW - 1) return -1;
    const std::uint32_t n = window_bytes(a->highest, a->cumulative);
    if (a->bitmap_len != n || !(a->bitmap[n - 1] & 0x80)) return -1;
    const std::uint32_t base = a->highest - 8 * n + 1;
    for (std::uint32_t i = 0; i < 8 * n; ++i) {
        const bool set = (a->bitmap[i / 8] >> (i % 8)) & 1;
        if (set && !before(a->cumulative, base + i)) return -1;
    }
    return 0;
}

int tolm_bud_video_ack_contains(const TolmBudVideoAck* a, std::uint32_t seq) {
    if (a == nullptr || before(seq, a->floor)) return 0;
    if (before(seq, a->cumulative) || seq == a->highest) return 1;
    const std::uint32_t n = a->bitmap_len;
    const std::uint32_t base = a->highest - 8 * n + 1;
    const std::uint32_t i = seq - base;
    if (n == 0 || i >= 8 * n) return 0;
    return (a->bitmap[i / 8] >> (i % 8)) & 1;
}

int tolm_bud_video_ack_encode(const TolmBudVideoAck* a, std::uint8_t* out, std::uint64_t capacity,
                              std::uint64_t* written) {
    if (out == nullptr || tolm_bud_video_ack_validate(a) != 0) return -1;
    const std::uint64_t size = 18u + a->bitmap_len;
    if (capacity < size) return -3;
    out[0] = 0xFF;
    out[1] = 0xFF;
    out[2] = 2;
    out[3] = a->bitmap_len;
    put_u32be(out + 4, a->floor);
    put_u32be(out + 8, a->cumulative);
    put_u32be(out + 12, a->highest);
    put_u16be(out + 16, a->delay_us);
    std::memcpy(out + 18, a->bitmap, a->bitmap_len);
    if (written != nullptr) *written = size;
    return 0;
}

int tolm_bud_video_ack_decode(const std::uint8_t* b, std::uint64_t len, TolmBudVideoAck* a) {
    if (b == nullptr || a == nullptr) return -1;
    if (len < 18) return -3;
    if (b[0] != 0xFF || b[1] != 0xFF || b[2] != 2 || b[3] > 32 || len != 18u + b[3]) return -1;
    TolmBudVideoAck d{};
    d.bitmap_len = b[3];
    d.floor = get_u32be(b + 4);
    d.cumulative = get_u32be(b + 8);
    d.highest = get_u32be(b + 12);
    d.delay_us = get_u16be(b + 16);
    std::memcpy(d.bitmap, b + 18, d.bitmap_len);
    if (tolm_bud_video_ack_validate(&d) != 0) return -1;
    *a = d;
    return 0;
}

int tolm_bud_video_ack_floor_encode(std::uint32_t floor, std::uint8_t* out, std::uint64_t capacity,
                                    std::uint64_t* written) {
    if (out == nullptr) return -1;
    if (capacity < 7) return -3;
    out[0] = 0xFF;
    out[1] = 0xFE;
    out[2] = 0x01;
    put_u32be(out + 3, floor);
    if (written != nullptr) *written = 7;
    return 0;
}

int tolm_bud_video_ack_floor_decode(const std::uint8_t* b, std::uint64_t len,
                                    std::uint32_t* floor) {
    if (b == nullptr || floor == nullptr) return -1;
    if (len < 7) return -3;
    if (len != 7 || b[0] != 0xFF || b[1] != 0xFE || b[2] != 0x01) return -1;
    *floor = get_u32be(b + 3);
    return 0;
}
