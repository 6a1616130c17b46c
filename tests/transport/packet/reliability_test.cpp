#include "transport/packet/reliability.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

#include "transport/codec/bytes.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Endpoint {
    std::uint64_t* clock = nullptr;
    std::vector<std::pair<Bytes, int>> sent;  // datagram, reason
    TolmBudReliability* r = nullptr;

    static int send(void* user, const std::uint8_t* d, std::uint64_t len, int reason) {
        static_cast<Endpoint*>(user)->sent.push_back({Bytes(d, d + len), reason});
        return 0;
    }
    static std::uint64_t now(void* user, const TolmBudHeader*) {
        return *static_cast<Endpoint*>(user)->clock;
    }
    ~Endpoint() { tolm_bud_reliability_destroy(r); }
};

TolmBudReliabilityConfig base_config(std::uint8_t type = 5) {
    TolmBudReliabilityConfig c{};
    c.packet_type = type;
    c.window_slots = 256;
    c.initial_timeout_us = 100000;
    c.min_timeout_us = 5000;
    c.max_timeout_us = 1000000;
    c.ack_every = 8;
    c.ack_delay_us = 5000;
    c.max_payload = 1173;
    c.tail_probe_interval_us = 200000;
    c.dup_ack_threshold = 3;
    c.send = Endpoint::send;
    c.clock = Endpoint::now;
    return c;
}

void open(Endpoint& e, std::uint64_t* clock, TolmBudReliabilityConfig c = base_config()) {
    e.clock = clock;
    c.user = &e;
    ASSERT_EQ(tolm_bud_reliability_create(&c, &e.r), 0);
}

// An acknowledgement payload in the ranges form.
Bytes ack(std::uint8_t type, std::uint32_t cumulative, std::vector<std::uint8_t> pairs,
          std::uint32_t delay = 0) {
    Bytes p(12 + pairs.size());
    p[0] = type;
    p[1] = 1;
    tolm::codec::put_u32be(&p[2], cumulative);
    tolm::codec::put_u32be(&p[6], delay);
    tolm::codec::put_u16be(&p[10], static_cast<std::uint16_t>(pairs.size() / 2));
    std::copy(pairs.begin(), pairs.end(), p.begin() + 12);
    return p;
}

TolmBudHeader data_header(std::uint32_t seq, std::uint8_t type = 5) {
    TolmBudHeader h{};
    h.type = type;
    h.flags = TOLM_BUD_FLAG_RELIABLE;
    h.sequence = seq;
    return h;
}

TEST(Reliability, ConfigurationChecks) {
    struct Case {
        const char* name;
        void (*edit)(TolmBudReliabilityConfig&);
    } cases[] = {
        {"one slot", [](TolmBudReliabilityConfig& c) { c.window_slots = 1; }},
        {"zero dup threshold", [](TolmBudReliabilityConfig& c) { c.dup_ack_threshold = 0; }},
        {"zero initial", [](TolmBudReliabilityConfig& c) { c.initial_timeout_us = 0; }},
        {"zero minimum", [](TolmBudReliabilityConfig& c) { c.min_timeout_us = 0; }},
        {"max below min", [](TolmBudReliabilityConfig& c) { c.max_timeout_us = 10; }},
        {"unreliable type", [](TolmBudReliabilityConfig& c) { c.packet_type = 1; }},
    };
    for (const auto& tc : cases) {
        auto c = base_config();
        tc.edit(c);
        TolmBudReliability* r = nullptr;
        EXPECT_EQ(tolm_bud_reliability_create(&c, &r), -1) << tc.name;
        EXPECT_EQ(r, nullptr);
    }
}

TEST(Reliability, FragmentsLargePayloads) {
    std::uint64_t clock = 1;
    Endpoint e;
    open(e, &clock);
    Bytes payload(1174, 7);
    std::uint32_t first = 0;
    ASSERT_EQ(tolm_bud_reliability_send(e.r, payload.data(), 1173, &first), 0);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(e.sent.size(), 1u);
    ASSERT_EQ(tolm_bud_reliability_send(e.r, payload.data(), 1174, &first), 0);
    EXPECT_EQ(first, 2u);
    ASSERT_EQ(e.sent.size(), 3u);
    EXPECT_EQ(e.sent[1].first.size(), 30u + 1173);
    EXPECT_EQ(e.sent[2].first.size(), 30u + 1);
    // Input does not fragment.
    Endpoint in;
    open(in, &clock, base_config(4));
    EXPECT_EQ(tolm_bud_reliability_send(in.r, payload.data(), 1174, &first), -1);
    // With one free slot a two-fragment message is refused whole.
    Endpoint small;
    auto c = base_config();
    c.window_slots = 2;
    open(small, &clock, c);
    ASSERT_EQ(tolm_bud_reliability_send(small.r, payload.data(), 10, &first), 0);
    EXPECT_EQ(tolm_bud_reliability_send(small.r, payload.data(), 1174, &first), -4);
    EXPECT_EQ(small.sent.size(), 1u);
}

TEST(Reliability, RoundTripEstimate) {
    struct Step {
        std::uint64_t sample;
        std::uint64_t srtt, rttvar, timeout;
    };
    const std::vector<std::vector<Step>> runs = {
        {{40000, 40000, 20000, 120000}, {20000, 37500, 20000, 117500}},
        {{1, 1, 0, 5000}},
        {{2000000, 2000000, 1000000, 1000000}},
    };
    for (const auto& run : runs) {
        std::uint64_t clock = 1000;
        Endpoint e;
        open(e, &clock);
        std::uint32_t seq = 0;
        for (const auto& step : run) {
            const std::uint8_t b = 1;
            ASSERT_EQ(tolm_bud_reliability_send(e.r, &b, 1, &seq), 0);
            clock += step.sample;
            const Bytes a = ack(5, seq, {});
            ASSERT_EQ(tolm_bud_reliability_on_ack(e.r, a.data(), a.size()), 0);
            TolmBudReliabilityStats st;
            tolm_bud_reliability_stats(e.r, &st);
            EXPECT_EQ(st.srtt_us, step.srtt);
            EXPECT_EQ(st.rttvar_us, step.rttvar);
            EXPECT_EQ(st.timeout_us, step.timeout);
            EXPECT_EQ(st.in_flight, 0u);
        }
    }
}

TEST(Reliability, AcknowledgementRanges) {
    std::uint64_t clock = 100;
    Endpoint e;
    open(e, &clock);
    const std::uint8_t b = 9;
    for (std::uint32_t seq : {1u, 2u, 4u, 5u}) {
        auto h = data_header(seq);
        ASSERT_EQ(tolm_bud_reliability_on_packet(e.r, &h, &b, 1), 0);
    }
    clock += 5000;
    std::uint64_t wait = 0;
    ASSERT_EQ(tolm_bud_reliability_tick(e.r, &wait), 0);
    ASSERT_EQ(e.sent.size(), 1u);
    const Bytes& d = e.sent[0].first;
    ASSERT_EQ(d.size(), 14u + 12 + 4);
    EXPECT_EQ(d[0], TOLM_BUD_PACKET_ACK);
    EXPECT_EQ(tolm::codec::get_u32be(&d[14 + 2]), 0u);
    EXPECT_EQ(Bytes(d.end() - 4, d.end()), (Bytes{2, 1, 2, 0}));
    EXPECT_EQ(tolm::codec::get_u32be(&d[14 + 6]), 5000u) << "delay since the newest arrival";
}

TEST(Reliability, AcknowledgementBeyondSent) {
    for (int deferred : {0, 1}) {
        std::uint64_t clock = 10;
        Endpoint e;
        auto c = base_config();
        c.deferred = static_cast<std::uint8_t>(deferred);
        open(e, &clock, c);
        const std::uint8_t b = 1;
        for (int i = 0; i < 8; ++i) {
            std::uint32_t seq = 0;
            ASSERT_EQ(tolm_bud_reliability_send(e.r, &b, 1, &seq), 0);
            if (deferred) {
                ASSERT_EQ(tolm_bud_reliability_mark_sent(e.r, seq, clock), 0);
            }
        }
        const Bytes a = ack(5, 10, {});
        TolmBudReliabilityStats st;
        if (deferred) {
            EXPECT_EQ(tolm_bud_reliability_on_ack(e.r, a.data(), a.size()), -1);
            tolm_bud_reliability_stats(e.r, &st);
            EXPECT_EQ(st.in_flight, 8u);
        } else {
            EXPECT_EQ(tolm_bud_reliability_on_ack(e.r, a.data(), a.size()), 0);
            tolm_bud_reliability_stats(e.r, &st);
            EXPECT_EQ(st.in_flight, 0u);
            EXPECT_EQ(st.send_base, 8u);
        }
    }
}

TEST(Reliability, FastRetransmitOnThirdDuplicate) {
    std::uint64_t clock = 10;
    Endpoint e;
    open(e, &clock);
    const std::uint8_t b = 1;
    for (int i = 0; i < 8; ++i) ASSERT_EQ(tolm_bud_reliability_send(e.r, &b, 1, nullptr), 0);
    e.sent.clear();
    const Bytes a = ack(5, 5, {0, 2, 1, 0});  // gap 6-7, then 8
    ASSERT_EQ(tolm_bud_reliability_on_ack(e.r, a.data(), a.size()), 0);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(tolm_bud_reliability_on_ack(e.r, a.data(), a.size()), 0);
        EXPECT_TRUE(e.sent.empty()) << "repetition " << i + 1;
    }
    ASSERT_EQ(tolm_bud_reliability_on_ack(e.r, a.data(), a.size()), 0);
    ASSERT_EQ(e.sent.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(e.sent[i].second, TOLM_BUD_SEND_FAST);
        EXPECT_EQ(tolm::codec::get_u32be(&e.sent[i].first[2]), 6u + i);
    }
    const Bytes bad = ack(5, 5, {0, 0});
    EXPECT_EQ(tolm_bud_reliability_on_ack(e.r, bad.data(), bad.size()), -1);
    const Bytes other = ack(4, 5, {});
    EXPECT_EQ(tolm_bud_reliability_on_ack(e.r, other.data(), other.size()), 0);
}

TEST(Reliability, ReceiveWindowBound) {
    std::uint64_t clock = 10;
    Endpoint e;
    open(e, &clock);
    const std::uint8_t b = 1;
    auto far = data_header(256);
    ASSERT_EQ(tolm_bud_reliability_on_packet(e.r, &far, &b, 1), 0);
    TolmBudReliabilityWindowState w;
    tolm_bud_reliability_window_state(e.r, &w);
    EXPECT_EQ(w.receive_buffered, 0u) << "a full window ahead is dropped";
    auto near = data_header(255);
    ASSERT_EQ(tolm_bud_reliability_on_packet(e.r, &near, &b, 1), 0);
    tolm_bud_reliability_window_state(e.r, &w);
    EXPECT_EQ(w.receive_buffered, 1u);
    // A fragment that claims more slices than the window can hold is refused.
    auto frag = data_header(1);
    frag.flags |= TOLM_BUD_FLAG_FRAGMENT;
    frag.fragment_count = 257;
    frag.total_length = 257 * 1000;
    EXPECT_EQ(tolm_bud_reliability_on_packet(e.r, &frag, &b, 1), -1);
    Bytes huge(1230);
    auto h = data_header(2);
    EXPECT_EQ(tolm_bud_reliability_on_packet(e.r, &h, huge.data(), huge.size()), -1);
}

// Two ends over a lossy, reordering link with a virtual clock.
TEST(Reliability, DeliversInOrderUnderLoss) {
    struct Case {
        const char* name;
        double loss;
        std::size_t messages;
        std::size_t max_size;
        std::uint8_t type;
    } cases[] = {
        {"clean", 0.0, 200, 300, 5},
        {"10% loss", 0.10, 300, 300, 5},
        {"30% loss with fragments", 0.30, 60, 5000, 5},
        {"bulk 20% loss", 0.20, 100, 3000, 6},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::uint64_t clock = 1000;
        Endpoint a, b;
        auto cfg = base_config(tc.type);
        if (tc.type == 6) {
            cfg.window_slots = 1024;
            cfg.max_timeout_us = 5000000;
        }
        open(a, &clock, cfg);
        open(b, &clock, cfg);
        std::mt19937 rng(42);
        std::uniform_real_distribution<double> coin(0, 1);
        std::vector<Bytes> messages;
        for (std::size_t i = 0; i < tc.messages; ++i) {
            Bytes m(1 + rng() % tc.max_size);
            for (auto& x : m) x = static_cast<std::uint8_t>(rng());
            messages.push_back(m);
        }
        std::vector<Bytes> received;
        std::size_t next = 0;
        // Datagrams in flight: (arrival time, destination, bytes).
        std::deque<std::tuple<std::uint64_t, Endpoint*, Bytes>> wire;
        auto drain = [&](Endpoint& from, Endpoint& to) {
            for (auto& [d, reason] : from.sent) {
                if (coin(rng) < tc.loss) continue;
                wire.emplace_back(clock + 2000 + rng() % 3000, &to, d);
            }
            from.sent.clear();
        };
        for (int step = 0; step < 20000 && received.size() < messages.size(); ++step) {
            while (next < messages.size() &&
                   tolm_bud_reliability_send(a.r, messages[next].data(), messages[next].size(),
                                             nullptr) == 0) {
                ++next;
            }
            drain(a, b);
            drain(b, a);
            clock += 500;
            std::stable_sort(wire.begin(), wire.end(), [](const auto& x, const auto& y) {
                return std::get<0>(x) < std::get<0>(y);
            });
            while (!wire.empty() && std::get<0>(wire.front()) <= clock) {
                auto [t, to, d] = wire.front();
                wire.pop_front();
                TolmBudHeader h;
                const std::uint8_t* p;
                std::uint64_t len;
                ASSERT_EQ(tolm_bud_packet_decode(d.data(), d.size(), &h, &p, &len), 0);
                if (h.type == TOLM_BUD_PACKET_ACK) {
                    ASSERT_EQ(tolm_bud_reliability_on_ack(to->r, p, len), 0);
                } else {
                    const int rc = tolm_bud_reliability_on_packet(to->r, &h, p, len);
                    ASSERT_TRUE(rc == 0 || rc == -4) << rc;
                }
            }
            const std::uint8_t* p;
            std::uint64_t len;
            while (tolm_bud_reliability_pop(b.r, &p, &len) == 0) received.emplace_back(p, p + len);
            tolm_bud_reliability_tick(a.r, nullptr);
            tolm_bud_reliability_tick(b.r, nullptr);
        }
        ASSERT_EQ(received.size(), messages.size());
        EXPECT_EQ(received, messages);
        TolmBudReliabilityStats st;
        tolm_bud_reliability_stats(a.r, &st);
        if (tc.loss > 0) {
            EXPECT_GT(st.retransmissions, 0u);
        }
    }
}

TEST(Reliability, DeferredModeWaitsForConfirmation) {
    std::uint64_t clock = 100;
    Endpoint e;
    auto c = base_config();
    c.deferred = 1;
    open(e, &clock, c);
    const std::uint8_t b = 1;
    std::uint32_t seq = 0;
    ASSERT_EQ(tolm_bud_reliability_send(e.r, &b, 1, &seq), 0);
    ASSERT_EQ(e.sent.size(), 1u) << "a request to transmit";
    EXPECT_EQ(tolm_bud_reliability_mark_sent(e.r, seq, 50), -1) << "before the request";
    ASSERT_EQ(tolm_bud_reliability_mark_sent(e.r, seq, 200), 0);
    EXPECT_EQ(tolm_bud_reliability_mark_sent(e.r, seq, 200), -1) << "nothing pending";
    clock = 200 + 100000;
    ASSERT_EQ(tolm_bud_reliability_tick(e.r, nullptr), 0);
    ASSERT_EQ(e.sent.size(), 2u);
    ASSERT_EQ(tolm_bud_reliability_mark_sent(e.r, seq, clock), 0);
    TolmBudReliabilityStats st;
    tolm_bud_reliability_stats(e.r, &st);
    EXPECT_EQ(st.retransmissions, 1u);
    EXPECT_EQ(st.transmissions, 2u);
}

}  // namespace
