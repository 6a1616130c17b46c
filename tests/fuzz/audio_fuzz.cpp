// Audio datagrams and their payloads.
#include "fuzz_target.h"
#include "transport/codec/audio/audio_datagram.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t header[7];
    const uint8_t* payload;
    uint64_t payload_length;
    if (tolm_audio_decode_header(data, size, header, &payload, &payload_length) != 0) return 0;
    TolmAudioEncodedPayloadView view;
    tolm_audio_decode_encoded_payload(payload, payload_length, &view);
    tolm_audio_decode_microphone_payload(payload, payload_length, &view);
    TolmOpusBatchFrame frames[4];
    uint64_t count;
    tolm_audio_decode_opus_batch(payload, payload_length, frames, 4, &count);
    uint8_t fec_header[12];
    uint16_t lengths[4];
    const uint8_t* shard;
    uint64_t shard_length;
    tolm_audio_decode_fec_payload(payload, payload_length, fec_header, lengths, &shard,
                                  &shard_length);
    return 0;
}

std::vector<std::vector<uint8_t>> fuzz_seed_frames() {
    std::vector<std::vector<uint8_t>> seeds;
    uint8_t out[256];
    uint64_t n = 0;
    const uint8_t opus[] = {1, 2, 3, 4, 5};
    TolmOpusBatchFrame frames[2] = {{1, 10, opus, 5}, {2, 20, opus, 3}};
    if (tolm_audio_encode_opus_batch(frames, 2, out, sizeof out, &n) == 0) {
        seeds.emplace_back(out, out + n);
    }
    if (tolm_audio_encode_microphone_encoded(0, 1, 2, 1, opus, 5, out, sizeof out, &n) == 0) {
        seeds.emplace_back(out, out + n);
    }
    const uint8_t header[12] = {1, 0, 0, 4};
    const uint16_t lengths[4] = {5, 5, 3, 1};
    if (tolm_audio_encode_fec_with_lengths(9, 1, header, lengths, opus, 5, out, sizeof out, &n) ==
        0) {
        seeds.emplace_back(out, out + n);
    }
    return seeds;
}
