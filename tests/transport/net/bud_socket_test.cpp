#include "transport/net/bud_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "transport/net/bud_sockaddr.h"
#include "transport/net/socket_test_support.h"

using tolm::test::port_of;
using tolm::test::SocketGuard;

namespace {

TolmBudEndpoint loopback4(uint16_t port) {
    TolmBudEndpoint ep{};
    EXPECT_EQ(tolm_bud_endpoint_from_ipv4("127.0.0.1", port, &ep), 0);
    return ep;
}

bool ipv6_loopback_available() {
    TolmBudSocket* s = nullptr;
    if (tolm_bud_socket_open_udp_family("::1", 0, &s, AF_INET6, 0) != 0) return false;
    tolm_bud_socket_close(s);
    return true;
}

// Receives until count datagrams arrived or a wait times out.
std::vector<uint64_t> drain(TolmBudSocket* s, size_t count) {
    std::vector<uint64_t> sizes;
    std::vector<uint8_t> buf(65536);
    while (sizes.size() < count && tolm_bud_socket_wait_readable(s, 2000) == 0) {
        uint64_t n = 0;
        while (tolm_bud_socket_recv(s, nullptr, buf.data(), buf.size(), &n) == 0) {
            sizes.push_back(n);
        }
    }
    return sizes;
}

}  // namespace

TEST(BudEndpoint, ResolvesLiteralsByHint) {
    struct Case {
        const char* text;
        int hint;
        int rc;
        uint16_t family;
    } cases[] = {
        {"127.0.0.1", AF_UNSPEC, 0, TOLM_BUD_FAMILY_IPV4},
        {"127.0.0.1", AF_INET6, -5, 0},
        {"::1", AF_UNSPEC, 0, TOLM_BUD_FAMILY_IPV6},
        {"::1", AF_INET, -5, 0},
        {"::ffff:10.0.0.1", AF_UNSPEC, 0, TOLM_BUD_FAMILY_IPV4},
        {"::ffff:10.0.0.1", AF_INET6, -5, 0},
        {"localhost", AF_INET, 0, TOLM_BUD_FAMILY_IPV4},
        {"", AF_UNSPEC, -1, 0},
    };
    for (const auto& c : cases) {
        TolmBudEndpoint ep{};
        EXPECT_EQ(tolm_bud_endpoint_resolve(c.text, 4000, &ep, c.hint), c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_EQ(ep.family, c.family) << c.text;
            EXPECT_EQ(ep.port, htons(4000));
        }
    }
    TolmBudEndpoint ep{};
    EXPECT_EQ(tolm_bud_endpoint_resolve("::ffff:10.0.0.1", 1, &ep, AF_UNSPEC), 0);
    EXPECT_EQ(ep.ipv4, inet_addr("10.0.0.1"));
    EXPECT_EQ(tolm_bud_endpoint_resolve("127.0.0.1", 0, &ep, AF_UNSPEC), -1);
}

TEST(BudEndpoint, TextFormAndComparison) {
    TolmBudEndpoint a{};
    ASSERT_EQ(tolm_bud_endpoint_from_ipv6("fe80::1", 9, &a), 0);
    a.scope_id = 3;
    char text[64];
    ASSERT_EQ(tolm_bud_endpoint_to_host(&a, text, sizeof(text)), 0);
    EXPECT_STREQ(text, "fe80::1%3");
    EXPECT_EQ(tolm_bud_endpoint_to_host(&a, text, 9), -3);
    EXPECT_EQ(tolm_bud_endpoint_to_host(&a, text, 10), 0);

    TolmBudEndpoint b = a;
    b.port = htons(10);
    EXPECT_TRUE(tolm_bud_endpoint_same_address(&a, &b));
    EXPECT_FALSE(tolm_bud_endpoint_equal(&a, &b));
    b.scope_id = 4;
    EXPECT_FALSE(tolm_bud_endpoint_same_address(&a, &b));

    TolmBudEndpoint none{};
    EXPECT_FALSE(tolm_bud_endpoint_is_valid(&none));
    EXPECT_TRUE(tolm_bud_endpoint_is_valid(&a));
    TolmBudEndpoint odd = a;
    odd.family = 3;
    EXPECT_FALSE(tolm_bud_endpoint_is_valid(&odd));
}

TEST(BudEndpoint, AddressKeyIsNeverZeroForIpv6) {
    TolmBudEndpoint ep{};
    ASSERT_EQ(tolm_bud_endpoint_from_ipv6("2001:db8::7", 1, &ep), 0);
    ep.scope_id = 0;
    const uint32_t unscoped = tolm_bud_endpoint_address_key(&ep);
    // FNV-1a alone, times the prime once more: recover the plain hash to aim the scope at it.
    uint32_t hash = 2166136261u;
    for (uint8_t byte : ep.ipv6) hash = (hash ^ byte) * 16777619u;
    EXPECT_EQ(unscoped, hash * 16777619u);
    ep.scope_id = hash;
    EXPECT_EQ(tolm_bud_endpoint_address_key(&ep), 1u);
    TolmBudEndpoint v4 = loopback4(5);
    EXPECT_EQ(tolm_bud_endpoint_address_key(&v4), v4.ipv4);
}

TEST(BudSocket, BufferSizesFromEnvironment) {
    using tolm::transport::net::buffer_size_from_env;
    const int fallback = 8 * 1024 * 1024;
    struct Case {
        const char* value;
        int expected;
    } cases[] = {{"0", fallback},  {"65537", fallback},         {"abc", fallback},
                 {"-4", fallback}, {"65536", 64 * 1024 * 1024}, {"1", 1024},
                 {"12x", fallback}};
    for (const auto& c : cases) {
        setenv("TOLM_TEST_BUF_KB", c.value, 1);
        EXPECT_EQ(buffer_size_from_env("TOLM_TEST_BUF_KB", fallback), c.expected) << c.value;
    }
    unsetenv("TOLM_TEST_BUF_KB");
    EXPECT_EQ(buffer_size_from_env("TOLM_TEST_BUF_KB", fallback), fallback);
}

TEST(BudSocket, OpensBindsAndSendsOnLoopback) {
    SocketGuard rx, tx;
    ASSERT_EQ(tolm_bud_socket_open_udp("127.0.0.1", 0, &rx.s), 0);
    ASSERT_EQ(tolm_bud_socket_open_udp(nullptr, 0, &tx.s), 0);
    EXPECT_FALSE(tolm_bud_socket_is_carrier(rx.s));
    EXPECT_FALSE(tolm_bud_socket_supports_ipv6(rx.s));
    const TolmBudEndpoint dest = loopback4(port_of(rx.s));
    EXPECT_EQ(tolm_bud_socket_wait_readable(rx.s, 0), -6);

    const char hello[] = "hello";
    ASSERT_EQ(tolm_bud_socket_send(tx.s, &dest, hello, 5), 0);
    const TolmBudSendPart parts[] = {{"ab", 2}, {nullptr, 0}, {"cde", 3}};
    ASSERT_EQ(tolm_bud_socket_send_parts(tx.s, &dest, parts, 3), 0);
    ASSERT_EQ(tolm_bud_socket_send_with_ttl(tx.s, &dest, "ttl", 3, 2), 0);

    std::vector<std::string> got;
    char buf[64];
    while (got.size() < 3 && tolm_bud_socket_wait_readable(rx.s, 2000) == 0) {
        TolmBudEndpoint from{};
        uint64_t n = 0;
        while (tolm_bud_socket_recv(rx.s, &from, buf, sizeof(buf), &n) == 0) {
            got.emplace_back(buf, n);
            // The dual-stack sender shows up in its IPv4 form.
            EXPECT_EQ(from.family, TOLM_BUD_FAMILY_IPV4);
            EXPECT_EQ(ntohs(from.port), port_of(tx.s));
        }
    }
    EXPECT_EQ(got, (std::vector<std::string>{"hello", "abcde", "ttl"}));

    // A datagram larger than the buffer is an error, not a cut copy.
    ASSERT_EQ(tolm_bud_socket_send(tx.s, &dest, "0123456789", 10), 0);
    ASSERT_EQ(tolm_bud_socket_wait_readable(rx.s, 2000), 0);
    uint64_t n = 0;
    EXPECT_EQ(tolm_bud_socket_recv(rx.s, nullptr, buf, 4, &n), -5);

    EXPECT_EQ(tolm_bud_socket_send_with_ttl(tx.s, &dest, "x", 1, 256), -1);
    EXPECT_EQ(tolm_bud_socket_send(tx.s, &dest, hello, 0), -1);
    const TolmBudSendPart empty[] = {{nullptr, 0}};
    EXPECT_EQ(tolm_bud_socket_send_parts(tx.s, &dest, empty, 1), -1);
    const TolmBudSendPart missing[] = {{nullptr, 4}};
    EXPECT_EQ(tolm_bud_socket_send_parts(tx.s, &dest, missing, 1), -1);
    EXPECT_EQ(tolm_bud_socket_send_parts(tx.s, &dest, parts, 9), -1);
}

TEST(BudSocket, FamilyRulesForDestinations) {
    if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback on this machine";
    SocketGuard rx4, v6only, dual;
    ASSERT_EQ(tolm_bud_socket_open_udp_ipv4("127.0.0.1", 0, &rx4.s), 0);
    ASSERT_EQ(tolm_bud_socket_open_udp_family("::", 0, &v6only.s, AF_INET6, 0), 0);
    ASSERT_EQ(tolm_bud_socket_open_udp_family("::", 0, &dual.s, AF_INET6, 1), 0);
    EXPECT_TRUE(tolm_bud_socket_supports_ipv6(v6only.s));
    const TolmBudEndpoint dest = loopback4(port_of(rx4.s));
    EXPECT_EQ(tolm_bud_socket_send(v6only.s, &dest, "x", 1), -6);
    EXPECT_EQ(tolm_bud_socket_send(dual.s, &dest, "y", 1), 0);
    EXPECT_EQ(drain(rx4.s, 1).size(), 1u);

    TolmBudEndpoint six{};
    ASSERT_EQ(tolm_bud_endpoint_from_ipv6("::1", port_of(v6only.s), &six), 0);
    EXPECT_EQ(tolm_bud_socket_send(rx4.s, &six, "z", 1), -6);
    // A specific address never falls back to the other family.
    TolmBudSocket* s = nullptr;
    EXPECT_NE(tolm_bud_socket_open_udp("not-an-address", 0, &s), 0);
    EXPECT_EQ(s, nullptr);
}

TEST(BudSocket, InterruptWakesAWaitingThread) {
    SocketGuard s;
    ASSERT_EQ(tolm_bud_socket_open_udp_ipv4("127.0.0.1", 0, &s.s), 0);
    tolm_bud_socket_interrupt_wait(s.s);
    EXPECT_EQ(tolm_bud_socket_wait_readable(s.s, 0), 0);
    // The interrupt resets once consumed.
    EXPECT_EQ(tolm_bud_socket_wait_readable(s.s, 0), -6);

    std::atomic<int> result{1};
    std::thread waiter(
        [&] { result = tolm_bud_socket_wait_readable(s.s, TOLM_BUD_WAIT_INFINITE); });
    while (result.load() == 1) {
        tolm_bud_socket_interrupt_wait(s.s);
        std::this_thread::yield();
    }
    waiter.join();
    EXPECT_EQ(result.load(), 0);
}

struct BatchCase {
    const char* name;
    uint64_t count;
    uint64_t size;
    bool allow_segments;
    uint64_t segmented_attempts;
};

class BudSocketBatch : public ::testing::TestWithParam<BatchCase> {};

TEST_P(BudSocketBatch, SegmentsEqualRuns) {
    const BatchCase& c = GetParam();
    SocketGuard rx, tx;
    ASSERT_EQ(tolm_bud_socket_open_udp_ipv4("127.0.0.1", 0, &rx.s), 0);
    ASSERT_EQ(tolm_bud_socket_open_udp_ipv4("127.0.0.1", 0, &tx.s), 0);
    const TolmBudEndpoint dest = loopback4(port_of(rx.s));
    std::vector<std::vector<uint8_t>> data(c.count, std::vector<uint8_t>(c.size));
    std::vector<const void*> ptrs;
    std::vector<uint64_t> lengths;
    for (uint64_t i = 0; i < c.count; ++i) {
        data[i][0] = static_cast<uint8_t>(i);
        ptrs.push_back(data[i].data());
        lengths.push_back(c.size);
    }
    TolmBudBatchTrace trace{};
    trace.clock = tolm_bud_socket_now_us;
    uint64_t sent = 0, unconfirmed = 99;
    const int rc = tolm_bud_socket_send_batch_until_traced_ex(
        tx.s, &dest, ptrs.data(), lengths.data(), c.count, &sent,
        tolm_bud_socket_now_us() + 5000000, c.allow_segments ? &unconfirmed : nullptr, &trace);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(sent, c.count);
    TolmBudSocketBatchStats st{};
    ASSERT_EQ(tolm_bud_socket_batch_stats(tx.s, &st), 0);
    EXPECT_EQ(st.batch_calls, 1u);
    EXPECT_EQ(st.datagrams_requested, c.count);
    EXPECT_EQ(st.datagrams_sent, c.count);
    RecordProperty("fallbacks", std::to_string(st.segmented_fallbacks));
    if (st.segmented_fallbacks == 0) {
        EXPECT_EQ(st.segmented_attempts, c.segmented_attempts);
        EXPECT_EQ(st.segmented_sends, c.segmented_attempts);
    }
    if (c.allow_segments) {
        EXPECT_EQ(unconfirmed, 0u);
    }
    EXPECT_EQ(trace.carrier, 0);
    for (uint64_t i = 0; i < c.count && i < TOLM_BUD_TRACE_SLOTS; ++i) {
        EXPECT_NE(trace.timestamps[i], 0u) << i;
    }
    if (c.count * c.size <= 64 * 1200) {
        const auto sizes = drain(rx.s, c.count);
        EXPECT_EQ(sizes, std::vector<uint64_t>(c.count, c.size));
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, BudSocketBatch,
                         ::testing::Values(BatchCase{"twenty_small", 20, 1200, true, 2},
                                           BatchCase{"forty_mid", 40, 4000, true, 3},
                                           BatchCase{"large_never", 3, 40000, true, 0},
                                           BatchCase{"no_unconfirmed_pointer", 20, 1200, false, 0},
                                           BatchCase{"mixed_single", 1, 1200, true, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BudSocket, BatchStopsAtAPassedDeadline) {
    SocketGuard tx;
    ASSERT_EQ(tolm_bud_socket_open_udp_ipv4("127.0.0.1", 0, &tx.s), 0);
    const TolmBudEndpoint dest = loopback4(9);
    const char d[] = "abc";
    const void* ptrs[] = {d, d};
    const uint64_t lengths[] = {3, 3};
    uint64_t sent = 7;
    EXPECT_EQ(tolm_bud_socket_send_batch_until(tx.s, &dest, ptrs, lengths, 2, &sent, 1), -6);
    EXPECT_EQ(sent, 0u);
    TolmBudSocketBatchStats st{};
    ASSERT_EQ(tolm_bud_socket_batch_stats(tx.s, &st), 0);
    EXPECT_EQ(st.deadline_hits, 1u);
    EXPECT_EQ(st.partial_batches, 0u);

    const uint64_t bad_lengths[] = {3, 0};
    EXPECT_EQ(tolm_bud_socket_send_batch(tx.s, &dest, ptrs, bad_lengths, 2, &sent), -1);
}

namespace {

struct FakeCarrier {
    std::vector<std::vector<uint8_t>> sent;
    int fail_after = -1;
    int interrupts = 0;
    int closes = 0;
};

const TolmBudSocketAdapter kFakeAdapter = {
    [](void* ctx, const TolmBudEndpoint*, const void* data, uint64_t length) {
        auto* c = static_cast<FakeCarrier*>(ctx);
        if (c->fail_after >= 0 && c->sent.size() >= static_cast<size_t>(c->fail_after)) return -4;
        const auto* b = static_cast<const uint8_t*>(data);
        c->sent.emplace_back(b, b + length);
        return 0;
    },
    [](void*, TolmBudEndpoint*, void*, uint64_t, uint64_t*) { return -6; },
    [](void*, uint32_t) { return -6; },
    [](void* ctx) { static_cast<FakeCarrier*>(ctx)->interrupts++; },
    [](void* ctx) { static_cast<FakeCarrier*>(ctx)->closes++; },
};

}  // namespace

TEST(BudSocket, CarrierAdapter) {
    FakeCarrier carrier;
    TolmBudSocket* s = nullptr;
    TolmBudSocketAdapter incomplete = kFakeAdapter;
    incomplete.wait = nullptr;
    EXPECT_EQ(tolm_bud_socket_open_adapter(&incomplete, &carrier, 5000, &s), -1);
    EXPECT_EQ(tolm_bud_socket_open_adapter(&kFakeAdapter, &carrier, 0, &s), -1);
    ASSERT_EQ(tolm_bud_socket_open_adapter(&kFakeAdapter, &carrier, 5000, &s), 0);
    EXPECT_TRUE(tolm_bud_socket_is_carrier(s));
    EXPECT_EQ(port_of(s), 5000);
    tolm_bud_socket_retain(s);

    const TolmBudEndpoint dest = loopback4(7);
    std::vector<uint8_t> big(16385, 1), ok(16384, 2);
    const void* ptrs[] = {ok.data(), big.data()};
    const uint64_t lengths[] = {ok.size(), big.size()};
    uint64_t sent = 9;
    EXPECT_EQ(tolm_bud_socket_adapter_send_batch(s, &dest, ptrs, lengths, 2, &sent, 0, nullptr),
              -1);
    EXPECT_EQ(sent, 0u);
    EXPECT_TRUE(carrier.sent.empty());
    EXPECT_EQ(tolm_bud_socket_send(s, &dest, big.data(), big.size()), -1);

    const TolmBudSendPart parts[] = {{"ab", 2}, {"c", 1}};
    ASSERT_EQ(tolm_bud_socket_send_parts(s, &dest, parts, 2), 0);
    ASSERT_EQ(carrier.sent.size(), 1u);
    EXPECT_EQ(std::string(carrier.sent[0].begin(), carrier.sent[0].end()), "abc");

    carrier.fail_after = 2;
    const void* three[] = {"a", "b", "c"};
    const uint64_t ones[] = {1, 1, 1};
    TolmBudBatchTrace trace{};
    trace.clock = tolm_bud_socket_now_us;
    uint64_t unconfirmed = 5;
    EXPECT_EQ(tolm_bud_socket_send_batch_until_traced_ex(s, &dest, three, ones, 3, &sent,
                                                         tolm_bud_socket_now_us() + 1000000,
                                                         &unconfirmed, &trace),
              -4);
    EXPECT_EQ(sent, 1u);
    EXPECT_EQ(unconfirmed, 0u);
    EXPECT_EQ(trace.carrier, 1);
    EXPECT_NE(trace.timestamps[0], 0u);
    EXPECT_EQ(trace.timestamps[1], 0u);
    TolmBudSocketBatchStats st{};
    ASSERT_EQ(tolm_bud_socket_batch_stats(s, &st), 0);
    EXPECT_EQ(st.partial_batches, 1u);

    tolm_bud_socket_interrupt_wait(s);
    EXPECT_EQ(carrier.interrupts, 1);
    EXPECT_EQ(tolm_bud_socket_wait_readable(s, 0), -6);
    EXPECT_EQ(tolm_bud_socket_send_with_ttl(s, &dest, "a", 1, 3), -6);
    tolm_bud_socket_close(s);
    EXPECT_EQ(carrier.closes, 0);
    tolm_bud_socket_close(s);
    EXPECT_EQ(carrier.closes, 1);
}
