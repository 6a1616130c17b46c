#include "transport/turn/turn_messages.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <string>

namespace turn = tolm::transport::turn;
using turn::Attribute;
using turn::Bytes;

namespace {

Bytes message(uint16_t type, const Bytes& attributes) {
    Bytes m = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 0};
    turn::put32(m, turn::kMagicCookie);
    for (int i = 0; i < 12; ++i) m.push_back(static_cast<uint8_t>(i + 1));
    m.insert(m.end(), attributes.begin(), attributes.end());
    m[2] = static_cast<uint8_t>((m.size() - 20) >> 8);
    m[3] = static_cast<uint8_t>(m.size() - 20);
    return m;
}

Bytes text_attr(uint16_t type, const std::string& text) {
    Bytes out;
    turn::attr(out, type, text.data(), text.size());
    return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A 401 challenge with the given realm, nonce and optional algorithm list.
Bytes challenge401(const std::string& realm, const std::string& nonce,
                   const Bytes& algorithms = {}) {
    Bytes attrs = join({text_attr(turn::kAttrRealm, realm), text_attr(turn::kAttrNonce, nonce)});
    if (!algorithms.empty()) {
        turn::attr(attrs, turn::kAttrPasswordAlgorithms, algorithms.data(), algorithms.size());
    }
    const uint8_t error[4] = {0, 0, 4, 1};
    turn::attr(attrs, turn::kAttrErrorCode, error, 4);
    return message(0x0113, attrs);
}

bool take(turn::Credentials& c, const Bytes& m, bool first = true) {
    std::vector<Attribute> list;
    return turn::attributes(m, &list) && c.challenge(m, list, first);
}

// Signs a response as a server holding the same key would.
Bytes signed_response(const Bytes& attrs, const uint8_t* key, size_t key_length, bool sha256,
                      const Bytes& after = {}) {
    Bytes m = message(0x0103, attrs);
    const size_t mac = sha256 ? 32 : 20;
    m[3] = static_cast<uint8_t>(m.size() - 20 + 4 + mac);
    uint8_t out[32];
    unsigned int len = 0;
    HMAC(sha256 ? EVP_sha256() : EVP_sha1(), key, static_cast<int>(key_length), m.data(), m.size(),
         out, &len);
    turn::attr(m, sha256 ? turn::kAttrMessageIntegritySha256 : turn::kAttrMessageIntegrity, out,
               mac);
    m.insert(m.end(), after.begin(), after.end());
    m[2] = static_cast<uint8_t>((m.size() - 20) >> 8);
    m[3] = static_cast<uint8_t>(m.size() - 20);
    return m;
}

void md5_key(const std::string& text, uint8_t out[16]) {
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), out, &len, EVP_md5(), nullptr);
}

}  // namespace

TEST(TurnMessages, ParsingRules) {
    std::vector<Attribute> list;
    Bytes empty = message(0x0101, {});
    EXPECT_TRUE(turn::attributes(empty, &list));
    EXPECT_TRUE(list.empty());
    empty[0] = 0x40;
    EXPECT_FALSE(turn::attributes(empty, &list));

    Bytes five;
    turn::attr(five, 0x8022, "abcde", 5);
    EXPECT_EQ(five.size(), 12u);
    EXPECT_EQ(five[9], 0);
    Bytes m = message(0x0101, five);
    ASSERT_TRUE(turn::attributes(m, &list));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].length, 5u);
    EXPECT_EQ(list[0].offset, 24u);
    Bytes cut(m.begin(), m.end() - 4);
    cut[3] = static_cast<uint8_t>(cut.size() - 20);
    EXPECT_FALSE(turn::attributes(cut, &list));  // padding missing
    Bytes bad_cookie = message(0x0101, {});
    bad_cookie[4] ^= 1;
    EXPECT_FALSE(turn::attributes(bad_cookie, &list));
}

TEST(TurnMessages, XorAddresses) {
    struct Case {
        const char* address;
        uint16_t port;
        bool valid;
    } cases[] = {{"0.1.2.3", 5, false},
                 {"224.0.0.1", 5, false},
                 {"10.0.0.1", 0, false},
                 {"223.255.255.255", 9, true},
                 {"10.0.0.1", 3478, true}};
    for (const auto& c : cases) {
        TolmBudEndpoint in{};
        in.family = TOLM_BUD_FAMILY_IPV4;
        in.ipv4 = inet_addr(c.address);
        in.port = htons(c.port);
        Bytes attrs;
        turn::address_attr(attrs, turn::kAttrXorRelayedAddress, in);
        const Bytes m = message(0x0103, attrs);
        std::vector<Attribute> list;
        ASSERT_TRUE(turn::attributes(m, &list));
        TolmBudEndpoint out{};
        EXPECT_EQ(turn::decode_address(m, list, turn::kAttrXorRelayedAddress, &out), c.valid)
            << c.address;
        if (c.valid) {
            EXPECT_TRUE(tolm_bud_endpoint_equal(&in, &out));
        }
    }
    TolmBudEndpoint a{};
    a.family = TOLM_BUD_FAMILY_IPV4;
    a.ipv4 = inet_addr("198.51.100.1");
    a.port = htons(1000);
    Bytes twice;
    turn::address_attr(twice, turn::kAttrXorRelayedAddress, a);
    turn::address_attr(twice, turn::kAttrXorRelayedAddress, a);
    const Bytes m = message(0x0103, twice);
    std::vector<Attribute> list;
    ASSERT_TRUE(turn::attributes(m, &list));
    TolmBudEndpoint out{};
    EXPECT_FALSE(turn::decode_address(m, list, turn::kAttrXorRelayedAddress, &out));
}

TEST(TurnMessages, ClassicRequestAndIntegrity) {
    turn::Credentials c("user", "pass");
    ASSERT_TRUE(take(c, challenge401("realm", "nonce-1")));
    EXPECT_FALSE(c.sha256_mode());
    EXPECT_EQ(c.key_length(), 16u);
    const Bytes request = c.request(turn::kMethodAllocate, {}, true);
    std::vector<Attribute> list;
    ASSERT_TRUE(turn::attributes(request, &list));
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.back().type, turn::kAttrMessageIntegrity);
    EXPECT_EQ(list.back().length, 20u);
    EXPECT_EQ(request.size(), list.back().offset + 20);
    // The request verifies under the same key, as a server would check it.
    EXPECT_TRUE(c.integrity(request, list));

    uint8_t key[16];
    md5_key("user:realm:pass", key);
    Bytes fingerprint;
    turn::attr32(fingerprint, turn::kAttrFingerprint, 0x12345678);
    Bytes software;
    turn::attr(software, 0x8022, "x", 1);
    const Bytes ok = signed_response({}, key, 16, false, fingerprint);
    ASSERT_TRUE(turn::attributes(ok, &list));
    EXPECT_TRUE(c.integrity(ok, list));
    const Bytes trailing = signed_response({}, key, 16, false, software);
    ASSERT_TRUE(turn::attributes(trailing, &list));
    EXPECT_FALSE(c.integrity(trailing, list));
    uint8_t wrong[16];
    md5_key("user:realm:other", wrong);
    const Bytes forged = signed_response({}, wrong, 16, false);
    ASSERT_TRUE(turn::attributes(forged, &list));
    EXPECT_FALSE(c.integrity(forged, list));
}

TEST(TurnMessages, NonceCookieAndPasswordAlgorithms) {
    const Bytes sha256_then_md5 = {0, 2, 0, 0, 0, 1, 0, 0};
    const Bytes only_three = {0, 3, 0, 0};
    {
        turn::Credentials c("u", "p");
        ASSERT_TRUE(take(c, challenge401("r", "obMatJos2AAAA-rest")));  // feature byte 0
        EXPECT_FALSE(c.sha256_mode());
        EXPECT_FALSE(c.user_hash());
    }
    {
        turn::Credentials c("u", "p");
        EXPECT_FALSE(take(c, challenge401("r", "obMatJos2gAAA-rest")));  // needs the list
        turn::Credentials d("u", "p");
        ASSERT_TRUE(take(d, challenge401("r", "obMatJos2wAAA-rest", sha256_then_md5)));
        EXPECT_TRUE(d.sha256_mode());
        EXPECT_TRUE(d.user_hash());  // bit 6 of 0xC0
        EXPECT_EQ(d.key_length(), 32u);
        const Bytes request = d.request(turn::kMethodRefresh, {}, true);
        std::vector<Attribute> list;
        ASSERT_TRUE(turn::attributes(request, &list));
        EXPECT_EQ(list.back().type, turn::kAttrMessageIntegritySha256);
        EXPECT_EQ(list.back().length, 32u);
        EXPECT_EQ(list.front().type, turn::kAttrUserhash);
        EXPECT_TRUE(d.integrity(request, list));
    }
    {
        turn::Credentials c("u", "p");
        EXPECT_FALSE(take(c, challenge401("r", "obMatJos2AA")));
        EXPECT_FALSE(take(c, challenge401("r", "n", only_three)));
        EXPECT_FALSE(take(c, challenge401("", "n")));
        EXPECT_FALSE(take(c, challenge401("r", std::string(4097, 'n'))));
    }
    {
        turn::Credentials c("u", "p");
        ASSERT_TRUE(take(c, challenge401("realm-a", "n1")));
        EXPECT_FALSE(take(c, challenge401("realm-b", "n2"), false));  // 438 with another realm
        EXPECT_TRUE(take(c, challenge401("realm-a", "n3"), false));
        EXPECT_EQ(c.nonce(), "n3");
    }
}

TEST(TurnMessages, Rfc8489LongTermSha256Vector) {
    // RFC 8489 B.1 with erratum 6268: USERHASH, NONCE, REALM, PASSWORD-ALGORITHM and
    // MESSAGE-INTEGRITY-SHA256 under SHA-256("<user>:example.org:TheMatrIX").
    const Bytes vector = {
        0x00, 0x01, 0x00, 0x90, 0x21, 0x12, 0xa4, 0x42, 0x78, 0xad, 0x34, 0x33, 0xc6, 0xad, 0x72,
        0xc0, 0x29, 0xda, 0x41, 0x2e, 0x00, 0x1e, 0x00, 0x20, 0x4a, 0x3c, 0xf3, 0x8f, 0xef, 0x69,
        0x92, 0xbd, 0xa9, 0x52, 0xc6, 0x78, 0x04, 0x17, 0xda, 0x0f, 0x24, 0x81, 0x94, 0x15, 0x56,
        0x9e, 0x60, 0xb2, 0x05, 0xc4, 0x6e, 0x41, 0x40, 0x7f, 0x17, 0x04, 0x00, 0x15, 0x00, 0x29,
        0x6f, 0x62, 0x4d, 0x61, 0x74, 0x4a, 0x6f, 0x73, 0x32, 0x41, 0x41, 0x41, 0x43, 0x66, 0x2f,
        0x2f, 0x34, 0x39, 0x39, 0x6b, 0x39, 0x35, 0x34, 0x64, 0x36, 0x4f, 0x4c, 0x33, 0x34, 0x6f,
        0x4c, 0x39, 0x46, 0x53, 0x54, 0x76, 0x79, 0x36, 0x34, 0x73, 0x41, 0x00, 0x00, 0x00, 0x00,
        0x14, 0x00, 0x0b, 0x65, 0x78, 0x61, 0x6d, 0x70, 0x6c, 0x65, 0x2e, 0x6f, 0x72, 0x67, 0x00,
        0x00, 0x1d, 0x00, 0x04, 0x00, 0x02, 0x00, 0x00, 0x00, 0x1c, 0x00, 0x20, 0xb5, 0xc7, 0xbf,
        0x00, 0x5b, 0x6c, 0x52, 0xa2, 0x1c, 0x51, 0xc5, 0xe8, 0x92, 0xf8, 0x19, 0x24, 0x13, 0x62,
        0x96, 0xcb, 0x92, 0x7c, 0x43, 0x14, 0x93, 0x09, 0x27, 0x8c, 0xc6, 0x51, 0x8e, 0x65};
    const std::string user =
        "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9";
    turn::Credentials c(user, "TheMatrIX");
    ASSERT_TRUE(take(
        c, challenge401("example.org", "obMatJos2AAACf//499k954d6OL34oL9FSTvy64sA", {0, 2, 0, 0})));
    std::vector<Attribute> list;
    ASSERT_TRUE(turn::attributes(vector, &list));
    EXPECT_TRUE(c.integrity(vector, list));
    Bytes tampered = vector;
    tampered[70] ^= 1;
    ASSERT_TRUE(turn::attributes(tampered, &list));
    EXPECT_FALSE(c.integrity(tampered, list));
    // The USERHASH value is SHA-256 of "<user>:example.org".
    uint8_t hash[32];
    unsigned int len = 0;
    const std::string text = user + ":example.org";
    EVP_Digest(text.data(), text.size(), hash, &len, EVP_sha256(), nullptr);
    EXPECT_EQ(std::memcmp(hash, vector.data() + 24, 32), 0);
}
