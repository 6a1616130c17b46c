#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "transport/stun/stun.h"

namespace {

const uint8_t kRfcId[12] = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// RFC 5769 2.2: SOFTWARE, XOR-MAPPED-ADDRESS 192.0.2.1:32853, MESSAGE-INTEGRITY, FINGERPRINT.
const uint8_t kRfcIpv4Response[] = {
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43,
    0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9,
    0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};

// RFC 5769 2.3's XOR-MAPPED-ADDRESS of 2001:db8:1234:5678:11:2233:4455:6677 port 32853.
const uint8_t kRfcIpv6Attribute[] = {0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0xa1, 0x47,
                                     0x01, 0x13, 0xa9, 0xfa, 0xa5, 0xd3, 0xf1, 0x79,
                                     0xbc, 0x25, 0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9};

std::vector<uint8_t> response_with(std::initializer_list<std::vector<uint8_t>> attributes) {
    std::vector<uint8_t> out = {0x01, 0x01, 0, 0, 0x21, 0x12, 0xa4, 0x42};
    out.insert(out.end(), kRfcId, kRfcId + 12);
    for (const auto& a : attributes) out.insert(out.end(), a.begin(), a.end());
    out[3] = static_cast<uint8_t>(out.size() - 20);
    return out;
}

}  // namespace

TEST(StunCodec, DecodesRfc5769Samples) {
    TolmStunMappedAddress mapped{};
    ASSERT_EQ(tolm_stun_decode_binding_response(kRfcId, kRfcIpv4Response, sizeof(kRfcIpv4Response),
                                                &mapped),
              0);
    EXPECT_STREQ(mapped.text, "192.0.2.1");
    EXPECT_EQ(mapped.port, 32853);
    char text[32];
    ASSERT_TRUE(tolm_stun_endpoint_to_string(&mapped, text, sizeof(text)));
    EXPECT_STREQ(text, "192.0.2.1:32853");
    EXPECT_FALSE(tolm_stun_endpoint_to_string(&mapped, text, 10));
    EXPECT_TRUE(tolm_stun_is_binding_success_response(kRfcIpv4Response, sizeof(kRfcIpv4Response)));
    uint8_t other_id[12] = {};
    EXPECT_EQ(tolm_stun_decode_binding_response(other_id, kRfcIpv4Response,
                                                sizeof(kRfcIpv4Response), &mapped),
              -1);

    const auto v6 = response_with(
        {std::vector<uint8_t>(kRfcIpv6Attribute, kRfcIpv6Attribute + sizeof(kRfcIpv6Attribute))});
    EXPECT_EQ(tolm_stun_decode_binding_response(kRfcId, v6.data(), v6.size(), &mapped), -1);
    TolmBudEndpoint ep{};
    ASSERT_EQ(tolm_stun_decode_binding_response_for_bud_endpoint(kRfcId, v6.data(), v6.size(), &ep),
              0);
    EXPECT_EQ(ep.family, TOLM_BUD_FAMILY_IPV6);
    EXPECT_EQ(ntohs(ep.port), 32853);
    char host[64];
    ASSERT_EQ(tolm_bud_endpoint_to_host(&ep, host, sizeof(host)), 0);
    EXPECT_STREQ(host, "2001:db8:1234:5678:11:2233:4455:6677");

    // Encoding the same mapping under the same id reproduces the sample's bytes.
    TolmStunBindingRequestInfo info{};
    std::memcpy(info.transaction_id, kRfcId, 12);
    uint8_t buf[44];
    uint64_t n = 0;
    ASSERT_EQ(tolm_stun_encode_binding_success_for_bud_endpoint(&info, &ep, buf, &n), 0);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), v6);
    ASSERT_EQ(tolm_stun_encode_binding_success_response(&info, inet_addr("192.0.2.1"), 40000, buf,
                                                        sizeof(buf), &n),
              0);
    EXPECT_EQ(n, 32u);
    const uint8_t expected_tail[] = {0xBD, 0x52, 0xE1, 0x12, 0xA6, 0x43};
    EXPECT_EQ(std::memcmp(buf + 26, expected_tail, 6), 0);
    EXPECT_EQ(tolm_stun_encode_binding_success_response(&info, 1, 1, buf, 31, &n), -3);
    EXPECT_EQ(n, 32u);
}

TEST(StunCodec, ResponseShapes) {
    const std::vector<uint8_t> plain = {0x00, 0x01, 0x00, 0x08, 0x00, 0x01,
                                        0x10, 0x00, 10,   0,    0,    1};
    const std::vector<uint8_t> xored = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01,
                                        0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43};
    TolmStunMappedAddress m{};
    for (const auto& r : {response_with({plain, xored}), response_with({xored, plain})}) {
        ASSERT_EQ(tolm_stun_decode_binding_response(kRfcId, r.data(), r.size(), &m), 0);
        EXPECT_STREQ(m.text, "192.0.2.1");
    }
    const auto only_plain = response_with({plain});
    ASSERT_EQ(tolm_stun_decode_binding_response(kRfcId, only_plain.data(), only_plain.size(), &m),
              0);
    EXPECT_STREQ(m.text, "10.0.0.1");
    EXPECT_EQ(m.port, 0x1000);

    auto empty = response_with({});
    EXPECT_EQ(tolm_stun_decode_binding_response(kRfcId, empty.data(), empty.size(), &m), -6);
    auto odd = response_with({xored});
    odd[3] = 6;
    EXPECT_EQ(tolm_stun_decode_binding_response(kRfcId, odd.data(), odd.size(), &m), -3);
    auto overrun = response_with({xored});
    overrun[23] = 40;  // the attribute claims more than the message holds
    EXPECT_EQ(tolm_stun_decode_binding_response(kRfcId, overrun.data(), overrun.size(), &m), -3);
    auto truncated = response_with({xored});
    EXPECT_EQ(tolm_stun_decode_binding_response(kRfcId, truncated.data(), truncated.size() - 4, &m),
              -3);
    const auto unknown = response_with({{0x80, 0x22, 0x00, 0x01, 'x', 0, 0, 0}});
    EXPECT_EQ(tolm_stun_decode_binding_response(kRfcId, unknown.data(), unknown.size(), &m), -6);
}

TEST(StunCodec, RequestsWithAndWithoutThePunchAttribute) {
    uint8_t id[12];
    for (int i = 0; i < 12; ++i) id[i] = static_cast<uint8_t>(i);
    uint8_t buf[64];
    uint64_t n = 0;
    EXPECT_EQ(tolm_stun_encode_binding_request(id, buf, 19, &n), -3);
    EXPECT_EQ(n, 20u);
    ASSERT_EQ(tolm_stun_encode_binding_request(id, buf, sizeof(buf), &n), 0);
    TolmStunBindingRequestInfo info{};
    ASSERT_EQ(tolm_stun_decode_binding_request(buf, n, &info), 0);
    EXPECT_EQ(info.attribute_present, 0);
    EXPECT_EQ(std::memcmp(info.transaction_id, id, 12), 0);

    const TolmPunchAttribute punch{0xdeadbeef, 0x0102030405060708ull, 7, 1, 0};
    EXPECT_EQ(tolm_stun_encode_binding_request_ex(id, &punch, buf, 43, &n), -3);
    ASSERT_EQ(tolm_stun_encode_binding_request_ex(id, &punch, buf, sizeof(buf), &n), 0);
    ASSERT_EQ(n, 44u);
    ASSERT_EQ(tolm_stun_decode_binding_request(buf, n, &info), 0);
    EXPECT_EQ(info.attribute_present, 1);
    EXPECT_EQ(info.punch_id, 0xdeadbeefu);
    EXPECT_EQ(info.punch_token, 0x0102030405060708ull);
    EXPECT_EQ(info.kind, 7);
    EXPECT_EQ(info.flag_a, 1);
    EXPECT_EQ(info.flag_b, 0);

    uint8_t bad_tag[44];
    std::memcpy(bad_tag, buf, 44);
    bad_tag[24] = 'X';
    ASSERT_EQ(tolm_stun_decode_binding_request(bad_tag, 44, &info), 0);
    EXPECT_EQ(info.attribute_present, 0);
    EXPECT_EQ(tolm_stun_decode_binding_request(buf, 40, &info), -3);
    buf[0] = 0x01;
    EXPECT_EQ(tolm_stun_decode_binding_request(buf, 44, &info), -1);
}

TEST(StunCodec, NatAnalysisTable) {
    auto answer = [](const char* addr, uint16_t port, uint16_t ms) {
        TolmStunProbeResult r{};
        r.answered = 1;
        r.mapped.address = inet_addr(addr);
        r.mapped.port = port;
        r.elapsed_ms = ms;
        return r;
    };
    struct Case {
        const char* name;
        std::vector<TolmStunProbeResult> probes;
        uint32_t local_address;
        uint16_t local_port;
        uint32_t type;
        const char* expected_name;
    } cases[] = {
        {"blocked",
         {TolmStunProbeResult{}, TolmStunProbeResult{}},
         0,
         0,
         TOLM_NAT_BLOCKED,
         "blocked"},
        {"single", {answer("203.0.113.9", 5000, 10)}, 0, 5000, TOLM_NAT_UNKNOWN, "unknown"},
        {"port_preserving",
         {answer("203.0.113.9", 5000, 10), answer("203.0.113.9", 5000, 20)},
         0,
         5000,
         TOLM_NAT_PORT_PRESERVING,
         "port_preserving"},
        {"symmetric",
         {answer("203.0.113.9", 5000, 10), answer("203.0.113.9", 5001, 20)},
         0,
         5000,
         TOLM_NAT_SYMMETRIC,
         "symmetric"},
        {"stable",
         {answer("203.0.113.9", 6000, 10), answer("203.0.113.9", 6000, 20)},
         0,
         5000,
         TOLM_NAT_STABLE_MAPPED,
         "stable_mapped"},
        {"open",
         {answer("203.0.113.9", 5000, 10), answer("203.0.113.9", 5000, 20)},
         inet_addr("203.0.113.9"),
         5000,
         TOLM_NAT_OPEN_INTERNET,
         "open_internet"},
    };
    for (const auto& c : cases) {
        TolmNatAnalysis a{};
        ASSERT_EQ(tolm_stun_analyze_probes(c.probes.data(), static_cast<uint8_t>(c.probes.size()),
                                           c.local_address, c.local_port, &a),
                  0);
        EXPECT_EQ(a.nat_type, c.type) << c.name;
        EXPECT_STREQ(tolm_nat_type_name(a.nat_type), c.expected_name);
    }
    // Fastest and average: equal times keep the earlier probe.
    const TolmStunProbeResult timed[] = {answer("198.51.100.1", 1, 30),
                                         answer("198.51.100.2", 1, 10),
                                         answer("198.51.100.3", 1, 10)};
    TolmNatAnalysis a{};
    ASSERT_EQ(tolm_stun_analyze_probes(timed, 3, 0, 0, &a), 0);
    EXPECT_EQ(a.lowest_ms, 10);
    EXPECT_EQ(a.average_ms, 16);
    EXPECT_STREQ(a.fastest.text, "");  // texts are the caller's; the address decides
    EXPECT_EQ(a.fastest.address, inet_addr("198.51.100.2"));
    EXPECT_STREQ(tolm_nat_type_name(6), "unknown");
    EXPECT_STREQ(tolm_nat_type_name(0), "unknown");
    EXPECT_EQ(tolm_stun_analyze_probes(nullptr, 1, 0, 0, &a), -1);
}
