// Video acknowledgements: a cumulative point plus a bitmap of up to 256 packets, the
// receiver-side builder, and the floor message that advances the receiver's window.
#pragma once

#include <cstdint>

struct TolmBudVideoAck {
    std::uint32_t floor;
    std::uint32_t cumulative;  // next not yet received
    std::uint32_t highest;
    std::uint16_t delay_us;
    std::uint8_t bitmap_len;  // 0 to 32
    std::uint8_t bitmap[32];  // bit i: sequence highest - 8n + 1 + i, LSB first
};

inline constexpr std::uint32_t TOLM_BUD_VIDEO_ACK_WINDOW = 4096;

struct TolmBudVideoAckReceiver {
    std::uint32_t floor;
    std::uint32_t cumulative;
    std::uint32_t highest;
    std::uint64_t highest_time_us;
    std::uint8_t window[TOLM_BUD_VIDEO_ACK_WINDOW / 8];
    std::uint8_t initialised;
    std::uint8_t have_highest;
};

int tolm_bud_video_ack_receiver_init(TolmBudVideoAckReceiver* r, std::uint32_t start);
int tolm_bud_video_ack_receiver_note(TolmBudVideoAckReceiver* r, std::uint32_t sequence,
                                     std::uint64_t now_us);
int tolm_bud_video_ack_receiver_floor(TolmBudVideoAckReceiver* r, std::uint32_t floor);
int tolm_bud_video_ack_receiver_snapshot(const TolmBudVideoAckReceiver* r, std::uint64_t now_us,
                                         TolmBudVideoAck* ack);
int tolm_bud_video_ack_validate(const TolmBudVideoAck* ack);
int tolm_bud_video_ack_contains(const TolmBudVideoAck* ack, std::uint32_t sequence);
int tolm_bud_video_ack_encode(const TolmBudVideoAck* ack, std::uint8_t* out, std::uint64_t capacity,
                              std::uint64_t* written);
int tolm_bud_video_ack_decode(const std::uint8_t* bytes, std::uint64_t len, TolmBudVideoAck* ack);
int tolm_bud_video_ack_floor_encode(std::uint32_t floor, std::uint8_t* out, std::uint64_t capacity,
                                    std::uint64_t* written);
int tolm_bud_video_ack_floor_decode(const std::uint8_t* bytes, std::uint64_t len,
                                    std::uint32_t* floor);
