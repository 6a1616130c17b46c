#include "transport/sched/send_scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

struct Sink {
    std::vector<std::uint64_t> tags;
    std::vector<int> results;  // returned in order; 0 once exhausted
    static int send(void* ctx, const TolmSchedulerItem* item) {
        auto* sink = static_cast<Sink*>(ctx);
        sink->tags.push_back(item->tag);
        if (sink->results.empty()) return 0;
        const int rc = sink->results.front();
        sink->results.erase(sink->results.begin());
        return rc;
    }
};

struct Fixture {
    Sink sink;
    TolmScheduler* s = nullptr;
    explicit Fixture(std::uint64_t items = 16, std::uint64_t bytes = 1 << 20) {
        TolmSchedulerConfig c{items, bytes, Sink::send, &sink};
        EXPECT_EQ(tolm_scheduler_create(&c, &s), 0);
    }
    ~Fixture() { tolm_scheduler_destroy(s); }
    int put(std::uint32_t priority, std::uint64_t tag, std::uint64_t len = 4,
            std::uint64_t deadline = 0) {
        std::vector<std::uint8_t> data(len, 9);
        return tolm_scheduler_enqueue_with_deadline(s, priority, 0, data.data(), len, deadline,
                                                    tag);
    }
};

TEST(SendScheduler, PriorityThenArrival) {
    Fixture f;
    const std::pair<std::uint32_t, std::uint64_t> order[] = {{3, 1}, {0, 2},           {2, 3},
                                                             {0, 4}, {0xFFFFFFFFu, 5}, {1, 6}};
    for (auto [p, tag] : order) ASSERT_EQ(f.put(p, tag), 0);
    ASSERT_EQ(tolm_scheduler_drain(f.s, 0), 0);
    EXPECT_EQ(f.sink.tags, (std::vector<std::uint64_t>{2, 4, 6, 3, 1, 5}));
    EXPECT_EQ(tolm_scheduler_is_empty(f.s), 1);
    EXPECT_EQ(tolm_scheduler_drain_one(f.s), 0);
    EXPECT_EQ(f.sink.tags.size(), 6u) << "an empty queue calls nothing";
}

TEST(SendScheduler, Bounds) {
    Fixture two(2);
    ASSERT_EQ(two.put(1, 1), 0);
    ASSERT_EQ(two.put(1, 2), 0);
    EXPECT_EQ(two.put(0, 3), -4);
    ASSERT_EQ(tolm_scheduler_drain(two.s, 0), 0);
    EXPECT_EQ(two.sink.tags, (std::vector<std::uint64_t>{1, 2}));

    Fixture bytes(16, 100);
    ASSERT_EQ(bytes.put(1, 1, 60), 0);
    EXPECT_EQ(bytes.put(1, 2, 41), -4);
    EXPECT_EQ(bytes.put(1, 3, 40), 0);
    EXPECT_EQ(tolm_scheduler_queued_bytes(bytes.s), 100u);
    EXPECT_EQ(bytes.put(1, 4, 0), -1);
    const std::uint8_t b = 1;
    EXPECT_EQ(tolm_scheduler_enqueue_stream(bytes.s, 1, 3, &b, 1, 0), -1);
    tolm_scheduler_clear(bytes.s);
    EXPECT_EQ(tolm_scheduler_is_empty(bytes.s), 1);
    EXPECT_EQ(tolm_scheduler_queued_bytes(bytes.s), 0u);
    EXPECT_EQ(tolm_scheduler_is_empty(nullptr), 1);
    EXPECT_EQ(tolm_scheduler_drain(nullptr, 0), -1);
}

TEST(SendScheduler, DrainLimitsAndCallbackResults) {
    struct Case {
        std::vector<int> results;
        std::uint64_t limit;
        int rc;
        std::size_t sent, left;
    } cases[] = {
        {{}, 2, 0, 2, 1},
        {{-6}, 0, 0, 3, 0},
        {{-1}, 0, -5, 1, 2},
        {{-5}, 0, -5, 1, 2},
    };
    for (const auto& tc : cases) {
        Fixture f;
        f.sink.results = tc.results;
        for (std::uint64_t t = 1; t <= 3; ++t) ASSERT_EQ(f.put(1, t), 0);
        EXPECT_EQ(tolm_scheduler_drain(f.s, tc.limit), tc.rc);
        EXPECT_EQ(f.sink.tags.size(), tc.sent);
        EXPECT_EQ(tolm_scheduler_queued_packets(f.s), tc.left);
    }
}

TEST(SendScheduler, DeadlineDropsKeepHeapOrder) {
    Fixture f;
    // Tags encode the expected drain order of the survivors.
    ASSERT_EQ(f.put(2, 30, 4, 0), 0);
    ASSERT_EQ(f.put(0, 90, 4, 5), 0);
    ASSERT_EQ(f.put(1, 20, 4, 11), 0);
    ASSERT_EQ(f.put(0, 10, 4, 0), 0);
    ASSERT_EQ(f.put(3, 91, 4, 10), 0);
    ASSERT_EQ(f.put(3, 40, 4, 100), 0);
    ASSERT_EQ(f.put(1, 92, 4, 1), 0);
    // A control datagram (first byte 4) that expires.
    const std::uint8_t control[8] = {4, 0, 0, 4, 1, 2, 3, 4};
    ASSERT_EQ(tolm_scheduler_enqueue_with_deadline(f.s, 2, 0, control, 8, 7, 93), 0);
    // Stream writes carry no deadline.
    ASSERT_EQ(tolm_scheduler_enqueue_stream(f.s, 3, 1, control, 8, 50), 0);
    TolmSchedulerDropCounts c;
    ASSERT_EQ(tolm_scheduler_drop_expired(f.s, 0, &c), 0);
    EXPECT_EQ(c.items, 0u);
    ASSERT_EQ(tolm_scheduler_drop_expired(f.s, 10, &c), 0);
    EXPECT_EQ(c.items, 4u);
    EXPECT_EQ(c.bytes, 20u);
    EXPECT_EQ(c.control_datagrams, 1u);
    EXPECT_EQ(c.control_bytes, 8u);
    ASSERT_EQ(tolm_scheduler_drain(f.s, 0), 0);
    EXPECT_EQ(f.sink.tags, (std::vector<std::uint64_t>{10, 20, 30, 40, 50}));
}

TEST(SendScheduler, ConcurrentEnqueueAndDrain) {
    struct Counter {
        std::atomic<std::uint64_t> sent{0};
        static int send(void* ctx, const TolmSchedulerItem*) {
            static_cast<Counter*>(ctx)->sent.fetch_add(1);
            return 0;
        }
    } counter;
    TolmScheduler* s = nullptr;
    TolmSchedulerConfig c{64, 1 << 20, Counter::send, &counter};
    ASSERT_EQ(tolm_scheduler_create(&c, &s), 0);
    constexpr int kThreads = 4;
    constexpr std::uint64_t kEach = 5000;
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([s, t] {
            const std::uint8_t b = 1;
            for (std::uint64_t i = 0; i < kEach; ++i) {
                while (tolm_scheduler_enqueue(s, t, 0, &b, 1, i) == -4) std::this_thread::yield();
            }
        });
    }
    std::thread drainer([&] {
        while (counter.sent.load() < kThreads * kEach) tolm_scheduler_drain(s, 8);
    });
    for (auto& p : producers) p.join();
    drainer.join();
    EXPECT_EQ(counter.sent.load(), kThreads * kEach);
    EXPECT_EQ(tolm_scheduler_queued_bytes(s), 0u);
    tolm_scheduler_destroy(s);
}

}  // namespace
