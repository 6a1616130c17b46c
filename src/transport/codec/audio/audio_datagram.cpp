#include "transport/codec/audio/audio_datagram.h"

#include <cstring>

#include "transport/codec/bytes.h"

using namespace tolm::codec;

namespace {

constexpr uint64_t kPrefix = 4 + TOLM_AUDIO_HEADER_SIZE;  // datagram header + audio header

// Writes both headers for a datagram of `size` bytes and returns the payload start.
uint8_t* write_headers(uint8_t* out, uint64_t size, uint8_t type, uint16_t sequence,
                       uint32_t timestamp) {
    out[0] = TOLM_DATAGRAM_AUDIO;
    out[1] = 1;  // audio priority
    put_u16be(out + 2, uint16_t(size - 4));
    out[4] = type;
    put_u16be(out + 5, sequence);
    put_u32be(out + 7, timestamp);
    return out + kPrefix;
}

int encode_with_payload_header(uint8_t type, uint8_t codec, uint16_t sequence, uint32_t timestamp,
                               uint8_t channels, uint16_t sample_rate, uint16_t frame_samples,
                               const uint8_t* data, uint64_t length, uint8_t* out,
                               uint64_t capacity, uint64_t* size) {
    if (size != nullptr) *size = length + kPrefix + 8;
    if (codec > TOLM_AUDIO_CODEC_EAC3 || channels == 0 || sample_rate == 0 || frame_samples == 0 ||
        (data == nullptr && length != 0) || size == nullptr || out == nullptr) {
        return TOLM_ERR_INVALID;
    }
    if (length + TOLM_AUDIO_HEADER_SIZE + 8 > 65535 || capacity < *size) return TOLM_ERR_SIZE;
    uint8_t* p = write_headers(out, *size, type, sequence, timestamp);
    p[0] = codec;
    p[1] = channels;
    put_u16be(p + 2, sample_rate);
    put_u16be(p + 4, frame_samples);
    p[6] = p[7] = 0;
    if (length != 0) std::memmove(p + 8, data, length);
    return TOLM_OK;
}

int decode_payload_header(const uint8_t* payload, uint64_t length,
                          TolmAudioEncodedPayloadView* view) {
    if (payload == nullptr || view == nullptr || length <= 7) return TOLM_ERR_INVALID;
    const uint8_t codec = payload[0];
    const uint8_t channels = payload[1];
    const uint16_t rate = get_u16be(payload + 2);
    const uint16_t samples = get_u16be(payload + 4);
    if (codec > TOLM_AUDIO_CODEC_EAC3 || channels == 0 || rate == 0 || samples == 0) {
        return TOLM_ERR_INVALID;
    }
    *view = {codec, channels, rate, samples, payload + 8, length - 8};
    return view->data_length == 0 ? TOLM_ERR_INVALID : TOLM_OK;
}

}  // namespace

int tolm_audio_encode_opus(uint16_t sequence, uint32_t timestamp, const uint8_t* packet,
                           uint64_t length, uint8_t* out, uint64_t capacity, uint64_t* size) {
    if (size == nullptr) return TOLM_ERR_INVALID;
    *size = length + kPrefix;
    if (out == nullptr || (packet == nullptr && length != 0)) return TOLM_ERR_INVALID;
    if (length + TOLM_AUDIO_HEADER_SIZE > 65535 || capacity < *size) return TOLM_ERR_SIZE;
    uint8_t* p = write_headers(out, *size, TOLM_AUDIO_OPUS, sequence, timestamp);
    if (length != 0) std::memmove(p, packet, length);
    return TOLM_OK;
}

int tolm_audio_encode_encoded(uint8_t codec, uint16_t sequence, uint32_t timestamp,
                              uint8_t channels, uint16_t sample_rate, uint16_t frame_samples,
                              const uint8_t* data, uint64_t length, uint8_t* out, uint64_t capacity,
                              uint64_t* size) {
    return encode_with_payload_header(TOLM_AUDIO_ENCODED, codec, sequence, timestamp, channels,
                                      sample_rate, frame_samples, data, length, out, capacity,
                                      size);
}

int tolm_audio_encode_microphone_encoded(uint8_t codec, uint16_t sequence, uint32_t timestamp,
                                         uint8_t channels, const uint8_t* data, uint64_t length,
                                         uint8_t* out, uint64_t capacity, uint64_t* size) {
    if (size != nullptr) *size = length + kPrefix + 8;
    if (codec > TOLM_AUDIO_CODEC_PCM_S16 || channels < 1 || channels > 2) return TOLM_ERR_INVALID;
    return encode_with_payload_header(TOLM_AUDIO_MICROPHONE, codec, sequence, timestamp, channels,
                                      48000, 480, data, length, out, capacity, size);
}

int tolm_audio_encode_opus_batch(const TolmOpusBatchFrame* frames, uint64_t count, uint8_t* out,
                                 uint64_t capacity, uint64_t* size) {
    if (size == nullptr) return TOLM_ERR_INVALID;
    *size = 0;
    if (out == nullptr || frames == nullptr || count < 1 || count > TOLM_AUDIO_MAX_BATCH) {
        return TOLM_ERR_INVALID;
    }
    uint64_t total = 8 * count;
    for (uint64_t i = 0; i < count; ++i) {
        if (frames[i].length >= 65536 || (frames[i].data == nullptr && frames[i].length != 0)) {
            return TOLM_ERR_INVALID;
        }
        total += frames[i].length;
    }
    *size = total + 13;
    if (total + 9 > 65535 || capacity < *size) return TOLM_ERR_SIZE;
    uint8_t* p =
        write_headers(out, *size, TOLM_AUDIO_OPUS_BATCH, frames[0].sequence, frames[0].timestamp);
    p[0] = uint8_t(count);
    p[1] = 0;
    uint8_t* data = p + 2 + 8 * count;
    for (uint64_t i = 0; i < count; ++i) {
        uint8_t* entry = p + 2 + 8 * i;
        put_u16be(entry, frames[i].sequence);
        put_u32be(entry + 2, frames[i].timestamp);
        put_u16be(entry + 6, uint16_t(frames[i].length));
        if (frames[i].length != 0) std::memmove(data, frames[i].data, frames[i].length);
        data += frames[i].length;
    }
    return TOLM_OK;
}

int tolm_audio_encode_fec(uint16_t sequence, uint32_t timestamp, const uint8_t* fec_header,
                          const uint8_t* shard, uint64_t length, uint8_t* out, uint64_t capacity,
                          uint64_t* size) {
    if (fec_header == nullptr || size == nullptr) return TOLM_ERR_INVALID;
    *size = length + kPrefix + TOLM_AUDIO_FEC_HEADER_SIZE;
    if (out == nullptr || (shard == nullptr && length != 0)) return TOLM_ERR_INVALID;
    if (length + 19 > 65535 || capacity < *size) return TOLM_ERR_SIZE;
    uint8_t* p = write_headers(out, *size, TOLM_AUDIO_FEC, sequence, timestamp);
    std::memmove(p, fec_header, TOLM_AUDIO_FEC_HEADER_SIZE);
    if (length != 0) std::memmove(p + TOLM_AUDIO_FEC_HEADER_SIZE, shard, length);
    return TOLM_OK;
}

int tolm_audio_encode_fec_with_lengths(uint16_t sequence, uint32_t timestamp,
                                       const uint8_t* fec_header, const uint16_t* lengths,
                                       const uint8_t* shard, uint64_t length, uint8_t* out,
                                       uint64_t capacity, uint64_t* size) {
    if (fec_header == nullptr || lengths == nullptr || (shard == nullptr && length != 0) ||
        size == nullptr) {
        return TOLM_ERR_INVALID;
    }
    *size = length + kPrefix + TOLM_AUDIO_FEC_HEADER_SIZE + 8;
    if (out == nullptr || length + 27 > 65535 || capacity < *size) return TOLM_ERR_SIZE;
    uint8_t* p = write_headers(out, *size, TOLM_AUDIO_FEC, sequence, timestamp);
    std::memmove(p, fec_header, TOLM_AUDIO_FEC_HEADER_SIZE);
    for (int i = 0; i < 4; ++i) put_u16be(p + 12 + 2 * i, lengths[i]);
    if (length != 0) std::memmove(p + 20, shard, length);
    return TOLM_OK;
}

int tolm_audio_decode_header(const uint8_t* datagram, uint64_t length, uint8_t* header_out,
                             const uint8_t** payload, uint64_t* payload_length) {
    if (datagram == nullptr || header_out == nullptr || payload == nullptr ||
        payload_length == nullptr || length <= 10 || datagram[0] != TOLM_DATAGRAM_AUDIO) {
        return TOLM_ERR_INVALID;
    }
    const uint16_t field = get_u16be(datagram + 2);
    if (field < TOLM_AUDIO_HEADER_SIZE || length < uint64_t(field) + 4) return TOLM_ERR_SIZE;
    std::memcpy(header_out, datagram + 4, TOLM_AUDIO_HEADER_SIZE);
    *payload = datagram + kPrefix;
    *payload_length = field - TOLM_AUDIO_HEADER_SIZE;
    return TOLM_OK;
}

int tolm_audio_decode_encoded_payload(const uint8_t* payload, uint64_t length,
                                      TolmAudioEncodedPayloadView* view) {
    return decode_payload_header(payload, length, view);
}

int tolm_audio_decode_microphone_payload(const uint8_t* payload, uint64_t length,
                                         TolmAudioEncodedPayloadView* view) {
    const int rc = decode_payload_header(payload, length, view);
    if (rc != TOLM_OK) return rc;
    const bool ok = view->codec <= TOLM_AUDIO_CODEC_PCM_S16 && view->channels <= 2 &&
                    view->sample_rate == 48000 && view->frame_samples == 480;
    return ok ? TOLM_OK : TOLM_ERR_INVALID;
}

int tolm_audio_decode_opus_batch(const uint8_t* payload, uint64_t length,
                                 TolmOpusBatchFrame* frames, uint64_t frames_capacity,
                                 uint64_t* count) {
    if (payload == nullptr || frames == nullptr || count == nullptr || length <= 1) {
        return TOLM_ERR_INVALID;
    }
    const uint64_t n = payload[0];
    if (n == 0 || n > TOLM_AUDIO_MAX_BATCH || n > frames_capacity) return TOLM_ERR_INVALID;
    if (length < 2 + 8 * n) return TOLM_ERR_SIZE;
    uint64_t offset = 2 + 8 * n;
    for (uint64_t i = 0; i < n; ++i) {
        const uint8_t* entry = payload + 2 + 8 * i;
        const uint64_t size = get_u16be(entry + 6);
        if (size > length - offset) return TOLM_ERR_SIZE;
        frames[i] = {get_u16be(entry), get_u32be(entry + 2), payload + offset, size};
        offset += size;
    }
    if (offset != length) return TOLM_ERR_INVALID;
    *count = n;
    return TOLM_OK;
}

int tolm_audio_decode_fec_payload(const uint8_t* payload, uint64_t length, uint8_t* header_out,
                                  uint16_t* lengths_out, const uint8_t** shard,
                                  uint64_t* shard_length) {
    if (payload == nullptr || header_out == nullptr || lengths_out == nullptr || shard == nullptr ||
        shard_length == nullptr || length <= 11) {
        return TOLM_ERR_INVALID;
    }
    std::memcpy(header_out, payload, TOLM_AUDIO_FEC_HEADER_SIZE);
    std::memset(lengths_out, 0, 4 * sizeof(uint16_t));
    uint64_t start = TOLM_AUDIO_FEC_HEADER_SIZE;
    if (length >= 20) {
        for (int i = 0; i < 4; ++i) lengths_out[i] = get_u16be(payload + 12 + 2 * i);
        start = 20;
    }
    *shard = payload + start;
    *shard_length = length - start;
    return *shard_length == 0 ? TOLM_ERR_INVALID : TOLM_OK;
}
