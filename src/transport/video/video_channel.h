// The video channel: shortens the 30-byte chunk header to a 5-byte prefix that points
// back at an earlier packet of the same frame, remembers sent packets for retries and
// recovery pressure, and on the receiving side rebuilds full headers, parking packets
// whose reference header has not arrived yet.
#pragma once

#include <cstdint>

#include "transport/video/video_ack.h"
#include "transport/video/video_header.h"

inline constexpr std::uint32_t TOLM_BUD_VIDEO_CHANNEL_SLOTS = 4000;
inline constexpr std::uint32_t TOLM_BUD_VIDEO_CHANNEL_DELIVERED = 4096;
inline constexpr std::uint64_t TOLM_BUD_VIDEO_CHANNEL_MAX_PACKET = 1191;
inline constexpr std::uint64_t TOLM_BUD_VIDEO_CHANNEL_FULL_PREFIX = 31;
inline constexpr std::uint64_t TOLM_BUD_VIDEO_CHANNEL_COMPACT_PREFIX = 5;
inline constexpr std::uint64_t TOLM_BUD_VIDEO_CHANNEL_FULL_PAYLOAD = 1160;
inline constexpr std::uint64_t TOLM_BUD_VIDEO_CHANNEL_COMPACT_PAYLOAD = 1186;

// Opaque, one fixed allocation; nothing allocates after create.
struct TolmBudVideoChannel;

using TolmBudVideoChannelDeliver = int (*)(void* context, const TolmVideoHeader* header,
                                           const std::uint8_t* payload, std::uint64_t length);
using TolmBudVideoChannelRetired = void (*)(void* user, std::uint32_t sequence);

int tolm_bud_video_channel_validate_header(const TolmVideoHeader* header);
int tolm_bud_video_channel_metadata_sequence(std::uint32_t sequence, const std::uint8_t* packet,
                                             std::uint64_t length, std::uint32_t* out);

TolmBudVideoChannel* tolm_bud_video_channel_create();
void tolm_bud_video_channel_destroy(TolmBudVideoChannel* channel);
void tolm_bud_video_channel_reset(TolmBudVideoChannel* channel);

// Sending side.
int tolm_bud_video_channel_prepare_metadata(TolmBudVideoChannel* channel, std::uint32_t sequence,
                                            const TolmVideoHeader* header);
void tolm_bud_video_channel_clear_tx_metadata(TolmBudVideoChannel* channel);
int tolm_bud_video_channel_encode(TolmBudVideoChannel* channel, std::uint32_t sequence,
                                  const TolmVideoHeader* header, const std::uint8_t* payload,
                                  std::uint64_t length, std::uint8_t* out, std::uint64_t capacity,
                                  std::uint64_t* written);
int tolm_bud_video_channel_remember_sent(TolmBudVideoChannel* channel, std::uint32_t sequence,
                                         const std::uint8_t* packet, std::uint64_t length,
                                         std::uint64_t sent_us, std::uint64_t expiry_us);
int tolm_bud_video_channel_retire_before_keyframe(TolmBudVideoChannel* channel,
                                                  const TolmVideoHeader* keyframe_header);
int tolm_bud_video_channel_retire_before_keyframe_notify(TolmBudVideoChannel* channel,
                                                         const TolmVideoHeader* keyframe_header,
                                                         TolmBudVideoChannelRetired callback,
                                                         void* user);
int tolm_bud_video_channel_ack(TolmBudVideoChannel* channel, std::uint32_t sequence);
int tolm_bud_video_channel_on_ack(TolmBudVideoChannel* channel, const TolmBudVideoAck* ack);
std::uint32_t tolm_bud_video_channel_floor(TolmBudVideoChannel* channel, std::uint64_t now_us,
                                           std::uint32_t floor);
int tolm_bud_video_channel_prepare_retry(TolmBudVideoChannel* channel, std::uint32_t sequence,
                                         std::uint64_t now_us, std::uint64_t rtt_us, int force,
                                         std::uint8_t* out, std::uint64_t capacity,
                                         std::uint64_t* written);
int tolm_bud_video_channel_retry_sent(TolmBudVideoChannel* channel, std::uint32_t sequence,
                                      std::uint64_t now_us);
int tolm_bud_video_channel_retry(TolmBudVideoChannel* channel, std::uint32_t sequence,
                                 std::uint64_t now_us, std::uint64_t rtt_us, int force,
                                 std::uint8_t* out, std::uint64_t capacity, std::uint64_t* written);
int tolm_bud_video_channel_next_retry(TolmBudVideoChannel* channel, std::uint64_t now_us,
                                      std::uint64_t rtt_us, std::uint32_t* out_sequence);
std::uint32_t tolm_bud_video_channel_recovery_pressure(TolmBudVideoChannel* channel,
                                                       std::uint64_t now_us);

// Receiving side. A parked packet (reference header not here yet, or the consumer
// refused it) counts as taken: the result is 0.
int tolm_bud_video_channel_receive(TolmBudVideoChannel* channel, std::uint32_t sequence,
                                   const std::uint8_t* packet, std::uint64_t length, void* user,
                                   TolmBudVideoChannelDeliver deliver, void* context);
int tolm_bud_video_channel_receive_floor(TolmBudVideoChannel* channel, std::uint32_t floor);
std::uint32_t tolm_bud_video_channel_missing_metadata(TolmBudVideoChannel* channel,
                                                      const void* reserved, std::uint32_t* list,
                                                      std::uint32_t capacity);
// Packets parked on the receiving side (for diagnostics and tests).
std::uint32_t tolm_bud_video_channel_pending_count(const TolmBudVideoChannel* channel);
