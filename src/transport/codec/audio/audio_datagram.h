// Audio datagrams: the 4-byte datagram header, a 7-byte audio header and a payload per
// audio type (Opus packet or batch, encoded audio, microphone audio, FEC parity).
#pragma once

#include <cstdint>

#include "transport/codec/wire.h"

enum TolmAudioType : uint8_t {
    TOLM_AUDIO_OPUS = 0,
    TOLM_AUDIO_FEC = 1,
    TOLM_AUDIO_OPUS_BATCH = 2,
    TOLM_AUDIO_ENCODED = 3,
    TOLM_AUDIO_MICROPHONE = 4,
};

enum TolmAudioCodec : uint8_t {
    TOLM_AUDIO_CODEC_OPUS = 0,
    TOLM_AUDIO_CODEC_PCM_S16 = 1,
    TOLM_AUDIO_CODEC_AC3 = 2,
    TOLM_AUDIO_CODEC_EAC3 = 3,
};

inline constexpr uint64_t TOLM_AUDIO_HEADER_SIZE = 7;
inline constexpr uint64_t TOLM_AUDIO_FEC_HEADER_SIZE = 12;
inline constexpr uint32_t TOLM_AUDIO_MAX_BATCH = 4;

struct TolmAudioEncodedPayloadView {
    uint8_t codec;
    uint8_t channels;
    uint16_t sample_rate;
    uint16_t frame_samples;
    const uint8_t* data;
    uint64_t data_length;
};

struct TolmOpusBatchFrame {
    uint16_t sequence;
    uint32_t timestamp;
    const uint8_t* data;
    uint64_t length;
};

int tolm_audio_encode_opus(uint16_t sequence, uint32_t timestamp, const uint8_t* packet,
                           uint64_t length, uint8_t* out, uint64_t capacity, uint64_t* size);
int tolm_audio_encode_encoded(uint8_t codec, uint16_t sequence, uint32_t timestamp,
                              uint8_t channels, uint16_t sample_rate, uint16_t frame_samples,
                              const uint8_t* data, uint64_t length, uint8_t* out, uint64_t capacity,
                              uint64_t* size);
int tolm_audio_encode_microphone_encoded(uint8_t codec, uint16_t sequence, uint32_t timestamp,
                                         uint8_t channels, const uint8_t* data, uint64_t length,
                                         uint8_t* out, uint64_t capacity, uint64_t* size);
int tolm_audio_encode_opus_batch(const TolmOpusBatchFrame* frames, uint64_t count, uint8_t* out,
                                 uint64_t capacity, uint64_t* size);
int tolm_audio_encode_fec(uint16_t sequence, uint32_t timestamp, const uint8_t* fec_header,
                          const uint8_t* shard, uint64_t length, uint8_t* out, uint64_t capacity,
                          uint64_t* size);
int tolm_audio_encode_fec_with_lengths(uint16_t sequence, uint32_t timestamp,
                                       const uint8_t* fec_header, const uint16_t* lengths,
                                       const uint8_t* shard, uint64_t length, uint8_t* out,
                                       uint64_t capacity, uint64_t* size);

// header_out receives the 7 audio header bytes as they stand on the wire.
int tolm_audio_decode_header(const uint8_t* datagram, uint64_t length, uint8_t* header_out,
                             const uint8_t** payload, uint64_t* payload_length);
int tolm_audio_decode_encoded_payload(const uint8_t* payload, uint64_t length,
                                      TolmAudioEncodedPayloadView* view);
int tolm_audio_decode_microphone_payload(const uint8_t* payload, uint64_t length,
                                         TolmAudioEncodedPayloadView* view);
int tolm_audio_decode_opus_batch(const uint8_t* payload, uint64_t length,
                                 TolmOpusBatchFrame* frames, uint64_t frames_capacity,
                                 uint64_t* count);
// header_out receives 12 bytes, lengths_out four lengths (0 in the form without lengths).
int tolm_audio_decode_fec_payload(const uint8_t* payload, uint64_t length, uint8_t* header_out,
                                  uint16_t* lengths_out, const uint8_t** shard,
                                  uint64_t* shard_length);
