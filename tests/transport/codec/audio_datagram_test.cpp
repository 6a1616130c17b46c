#include "transport/codec/audio/audio_datagram.h"

#include <gtest/gtest.h>

#include "test_util.h"

using namespace tolm::codec::test;

#define ENC(call) encode_with([&](uint8_t* o, uint64_t c, uint64_t* n) { return call; })
#define ENCF(call) encode_fixed([&](uint8_t* o, uint64_t c, uint64_t* n) { return call; })

namespace {
const uint8_t kOpus[] = {0xAA, 0xBB, 0xCC};
const uint8_t kFecHeader[12] = {1, 0, 0, 8, 0, 0, 0, 9, 0, 0, 0, 0};
}  // namespace

TEST(AudioDatagram, GoldenEncodings) {
    const uint16_t lengths[4] = {3, 2, 1, 0};
    TolmOpusBatchFrame frames[2] = {{7, 100, kOpus, 3}, {8, 120, kOpus, 1}};
    struct Case {
        const char* what;
        Bytes bytes;
        const char* hex;
    } cases[] = {
        {"opus", ENC(tolm_audio_encode_opus(0x0102, 0x03040506, kOpus, 3, o, c, n)),
         "02 01 00 0a 00 01 02 03 04 05 06 aa bb cc"},
        {"encoded", ENC(tolm_audio_encode_encoded(1, 1, 2, 2, 44100, 441, kOpus, 1, o, c, n)),
         "02 01 00 10 03 00 01 00 00 00 02 01 02 ac 44 01 b9 00 00 aa"},
        {"microphone", ENC(tolm_audio_encode_microphone_encoded(0, 5, 6, 1, kOpus, 2, o, c, n)),
         "02 01 00 11 04 00 05 00 00 00 06 00 01 bb 80 01 e0 00 00 aa bb"},
        {"batch", ENCF(tolm_audio_encode_opus_batch(frames, 2, o, c, n)),
         "02 01 00 1d 02 00 07 00 00 00 64 02 00 00 07 00 00 00 64 00 03 00 08 00 00 00 78 00 "
         "01 aa bb cc aa"},
        {"fec", ENC(tolm_audio_encode_fec(13, 9, kFecHeader, kOpus, 2, o, c, n)),
         "02 01 00 15 01 00 0d 00 00 00 09 01 00 00 08 00 00 00 09 00 00 00 00 aa bb"},
        {"fec lengths",
         ENC(tolm_audio_encode_fec_with_lengths(13, 9, kFecHeader, lengths, kOpus, 3, o, c, n)),
         "02 01 00 1e 01 00 0d 00 00 00 09 01 00 00 08 00 00 00 09 00 00 00 00 00 03 00 02 00 "
         "01 00 00 aa bb cc"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_hex(c.bytes), c.hex) << c.what;
}

TEST(AudioDatagram, RoundTrips) {
    Bytes mic = ENC(tolm_audio_encode_microphone_encoded(1, 5, 6, 2, kOpus, 3, o, c, n));
    uint8_t header[7];
    const uint8_t* payload;
    uint64_t payload_length;
    ASSERT_EQ(tolm_audio_decode_header(mic.data(), mic.size(), header, &payload, &payload_length),
              0);
    EXPECT_EQ(header[0], TOLM_AUDIO_MICROPHONE);
    EXPECT_EQ(payload, mic.data() + 11);
    TolmAudioEncodedPayloadView view;
    ASSERT_EQ(tolm_audio_decode_microphone_payload(payload, payload_length, &view), 0);
    EXPECT_EQ(view.channels, 2);
    EXPECT_EQ(view.data_length, 3u);

    TolmOpusBatchFrame in[4] = {
        {1, 10, nullptr, 0}, {2, 20, nullptr, 0}, {3, 30, nullptr, 0}, {4, 40, nullptr, 0}};
    Bytes empty_batch = ENCF(tolm_audio_encode_opus_batch(in, 4, o, c, n));
    EXPECT_EQ(empty_batch.size(), 45u);
    ASSERT_EQ(tolm_audio_decode_header(empty_batch.data(), empty_batch.size(), header, &payload,
                                       &payload_length),
              0);
    TolmOpusBatchFrame out[4];
    uint64_t count = 0;
    ASSERT_EQ(tolm_audio_decode_opus_batch(payload, payload_length, out, 4, &count), 0);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(out[3].timestamp, 40u);
    EXPECT_EQ(tolm_audio_decode_opus_batch(payload, payload_length, out, 3, &count), -1);
}

TEST(AudioDatagram, Limits) {
    Bytes big(65529);
    Bytes buffer(65539);
    uint64_t size = 0;
    EXPECT_EQ(tolm_audio_encode_opus(0, 0, big.data(), 65529, buffer.data(), buffer.size(), &size),
              -3);
    EXPECT_EQ(tolm_audio_encode_opus(0, 0, big.data(), 65528, buffer.data(), buffer.size(), &size),
              0);
    EXPECT_EQ(size, 65539u);
    EXPECT_EQ(tolm_audio_encode_opus(0, 0, kOpus, 3, nullptr, 0, &size), -1);
    EXPECT_EQ(size, 14u);
    EXPECT_EQ(tolm_audio_encode_microphone_encoded(2, 0, 0, 1, kOpus, 3, buffer.data(), 100, &size),
              -1);
    EXPECT_EQ(tolm_audio_encode_microphone_encoded(0, 0, 0, 3, kOpus, 3, buffer.data(), 100, &size),
              -1);
    EXPECT_EQ(tolm_audio_encode_encoded(4, 0, 0, 1, 1, 1, kOpus, 3, buffer.data(), 100, &size), -1);
    TolmOpusBatchFrame five[5] = {};
    EXPECT_EQ(tolm_audio_encode_opus_batch(five, 5, buffer.data(), 100, &size), -1);
    EXPECT_EQ(size, 0u);
}

TEST(AudioDatagram, DecoderRefusals) {
    // Batch of two: lengths leave a byte over (-1) or run past the end (-3).
    Bytes over = hex("02 00  00 01 00 00 00 01 00 01  00 02 00 00 00 02 00 01  aa bb cc");
    TolmOpusBatchFrame frames[4];
    uint64_t count = 9;
    EXPECT_EQ(tolm_audio_decode_opus_batch(over.data(), over.size(), frames, 4, &count), -1);
    EXPECT_EQ(count, 9u);
    Bytes past = hex("02 00  00 01 00 00 00 01 00 01  00 02 00 00 00 02 00 02  aa bb");
    EXPECT_EQ(tolm_audio_decode_opus_batch(past.data(), past.size(), frames, 4, &count), -3);
    Bytes truncated = hex("03 00  00 01 00 00 00 01 00 01");
    EXPECT_EQ(tolm_audio_decode_opus_batch(truncated.data(), truncated.size(), frames, 4, &count),
              -3);

    Bytes mic441 = hex("00 01 ac 44 01 e0 00 00 aa");
    TolmAudioEncodedPayloadView view{};
    EXPECT_EQ(tolm_audio_decode_microphone_payload(mic441.data(), mic441.size(), &view), -1);
    EXPECT_EQ(view.sample_rate, 44100);
    Bytes no_data = hex("00 01 bb 80 01 e0 00 00");
    EXPECT_EQ(tolm_audio_decode_encoded_payload(no_data.data(), no_data.size(), &view), -1);

    uint8_t header[12];
    uint16_t lengths[4];
    const uint8_t* shard;
    uint64_t shard_length;
    Bytes fec19(19, 1);
    ASSERT_EQ(
        tolm_audio_decode_fec_payload(fec19.data(), 19, header, lengths, &shard, &shard_length), 0);
    EXPECT_EQ(shard_length, 7u);
    EXPECT_EQ(lengths[0], 0);
    Bytes fec20(20, 1);
    EXPECT_EQ(
        tolm_audio_decode_fec_payload(fec20.data(), 20, header, lengths, &shard, &shard_length),
        -1);

    uint8_t audio_header[7];
    const uint8_t* payload;
    uint64_t payload_length;
    Bytes short_dg = hex("02 01 00 09 00 00 01 00 00 00 01 aa");
    EXPECT_EQ(tolm_audio_decode_header(short_dg.data(), short_dg.size(), audio_header, &payload,
                                       &payload_length),
              -3);
    Bytes tiny_field = hex("02 01 00 06 00 00 01 00 00 00 01 aa");
    EXPECT_EQ(tolm_audio_decode_header(tiny_field.data(), tiny_field.size(), audio_header, &payload,
                                       &payload_length),
              -3);
    Bytes wrong_kind = hex("01 01 00 08 00 00 01 00 00 00 01 aa");
    EXPECT_EQ(tolm_audio_decode_header(wrong_kind.data(), wrong_kind.size(), audio_header, &payload,
                                       &payload_length),
              -1);
}

TEST(AudioDatagramMutation, DecodersStayInBounds) {
    TolmOpusBatchFrame frames[3] = {{1, 1, kOpus, 3}, {2, 2, kOpus, 2}, {3, 3, nullptr, 0}};
    const uint16_t lengths[4] = {3, 3, 3, 3};
    std::vector<Bytes> seeds = {
        ENCF(tolm_audio_encode_opus_batch(frames, 3, o, c, n)),
        ENC(tolm_audio_encode_microphone_encoded(0, 5, 6, 1, kOpus, 2, o, c, n)),
        ENC(tolm_audio_encode_fec_with_lengths(4, 9, kFecHeader, lengths, kOpus, 3, o, c, n)),
    };
    mutate_and_decode(seeds, 3000, 21, [](const uint8_t* p, size_t n) {
        uint8_t header[7];
        const uint8_t* payload;
        uint64_t payload_length;
        if (tolm_audio_decode_header(p, n, header, &payload, &payload_length) != 0) return;
        ASSERT_LE(payload_length + 11, n);
        TolmOpusBatchFrame out[4];
        uint64_t count;
        if (tolm_audio_decode_opus_batch(payload, payload_length, out, 4, &count) == 0) {
            for (uint64_t i = 0; i < count; ++i) {
                ASSERT_LE(out[i].data + out[i].length, payload + payload_length);
            }
        }
        TolmAudioEncodedPayloadView view;
        tolm_audio_decode_microphone_payload(payload, payload_length, &view);
        uint8_t fec_header[12];
        uint16_t lengths[4];
        const uint8_t* shard;
        uint64_t shard_length;
        if (tolm_audio_decode_fec_payload(payload, payload_length, fec_header, lengths, &shard,
                                          &shard_length) == 0) {
            ASSERT_LE(shard + shard_length, payload + payload_length);
        }
    });
}
