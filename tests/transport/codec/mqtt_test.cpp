#include "transport/codec/mqtt/mqtt.h"

#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

using namespace tolm::codec::test;

namespace {

const uint8_t* u8(const char* s) {
    return reinterpret_cast<const uint8_t*>(s);
}

Bytes publish(uint16_t id, const std::string& topic, const Bytes& payload, bool dup = false) {
    Bytes out(topic.size() + payload.size() + 16);
    const uint64_t n = tolm_mqtt_publish(id, u8(topic.data()), topic.size(), payload.data(),
                                         payload.size(), dup, out.data(), out.size());
    out.resize(n);
    return out;
}

}  // namespace

TEST(Mqtt, GoldenPackets) {
    uint8_t out[64];
    ASSERT_EQ(tolm_mqtt_connect(u8("c"), 1, u8("u"), 1, u8("p"), 1, out, sizeof out), 21u);
    EXPECT_EQ(to_hex(out, 21), "10 13 00 04 4d 51 54 54 04 c2 00 1e 00 01 63 00 01 75 00 01 70");
    ASSERT_EQ(tolm_mqtt_subscribe(7, u8("a/b"), 3, out, sizeof out), 10u);
    EXPECT_EQ(to_hex(out, 10), "82 08 00 07 00 03 61 2f 62 01");
    EXPECT_EQ(to_hex(publish(9, "t", {0xAA})), "32 06 00 01 74 00 09 aa");
    EXPECT_EQ(to_hex(publish(9, "t", {}, true)), "3a 05 00 01 74 00 09");
    ASSERT_EQ(tolm_mqtt_puback(0x0102, out, 4), 4u);
    EXPECT_EQ(to_hex(out, 4), "40 02 01 02");
    ASSERT_EQ(tolm_mqtt_ping(out, 2), 2u);
    EXPECT_EQ(to_hex(out, 2), "c0 00");
    ASSERT_EQ(tolm_mqtt_disconnect(out, 2), 2u);
    EXPECT_EQ(to_hex(out, 2), "e0 00");
}

TEST(Mqtt, EncoderRefusals) {
    uint8_t out[64] = {};
    EXPECT_EQ(tolm_mqtt_connect(u8("c"), 1, u8("u"), 1, u8("p"), 1, out, 20), 0u);
    EXPECT_EQ(out[0], 0) << "nothing written on failure";
    EXPECT_EQ(tolm_mqtt_connect(u8("c\0"), 2, u8("u"), 1, u8("p"), 1, out, 64), 0u);
    EXPECT_EQ(tolm_mqtt_connect(u8(""), 0, u8("u"), 1, u8("p"), 1, out, 64), 0u);
    EXPECT_EQ(tolm_mqtt_subscribe(0, u8("a"), 1, out, 64), 0u);
    EXPECT_EQ(tolm_mqtt_subscribe(1, u8("a/+"), 3, out, 64), 0u);
    EXPECT_EQ(tolm_mqtt_subscribe(1, u8("a/#"), 3, out, 64), 0u);
    EXPECT_TRUE(publish(1, "a/+", {1}).empty());
    EXPECT_EQ(tolm_mqtt_puback(0, out, 4), 0u);
    EXPECT_EQ(tolm_mqtt_puback(1, out, 3), 0u);
    EXPECT_EQ(tolm_mqtt_ping(out, 1), 0u);

    // Remaining length 127 fits one byte, 128 needs two.
    Bytes p127 = publish(1, "t", Bytes(127 - 5));
    EXPECT_EQ(to_hex(p127.data(), 2), "32 7f");
    Bytes p128 = publish(1, "t", Bytes(128 - 5));
    EXPECT_EQ(to_hex(p128.data(), 3), "32 80 01");
    EXPECT_TRUE(publish(1, "t", Bytes(131072)).empty());
    Bytes at_limit = publish(1, "t", Bytes(131072 - 5));
    EXPECT_EQ(at_limit.size(), 131072u + 4);
}

TEST(Mqtt, ReadFrame) {
    struct Case {
        const char* bytes;
        int result;
        uint64_t total;
    } cases[] = {
        {"30", 0, 0},
        {"30 80", 0, 0},
        {"d0 00", 1, 2},
        {"30 80 00", -1, 0},
        {"30 ff ff ff 7f", -1, 0},
        {"30 03 00 01", 0, 0},
        {"20 02 00 00 ff", 1, 4},
        {"30 80 80 80 80 01", -1, 0},
    };
    for (const auto& c : cases) {
        Bytes b = hex(c.bytes);
        TolmMqttFrame frame;
        EXPECT_EQ(tolm_mqtt_read_frame(b.data(), b.size(), &frame), c.result) << c.bytes;
        EXPECT_EQ(frame.total_size, c.total) << c.bytes;
    }
    TolmMqttFrame frame;
    EXPECT_EQ(tolm_mqtt_read_frame(nullptr, 3, &frame), -1);
}

TEST(Mqtt, ReadPublication) {
    Bytes packet = publish(5, "room/1", {1, 2, 3}, true);
    TolmMqttFrame frame;
    ASSERT_EQ(tolm_mqtt_read_frame(packet.data(), packet.size(), &frame), 1);
    TolmMqttPublication pub;
    ASSERT_EQ(tolm_mqtt_read_publication(&frame, &pub), 1);
    EXPECT_EQ(std::string((const char*)pub.topic, pub.topic_length), "room/1");
    EXPECT_EQ(pub.payload_length, 3u);
    EXPECT_EQ(pub.packet_id, 5);
    EXPECT_EQ(pub.dup, 1);

    struct Case {
        const char* what;
        const char* bytes;
    } refused[] = {
        {"QoS 0", "30 06 00 01 74 00 09 aa"},       {"retain", "33 06 00 01 74 00 09 aa"},
        {"packet id 0", "32 06 00 01 74 00 00 aa"}, {"topic past body", "32 05 00 09 74 00 01"},
        {"wildcard", "32 06 00 01 2b 00 01 aa"},
    };
    for (const auto& c : refused) {
        Bytes b = hex(c.bytes);
        ASSERT_EQ(tolm_mqtt_read_frame(b.data(), b.size(), &frame), 1) << c.what;
        EXPECT_EQ(tolm_mqtt_read_publication(&frame, &pub), -1) << c.what;
    }
}

TEST(MqttMutation, ReadersStayInBounds) {
    std::vector<Bytes> seeds = {publish(5, "room/1", {1, 2, 3}), hex("90 03 00 01 01"),
                                hex("20 02 00 00")};
    Bytes stream;
    for (const auto& s : seeds) stream.insert(stream.end(), s.begin(), s.end());
    seeds.push_back(stream);
    mutate_and_decode(seeds, 3000, 91, [](const uint8_t* p, size_t n) {
        size_t pos = 0;
        TolmMqttFrame frame;
        while (tolm_mqtt_read_frame(p + pos, n - pos, &frame) == 1) {
            ASSERT_LE(frame.total_size, n - pos);
            TolmMqttPublication pub;
            if (tolm_mqtt_read_publication(&frame, &pub) == 1) {
                ASSERT_LE(pub.payload + pub.payload_length, frame.body + frame.body_length);
            }
            pos += frame.total_size;
        }
    });
}
