#include "transport/codec/wire.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(Wire, ConstantsAndByteOrder) {
    EXPECT_STREQ(tolm_protocol_name(), "ToLM QUIC");
    EXPECT_EQ(tolm_protocol_version(), 1u);
    EXPECT_EQ(tolm_default_quic_port(), 48000);

    uint16_t be16 = tolm_host_to_be16(0x1234);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(&be16)[0], 0x12);
    uint32_t be32 = tolm_host_to_be32(0x01020304);
    EXPECT_EQ(std::memcmp(&be32, "\x01\x02\x03\x04", 4), 0);
    uint64_t be64 = tolm_host_to_be64(0x0102030405060708ull);
    EXPECT_EQ(std::memcmp(&be64, "\x01\x02\x03\x04\x05\x06\x07\x08", 8), 0);
    EXPECT_EQ(tolm_be64_to_host(be64), 0x0102030405060708ull);
    EXPECT_EQ(tolm_be32_to_host(be32), 0x01020304u);
    EXPECT_EQ(tolm_be16_to_host(be16), 0x1234);
    uint32_t le32 = tolm_host_to_le32(0x01020304);
    EXPECT_EQ(std::memcmp(&le32, "\x04\x03\x02\x01", 4), 0);
    EXPECT_EQ(tolm_le32_to_host(le32), 0x01020304u);
    EXPECT_EQ(tolm_le16_to_host(tolm_host_to_le16(0xBEEF)), 0xBEEF);
}

TEST(Wire, NetfloatIsLittleEndianIeee) {
    uint8_t b[4];
    EXPECT_EQ(tolm_float_to_netfloat(b, 1.0f), b);
    EXPECT_EQ(std::memcmp(b, "\x00\x00\x80\x3F", 4), 0);
    EXPECT_EQ(tolm_netfloat_to_float(b), 1.0f);
    tolm_float_to_netfloat(b, -2.5f);
    EXPECT_EQ(tolm_netfloat_to_float(b), -2.5f);
}

TEST(Wire, ClassifiesByFirstByte) {
    struct Case {
        uint8_t first;
        uint64_t length;
        int expected;
    } cases[] = {
        {1, 3, 0}, {1, 4, 2}, {2, 4, 3}, {3, 4, 4}, {4, 9, 1}, {0, 4, 0}, {5, 4, 0}, {255, 4, 0},
    };
    for (const auto& c : cases) {
        uint8_t bytes[16] = {c.first};
        EXPECT_EQ(tolm_classify_datagram(bytes, c.length), c.expected)
            << int(c.first) << "/" << c.length;
    }
    EXPECT_EQ(tolm_classify_datagram(nullptr, 4), 0);
}
