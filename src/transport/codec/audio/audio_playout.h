// Audio playout queue: holds up to three groups of four Opus packets with their parity,
// rebuilds lost packets and hands packets out in sequence order at the output's pace,
// concealing, skipping late packets or waiting briefly for one still on its way.
#pragma once

#include <cstdint>

#include "transport/fec/fec_block.h"

inline constexpr int TOLM_AUDIO_QUEUE_SLOTS = 3;
inline constexpr uint64_t TOLM_AUDIO_QUEUE_MAX_PACKET = 2048;
inline constexpr uint32_t TOLM_AUDIO_QUEUE_DEFAULT_DELAY_US = 40000;

enum TolmAudioPlayoutKind : uint32_t {
    TOLM_AUDIO_PLAYOUT_NONE = 0,
    TOLM_AUDIO_PLAYOUT_PACKET = 1,
    TOLM_AUDIO_PLAYOUT_CONCEAL = 2,
};

struct TolmAudioQueue {
    TolmFecBlock blocks[TOLM_AUDIO_QUEUE_SLOTS];
    uint8_t active[TOLM_AUDIO_QUEUE_SLOTS];
    uint8_t rebuilt[TOLM_AUDIO_QUEUE_SLOTS];
    uint64_t shard_size[TOLM_AUDIO_QUEUE_SLOTS];
    uint64_t packet_lengths[TOLM_AUDIO_QUEUE_SLOTS][4];
    uint16_t first_sequence[TOLM_AUDIO_QUEUE_SLOTS];
    uint16_t next_sequence;
    uint8_t started;
    uint8_t primed;
    uint8_t conceal_count;
    uint64_t arrivals[TOLM_AUDIO_QUEUE_SLOTS][4];
    uint64_t last_arrival[TOLM_AUDIO_QUEUE_SLOTS];
    uint32_t playout_delay_us;
    uint8_t output[TOLM_AUDIO_QUEUE_MAX_PACKET];
};

struct TolmAudioPlayoutEvent {
    uint32_t kind;
    const uint8_t* data;
    uint64_t length;
    uint16_t sequence;
    uint16_t skipped;
    uint8_t skip_flag;
    uint8_t waiting;
};

int tolm_audio_queue_init(TolmAudioQueue* queue);
void tolm_audio_queue_cleanup(TolmAudioQueue* queue);
int tolm_audio_queue_set_playout_delay_us(TolmAudioQueue* queue, uint32_t delay_us);
uint32_t tolm_audio_queue_playout_delay_us(const TolmAudioQueue* queue);
int tolm_audio_queue_push_opus(TolmAudioQueue* queue, uint16_t sequence, const uint8_t* packet,
                               uint64_t length, uint64_t arrival_us);
int tolm_audio_queue_push_fec_with_lengths(TolmAudioQueue* queue, const uint8_t* fec_header,
                                           const uint16_t* lengths, const uint8_t* shard,
                                           uint64_t shard_length, uint64_t arrival_us);
int tolm_audio_queue_push_fec(TolmAudioQueue* queue, const uint8_t* fec_header,
                              const uint8_t* shard, uint64_t shard_length, uint64_t arrival_us);
int tolm_audio_queue_reconstruct(TolmAudioQueue* queue);
const uint8_t* tolm_audio_queue_get_shard(TolmAudioQueue* queue, uint16_t sequence,
                                          uint64_t* length);
int tolm_audio_queue_complete(const TolmAudioQueue* queue);
int tolm_audio_queue_recoverable(const TolmAudioQueue* queue);
int tolm_audio_queue_next_playout_event(TolmAudioQueue* queue, uint64_t now_us,
                                        TolmAudioPlayoutEvent* event);
int tolm_audio_queue_next_playout(TolmAudioQueue* queue, uint64_t now_us, const uint8_t** packet,
                                  uint64_t* length, uint16_t* sequence);
