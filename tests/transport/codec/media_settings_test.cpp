#include "transport/codec/control/media_settings.h"

#include <gtest/gtest.h>

#include "test_util.h"

using namespace tolm::codec::test;

#define ENC(call) encode_with([&](uint8_t* o, uint64_t c, uint64_t* n) { return call; })

namespace {

Bytes client_ex7(uint8_t flags, uint8_t tuning, uint8_t preset, uint16_t vbv) {
    return ENC(tolm_control_encode_media_settings_ex7(flags, 2, 1, 1, 0, 80, 60, 20000, 5, 3, 7, 16,
                                                      2, tuning, preset, vbv, tuning ? 20 : 0,
                                                      tuning ? 22 : 0, o, c, n));
}

Bytes host_ack(uint8_t flags, uint8_t status) {
    return ENC(tolm_control_encode_media_settings_ack_ex6(flags, 2, 1, 1, 0, status, 80, 60, 20000,
                                                          5, 1, 100, 200, 300, 400, 3, 1, 9, 0, 0,
                                                          0, 0, 0, o, c, n));
}

}  // namespace

TEST(MediaSettings, GoldenFrames) {
    EXPECT_EQ(to_hex(client_ex7(0xC3, 1, 3, 100)),
              "55 37 00 00 00 00 00 2e c3 02 01 01 00 00 50 3c 00 00 4e 20 05 00 00 00 00 00 00 "
              "00 00 00 00 00 00 00 03 00 00 00 07 10 00 00 02 00 00 00 01 03 00 64 14 16 00 00");
    EXPECT_EQ(to_hex(host_ack(0x41, 1)),
              "55 3a 00 00 00 00 00 2e 41 02 01 01 00 01 50 3c 00 00 4e 20 05 01 00 64 00 c8 00 "
              "00 01 2c 00 00 01 90 03 01 00 00 09 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
}

TEST(MediaSettings, EncoderChecks) {
    EXPECT_TRUE(client_ex7(0, 1, 0, 100).empty()) << "tuning without preset";
    EXPECT_TRUE(client_ex7(0, 0, 3, 0).empty()) << "preset without tuning";
    EXPECT_TRUE(client_ex7(0, 1, 3, 401).empty()) << "vbv above 400";
    EXPECT_FALSE(client_ex7(0, 1, 7, 25).empty());
    EXPECT_TRUE(ENC(tolm_control_encode_media_settings(0x02, 4, 0, 0, 0, 1, o, c, n)).empty());
    EXPECT_FALSE(ENC(tolm_control_encode_media_settings(0x00, 4, 0, 0, 0, 1, o, c, n)).empty());
    EXPECT_TRUE(
        ENC(tolm_control_encode_media_settings_ex(0x40, 0, 0, 0, 0, 0, 0, 1, o, c, n)).empty());
    EXPECT_TRUE(ENC(tolm_control_encode_media_settings_ex2(0x80, 0, 0, 0, 0, 0, 0, 1, 13, o, c, n))
                    .empty());
    EXPECT_TRUE(host_ack(0, 3).empty()) << "host status above 2";
    EXPECT_TRUE(ENC(tolm_control_encode_media_settings_typed_ex(0x5538, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                                0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                                0, 0, 0, 0, o, c, n))
                    .empty());
    Bytes switch_a = ENC(tolm_control_encode_media_settings(0, 0, 0, 9, 0, 1, o, c, n));
    EXPECT_EQ(switch_a[8 + 3], 1);
}

TEST(MediaSettings, DecodesOnlyWhatIsPresent) {
    Bytes full = client_ex7(0xC3, 1, 3, 100);
    TolmControlMessage m = message_of(full);
    TolmMediaSettingsView v;
    ASSERT_EQ(tolm_control_decode_media_settings(&m, &v), 0);
    EXPECT_EQ(v.level, 5);
    EXPECT_EQ(v.video_option, 16);
    EXPECT_EQ(v.second_video_option, 2);
    EXPECT_EQ(v.preset, 3);
    EXPECT_EQ(v.vbv_percentage, 100);
    EXPECT_EQ(v.min_qp_hevc, 22);
    m.length = 12;
    ASSERT_EQ(tolm_control_decode_media_settings(&m, &v), 0);
    EXPECT_EQ(v.bitrate, 20000u);
    EXPECT_EQ(v.level, 0);
    EXPECT_EQ(v.preset, 0);
    m.length = 11;
    EXPECT_EQ(tolm_control_decode_media_settings(&m, &v), -1);
    full[8 + 35] = 0x01;
    m = message_of(full);
    EXPECT_EQ(tolm_control_decode_media_settings(&m, &v), -1);
}

TEST(MediaSettings, SettersOnEncodedFrames) {
    Bytes frame = client_ex7(0x01, 0, 0, 0);
    ASSERT_EQ(tolm_control_set_bitrate_limit_request(frame.data(), frame.size(), 0x1234), 0);
    TolmControlMessage m = message_of(frame);
    uint16_t identity = 0;
    ASSERT_EQ(tolm_control_decode_bitrate_limit_request(&m, &identity), 0);
    EXPECT_EQ(identity, 0x1234);
    ASSERT_EQ(tolm_control_set_media_capture_policy(0x81, frame.data(), frame.size()), 0);
    EXPECT_EQ(tolm_control_set_media_capture_policy(0x01, frame.data(), frame.size()), -1);
    EXPECT_EQ(tolm_control_set_media_color(frame.data(), frame.size(), 1, 10, 0x03, 0), -1);
    ASSERT_EQ(tolm_control_set_media_color(frame.data(), frame.size(), 1, 10, 0x02, 0), 0);
    m = message_of(frame);
    TolmMediaColorView color;
    ASSERT_EQ(tolm_control_decode_media_color(&m, &color), 0);
    EXPECT_EQ(color.present, 1);
    EXPECT_EQ(color.bit_depth, 10);
    Bytes no_limit = client_ex7(0, 0, 0, 0);
    EXPECT_EQ(tolm_control_set_bitrate_limit_request(no_limit.data(), no_limit.size(), 1), -1);
    EXPECT_EQ(tolm_control_set_bitrate_limit_request(frame.data(), frame.size() - 1, 1), -1);
}

TEST(MediaSettings, LinkGroupAndWeight) {
    Bytes payload(40, 0);
    payload[0] = 0x40;
    payload[7] = 30;
    Bytes frame = ENC(tolm_control_encode(0x5537, 0, payload.data(), 40, o, c, n));
    frame.resize(80, 0xEE);
    uint64_t length = 48;
    uint8_t group[16];
    for (int i = 0; i < 16; ++i) group[i] = uint8_t(i + 1);
    EXPECT_EQ(tolm_control_append_media_link_weight(10, frame.data(), frame.size(), &length), -1);
    ASSERT_EQ(tolm_control_append_media_link_group(group, frame.data(), frame.size(), &length), 0);
    EXPECT_EQ(length, 70u);
    for (int i = 40; i < 46; ++i) EXPECT_EQ(frame[8 + i], 0) << i;
    EXPECT_EQ(tolm_control_append_media_link_weight(257, frame.data(), frame.size(), &length), -1);
    EXPECT_EQ(tolm_control_append_media_link_weight(256, frame.data(), 71, &length), -3);
    ASSERT_EQ(tolm_control_append_media_link_weight(256, frame.data(), frame.size(), &length), 0);
    EXPECT_EQ(length, 72u);
    frame.resize(length);
    TolmControlMessage m = message_of(frame);
    TolmMediaSettingsView v;
    ASSERT_EQ(tolm_control_decode_media_settings(&m, &v), 0);
    EXPECT_EQ(v.link_group_present, 1);
    EXPECT_EQ(v.link_group[15], 16);
    EXPECT_EQ(v.link_weight, 256);
    uint8_t zero[16] = {};
    frame.resize(80);
    EXPECT_EQ(tolm_control_append_media_link_group(zero, frame.data(), frame.size(), &length), -1);
}

TEST(MediaSettings, BitrateLimitExtensions) {
    Bytes ack = host_ack(0x01, 0);
    ack.resize(80);
    uint64_t length = 54;
    EXPECT_EQ(tolm_control_append_bitrate_limit_ack(ack.data(), ack.size(), &length, 7, 0), -1);
    ASSERT_EQ(tolm_control_append_bitrate_limit_ack(ack.data(), ack.size(), &length, 7, 5000), 0);
    EXPECT_EQ(length, 62u);
    ack.resize(length);
    TolmControlMessage m = message_of(ack);
    uint16_t identity;
    uint32_t value;
    ASSERT_EQ(tolm_control_decode_bitrate_limit_ack(&m, &identity, &value), 0);
    EXPECT_EQ(identity, 7);
    EXPECT_EQ(value, 5000u);
    m.length = 50;
    EXPECT_EQ(tolm_control_decode_bitrate_limit_ack(&m, &identity, &value), -1);
    m.length = 46;
    ASSERT_EQ(tolm_control_decode_bitrate_limit_ack(&m, &identity, &value), 0);
    EXPECT_EQ(value, 0u);

    Bytes cap = host_ack(0, 0);
    cap.resize(58);
    length = 54;
    ASSERT_EQ(tolm_control_append_bitrate_limit_capability(cap.data(), cap.size(), &length), 0);
    m = message_of(cap);
    uint8_t level = 0;
    ASSERT_EQ(tolm_control_decode_bitrate_limit_capability(&m, &level), 0);
    EXPECT_EQ(level, 1);
    cap[8 + 48] = 0;
    EXPECT_EQ(tolm_control_decode_bitrate_limit_capability(&m, &level), -1);
}

TEST(MediaSettingsMutation, DecodersStayInBounds) {
    Bytes with_group = client_ex7(0x41, 1, 2, 50);
    with_group.resize(80);
    uint64_t length = 54;
    uint8_t group[16] = {1};
    tolm_control_append_media_link_group(group, with_group.data(), 80, &length);
    tolm_control_append_media_link_weight(3, with_group.data(), 80, &length);
    with_group.resize(length);
    Bytes ack = host_ack(0x01, 1);
    ack.resize(62);
    length = 54;
    tolm_control_append_bitrate_limit_ack(ack.data(), 62, &length, 9, 1);
    std::vector<Bytes> frames = {with_group, ack};
    mutate_payloads(frames, 1500, 61, [](const TolmControlMessage& m) {
        TolmMediaSettingsView v;
        tolm_control_decode_media_settings(&m, &v);
        TolmMediaColorView color;
        tolm_control_decode_media_color(&m, &color);
        uint16_t id;
        uint32_t value;
        uint8_t level;
        tolm_control_decode_bitrate_limit_ack(&m, &id, &value);
        tolm_control_decode_bitrate_limit_capability(&m, &level);
        tolm_control_decode_bitrate_limit_request(&m, &id);
    });
}
