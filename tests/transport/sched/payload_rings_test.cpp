#include "transport/sched/payload_rings.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

TolmBudLaneSchedulerItem item(std::uint64_t tag, std::uint64_t deadline = 0) {
    TolmBudLaneSchedulerItem e{};
    e.lane = 4;
    e.user_tag = tag;
    e.deadline_us = deadline;
    return e;
}

struct Mpsc {
    std::vector<TolmBudLaneSchedulerItem> elements;
    std::vector<std::uint8_t> slab;
    std::vector<std::uint64_t> seqs;
    TolmBudMpscPayloadRing ring{};
    Mpsc(std::uint64_t cap, std::uint64_t slot) : elements(cap), slab(cap * slot), seqs(cap) {
        EXPECT_EQ(tolm_bud_mpsc_payload_ring_init(&ring, elements.data(), slab.data(), seqs.data(),
                                                  cap, slot),
                  0);
    }
};

struct Spsc {
    std::vector<TolmBudLaneSchedulerItem> elements;
    std::vector<std::uint8_t> slab;
    TolmBudSpscPayloadRing ring{};
    Spsc(std::uint64_t cap, std::uint64_t slot) : elements(cap), slab(cap * slot) {
        EXPECT_EQ(tolm_bud_spsc_payload_ring_init(&ring, elements.data(), slab.data(), cap, slot),
                  0);
    }
};

struct Overwrite {
    std::vector<TolmBudLaneSchedulerItem> elements;
    std::vector<std::uint8_t> slab;
    std::vector<std::uint64_t> versions;
    TolmBudSpscOverwriteRing ring{};
    Overwrite(std::uint64_t cap, std::uint64_t slot)
        : elements(cap), slab(cap * slot), versions(cap) {
        EXPECT_EQ(tolm_bud_spsc_overwrite_ring_init(&ring, elements.data(), slab.data(),
                                                    versions.data(), cap, slot),
                  0);
    }
};

TEST(PayloadRings, InitCapacities) {
    std::vector<TolmBudLaneSchedulerItem> e(3);
    std::vector<std::uint8_t> slab(64);
    std::vector<std::uint64_t> seq(3);
    TolmBudMpscPayloadRing m{};
    TolmBudSpscOverwriteRing o{};
    TolmBudSpscPayloadRing s{};
    TolmBudSpscQueue q{};
    EXPECT_EQ(tolm_bud_mpsc_payload_ring_init(&m, e.data(), slab.data(), seq.data(), 3, 8), -1);
    EXPECT_EQ(tolm_bud_spsc_overwrite_ring_init(&o, e.data(), slab.data(), seq.data(), 3, 8), -1);
    EXPECT_EQ(tolm_bud_spsc_payload_ring_init(&s, e.data(), slab.data(), 3, 8), 0);
    EXPECT_EQ(tolm_bud_spsc_queue_init(&q, e.data(), 3), 0);
    EXPECT_EQ(tolm_bud_spsc_payload_ring_init(&s, e.data(), slab.data(), 3, 0), -1);
    EXPECT_EQ(tolm_bud_spsc_queue_init(&q, nullptr, 3), -1);
    // Uninitialised rings: empty, and every other call refuses.
    TolmBudSpscPayloadRing blank{};
    EXPECT_EQ(tolm_bud_spsc_payload_ring_empty(&blank), 1);
    EXPECT_EQ(tolm_bud_spsc_payload_ring_depth(&blank), 0u);
    const auto x = item(1);
    EXPECT_EQ(tolm_bud_spsc_payload_ring_push(&blank, &x, nullptr, 0), -1);
    EXPECT_EQ(tolm_bud_mpsc_payload_ring_index_lock_free(), 1);
}

TEST(PayloadRings, FullAndOversize) {
    Mpsc m(4, 8);
    const std::uint8_t p[9] = {};
    for (int i = 0; i < 4; ++i) {
        const auto e = item(i);
        ASSERT_EQ(tolm_bud_mpsc_payload_ring_push(&m.ring, &e, p, 8), 0);
    }
    const auto e = item(9);
    EXPECT_EQ(tolm_bud_mpsc_payload_ring_push(&m.ring, &e, p, 8), -4);
    EXPECT_EQ(tolm_bud_mpsc_payload_ring_push(&m.ring, &e, p, 9), -3);
    EXPECT_EQ(tolm_bud_mpsc_payload_ring_push(&m.ring, &e, nullptr, 1), -1);
    TolmBudRingStats st;
    tolm_bud_mpsc_payload_ring_stats(&m.ring, &st);
    EXPECT_EQ(st.full, 1u);
    EXPECT_EQ(st.pushed, 4u);
    EXPECT_EQ(st.high_water, 4u);

    Spsc s(4, 8);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(tolm_bud_spsc_payload_ring_push(&s.ring, &e, p, 1), 0);
    EXPECT_EQ(tolm_bud_spsc_payload_ring_full(&s.ring), 1);
    EXPECT_EQ(tolm_bud_spsc_payload_ring_push(&s.ring, &e, p, 1), -4);
    EXPECT_EQ(tolm_bud_spsc_payload_ring_depth(&s.ring), 3u);
}

TEST(PayloadRings, OverwriteRingKeepsTheNewest) {
    Overwrite o(4, 8);
    for (std::uint64_t i = 1; i <= 6; ++i) {
        const auto e = item(i);
        const std::uint8_t b = static_cast<std::uint8_t>(i);
        ASSERT_EQ(tolm_bud_spsc_overwrite_ring_push(&o.ring, &e, &b, 1), 0);
    }
    TolmBudReadyView v;
    std::uint8_t dst[8];
    std::uint64_t len = 0;
    ASSERT_EQ(tolm_bud_spsc_overwrite_ring_pop(&o.ring, &v, dst, sizeof(dst), &len), 0);
    EXPECT_EQ(v.item.user_tag, 3u);
    EXPECT_EQ(dst[0], 3);
    TolmBudRingStats st;
    tolm_bud_spsc_overwrite_ring_stats(&o.ring, &st);
    EXPECT_EQ(st.expired, 2u);
    EXPECT_EQ(st.full, 0u);
    // A destination too small keeps the element.
    const auto big = item(7);
    const std::uint8_t bytes[8] = {};
    Overwrite o2(2, 8);
    ASSERT_EQ(tolm_bud_spsc_overwrite_ring_push(&o2.ring, &big, bytes, 8), 0);
    EXPECT_EQ(tolm_bud_spsc_overwrite_ring_pop(&o2.ring, &v, dst, 4, &len), -3);
    EXPECT_EQ(tolm_bud_spsc_overwrite_ring_pop(&o2.ring, &v, dst, 8, &len), 0);
    EXPECT_EQ(tolm_bud_spsc_overwrite_ring_pop(&o2.ring, &v, dst, 8, &len), -4);
}

void count_drop(const TolmBudLaneSchedulerItem*, void* user) {
    ++*static_cast<int*>(user);
}

TEST(PayloadRings, ExpiryIsStrictAndNeedsATime) {
    struct Case {
        std::uint64_t now;
        std::vector<std::uint64_t> deadlines;
        int drops;
        std::uint64_t head_tag;  // 0: nothing ready
    } cases[] = {
        {1000, {500, 999, 1000}, 2, 3},
        {1000, {500, 0}, 1, 2},
        {0, {1, 2}, 0, 1},
        {1000, {1, 2}, 2, 0},
    };
    for (const auto& tc : cases) {
        Mpsc m(4, 4);
        Spsc s(5, 4);
        std::vector<TolmBudLaneSchedulerItem> qe(5);
        TolmBudSpscQueue q{};
        tolm_bud_spsc_queue_init(&q, qe.data(), 5);
        const std::uint8_t b = 1;
        for (std::size_t i = 0; i < tc.deadlines.size(); ++i) {
            auto e = item(i + 1, tc.deadlines[i]);
            tolm_bud_mpsc_payload_ring_push(&m.ring, &e, &b, 1);
            tolm_bud_spsc_payload_ring_push(&s.ring, &e, &b, 1);
            e.payload = &b;
            e.payload_len = 1;
            tolm_bud_spsc_queue_push(&q, &e);
        }
        int drops[3] = {0, 0, 0};
        TolmBudReadyView v[3];
        const int rc[3] = {
            tolm_bud_mpsc_payload_ring_peek_ready(&m.ring, tc.now, 1, count_drop, &drops[0], &v[0]),
            tolm_bud_spsc_payload_ring_peek_ready(&s.ring, tc.now, 1, count_drop, &drops[1], &v[1]),
            tolm_bud_spsc_queue_pop_ready(&q, tc.now, 1, count_drop, &drops[2], &v[2]),
        };
        for (int k = 0; k < 3; ++k) {
            SCOPED_TRACE(testing::Message() << "now " << tc.now << " member " << k);
            EXPECT_EQ(drops[k], tc.drops);
            if (tc.head_tag == 0) {
                EXPECT_EQ(rc[k], -4);
            } else {
                ASSERT_EQ(rc[k], 0);
                EXPECT_EQ(v[k].item.user_tag, tc.head_tag);
                EXPECT_EQ(v[k].payload_len, 1u);
            }
        }
    }
}

TEST(PayloadRings, FirstReadyAcrossLanesAndQueues) {
    Spsc rings[3] = {Spsc(4, 4), Spsc(4, 4), Spsc(4, 4)};
    std::uint64_t deltas[3] = {9, 9, 9};
    TolmBudSpscPayloadReadyLane lanes[3];
    for (int i = 0; i < 3; ++i) {
        lanes[i] =
            tolm_bud_spsc_payload_ready_lane_make(&rings[i].ring, 1, nullptr, nullptr, &deltas[i]);
    }
    TolmBudReadyPopResult r;
    EXPECT_EQ(tolm_bud_spsc_payload_ring_peek_first_ready(lanes, 3, 100, &r), -4);
    EXPECT_EQ(r.index, TOLM_BUD_READY_NONE);
    EXPECT_EQ(tolm_bud_spsc_payload_ring_peek_first_ready(lanes, 0, 100, &r), -1);
    const std::uint8_t b = 5;
    auto stale = item(1, 50);
    auto fresh = item(2, 500);
    tolm_bud_spsc_payload_ring_push(&rings[1].ring, &stale, &b, 1);
    tolm_bud_spsc_payload_ring_push(&rings[2].ring, &fresh, &b, 1);
    ASSERT_EQ(tolm_bud_spsc_payload_ring_peek_first_ready(lanes, 3, 100, &r), 0);
    EXPECT_EQ(r.index, 2u);
    EXPECT_EQ(deltas[1], 1u);
    EXPECT_EQ(deltas[0], 0u);
    ASSERT_EQ(tolm_bud_spsc_payload_ring_commit_lane(lanes, 3, 2), 0);
    EXPECT_EQ(tolm_bud_spsc_payload_ring_commit_lane(lanes, 3, 3), -1);

    std::vector<TolmBudLaneSchedulerItem> storage[2] = {std::vector<TolmBudLaneSchedulerItem>(4),
                                                        std::vector<TolmBudLaneSchedulerItem>(4)};
    TolmBudSpscQueue queues[2];
    TolmBudSpscReadyQueue ready[2];
    for (int i = 0; i < 2; ++i) {
        tolm_bud_spsc_queue_init(&queues[i], storage[i].data(), 4);
        ready[i] = tolm_bud_spsc_ready_queue_make(&queues[i], 0, 0, nullptr, nullptr, nullptr);
    }
    EXPECT_EQ(tolm_bud_spsc_queue_try_pop_first_ready_with_drop_delta(ready, 2, 0, &r), -4);
    EXPECT_EQ(tolm_bud_spsc_ready_queues_have_pending_work(ready, 2), 0);
    auto d = item(77);
    d.payload = &b;
    d.payload_len = 1;
    ASSERT_EQ(tolm_bud_spsc_queue_push(&queues[1], &d), 0);
    EXPECT_EQ(tolm_bud_spsc_ready_queues_have_pending_work(ready, 2), 1);
    EXPECT_EQ(tolm_bud_spsc_ready_queues_have_work(ready, 2), 0) << "needs a pending hint too";
    const int rc = tolm_bud_spsc_queue_pop_first_ready_with_drop_delta(ready, 2, 0, &r);
    ASSERT_EQ(rc, 0);
    const TolmBudReadySelection sel = tolm_bud_spsc_ready_pop_selection(rc, &r);
    EXPECT_EQ(sel.valid, 1);
    EXPECT_EQ(sel.user_tag, 77u);
    EXPECT_EQ(tolm_bud_spsc_ready_selection_user_tag_for_queue(&sel, 1), 77u);
    EXPECT_EQ(tolm_bud_spsc_ready_selection_user_tag_for_queue(&sel, 0), 0u);
    EXPECT_EQ(tolm_bud_spsc_ready_selection_should_drain_queue(&sel, 0, 1), 0);
    EXPECT_EQ(tolm_bud_spsc_ready_should_drain_queue(-4, &r, 0, 1), 1);
    const std::uint64_t counts[3] = {0, 0, 5};
    const TolmBudReadySelection none = tolm_bud_spsc_ready_pop_selection(-4, &r);
    EXPECT_EQ(tolm_bud_spsc_ready_selection_drain_queue_index(&none, counts, 3), 2u);
    EXPECT_EQ(tolm_bud_spsc_ready_selection_drain_queue_index(&sel, counts, 3),
              TOLM_BUD_READY_NONE);
    TolmBudSpscQueue plain{};
    std::vector<TolmBudLaneSchedulerItem> pe(2);
    tolm_bud_spsc_queue_init(&plain, pe.data(), 2);
    auto empty_payload = item(1);
    EXPECT_EQ(tolm_bud_spsc_queue_push(&plain, &empty_payload), -1);
    EXPECT_EQ(tolm_bud_spsc_queue_push_descriptor(&plain, &empty_payload), 0);
}

// Producer p writes (p, i) in the tag and the same bytes in the payload; the consumer
// checks integrity and per-producer order. Bounded: a fixed number of items.
constexpr std::uint64_t kItems = 20000;

std::uint64_t tag_of(std::uint64_t producer, std::uint64_t i) {
    return producer << 32 | i;
}

TEST(PayloadRingsConcurrent, MpscManyProducers) {
    constexpr int kProducers = 4;
    Mpsc m(64, 16);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&m, p] {
            for (std::uint64_t i = 0; i < kItems; ++i) {
                const auto e = item(tag_of(p, i));
                std::uint8_t bytes[16];
                std::memcpy(bytes, &e.user_tag, 8);
                std::memcpy(bytes + 8, &e.user_tag, 8);
                while (tolm_bud_mpsc_payload_ring_push(&m.ring, &e, bytes, 16) == -4) {
                    std::this_thread::yield();
                }
            }
        });
    }
    std::array<std::uint64_t, kProducers> next{};
    std::uint64_t got = 0;
    while (got < kProducers * kItems) {
        TolmBudReadyView v;
        if (tolm_bud_mpsc_payload_ring_peek_ready(&m.ring, 0, 0, nullptr, nullptr, &v) != 0) {
            std::this_thread::yield();
            continue;
        }
        std::uint64_t a, b;
        std::memcpy(&a, v.payload, 8);
        std::memcpy(&b, v.payload + 8, 8);
        ASSERT_EQ(a, v.item.user_tag);
        ASSERT_EQ(b, v.item.user_tag);
        const std::uint64_t p = v.item.user_tag >> 32;
        ASSERT_LT(p, static_cast<std::uint64_t>(kProducers));
        ASSERT_EQ(v.item.user_tag & 0xFFFFFFFF, next[p]) << "per-producer order";
        ++next[p];
        ASSERT_EQ(tolm_bud_mpsc_payload_ring_commit_pop(&m.ring), 0);
        ++got;
    }
    for (auto& t : producers) t.join();
    TolmBudRingStats st;
    tolm_bud_mpsc_payload_ring_stats(&m.ring, &st);
    EXPECT_EQ(st.pushed, kProducers * kItems);
    EXPECT_EQ(st.popped, kProducers * kItems);
    EXPECT_LE(st.high_water, 64u);
}

TEST(PayloadRingsConcurrent, SpscRingAndQueue) {
    Spsc s(32, 8);
    std::vector<TolmBudLaneSchedulerItem> qe(32);
    TolmBudSpscQueue q{};
    tolm_bud_spsc_queue_init(&q, qe.data(), 32);
    static const std::uint8_t kBytes[1] = {1};
    std::thread producer([&] {
        for (std::uint64_t i = 0; i < kItems; ++i) {
            auto e = item(i);
            std::uint8_t bytes[8];
            std::memcpy(bytes, &i, 8);
            while (tolm_bud_spsc_payload_ring_push(&s.ring, &e, bytes, 8) == -4) {
                std::this_thread::yield();
            }
            e.payload = kBytes;
            e.payload_len = 1;
            while (tolm_bud_spsc_queue_push(&q, &e) == -4) std::this_thread::yield();
        }
    });
    std::uint64_t ring_next = 0, queue_next = 0;
    while (ring_next < kItems || queue_next < kItems) {
        TolmBudReadyView v;
        if (tolm_bud_spsc_payload_ring_peek_ready(&s.ring, 0, 0, nullptr, nullptr, &v) == 0) {
            std::uint64_t x;
            std::memcpy(&x, v.payload, 8);
            ASSERT_EQ(x, ring_next);
            ASSERT_EQ(v.item.user_tag, ring_next);
            ++ring_next;
            tolm_bud_spsc_payload_ring_commit_pop(&s.ring);
        }
        if (tolm_bud_spsc_queue_pop_ready(&q, 0, 0, nullptr, nullptr, &v) == 0) {
            ASSERT_EQ(v.item.user_tag, queue_next);
            ++queue_next;
        }
    }
    producer.join();
}

TEST(PayloadRingsConcurrent, OverwriteRingNeverTears) {
    Overwrite o(8, 64);
    std::atomic<bool> done{false};
    std::thread producer([&] {
        for (std::uint64_t i = 1; i <= kItems; ++i) {
            const auto e = item(i);
            std::uint8_t bytes[64];
            for (int k = 0; k < 8; ++k) std::memcpy(bytes + 8 * k, &i, 8);
            tolm_bud_spsc_overwrite_ring_push(&o.ring, &e, bytes, 64);
        }
        done.store(true);
    });
    std::uint64_t last = 0, popped = 0;
    for (;;) {
        TolmBudReadyView v;
        std::uint8_t dst[64];
        std::uint64_t len = 0;
        const int rc = tolm_bud_spsc_overwrite_ring_pop(&o.ring, &v, dst, sizeof(dst), &len);
        if (rc == -4) {
            if (done.load()) {
                if (tolm_bud_spsc_overwrite_ring_empty(&o.ring)) break;
                continue;
            }
            std::this_thread::yield();
            continue;
        }
        ASSERT_EQ(rc, 0);
        ASSERT_EQ(len, 64u);
        for (int k = 0; k < 8; ++k) {
            std::uint64_t x;
            std::memcpy(&x, dst + 8 * k, 8);
            ASSERT_EQ(x, v.item.user_tag) << "torn copy";
        }
        ASSERT_GT(v.item.user_tag, last) << "order";
        last = v.item.user_tag;
        ++popped;
    }
    producer.join();
    TolmBudRingStats st;
    tolm_bud_spsc_overwrite_ring_stats(&o.ring, &st);
    EXPECT_EQ(st.popped + st.expired, kItems);
    EXPECT_EQ(st.popped, popped);
    EXPECT_EQ(last, kItems);
}

}  // namespace
