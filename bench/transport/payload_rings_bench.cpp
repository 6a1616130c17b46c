// Ring operations per second against a mutex-guarded deque, one consumer and one
// or more producers handing 64-byte payloads across threads; both count what the
// consumer received, and the ring run checks every push and pop.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "transport/sched/payload_rings.h"

namespace {

constexpr std::uint64_t kPerProducer = 200000;
constexpr std::uint64_t kSlot = 64;

void BM_MpscRing(benchmark::State& state) {
    const int producers = static_cast<int>(state.range(0));
    std::vector<TolmBudLaneSchedulerItem> elements(1024);
    std::vector<std::uint8_t> slab(1024 * kSlot);
    std::vector<std::uint64_t> seqs(1024);
    TolmBudMpscPayloadRing ring{};
    std::atomic<bool> failed{false};
    std::uint64_t arrived = 0;
    for (auto _ : state) {
        tolm_bud_mpsc_payload_ring_init(&ring, elements.data(), slab.data(), seqs.data(), 1024,
                                        kSlot);
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([&, p] {
                TolmBudLaneSchedulerItem e{};
                std::uint8_t bytes[kSlot] = {};
                bytes[0] = static_cast<std::uint8_t>(p + 1);
                for (std::uint64_t i = 0; i < kPerProducer; ++i) {
                    int rc;
                    while ((rc = tolm_bud_mpsc_payload_ring_push(&ring, &e, bytes, kSlot)) == -4) {
                    }
                    if (rc != 0) failed.store(true);
                }
            });
        }
        std::uint64_t got = 0;
        TolmBudReadyView v;
        while (got < producers * kPerProducer && !failed.load(std::memory_order_relaxed)) {
            if (tolm_bud_mpsc_payload_ring_peek_ready(&ring, 0, 0, nullptr, nullptr, &v) == 0) {
                if (v.payload_len != kSlot || v.payload[0] == 0 ||
                    tolm_bud_mpsc_payload_ring_commit_pop(&ring) != 0) {
                    failed.store(true);
                }
                ++got;
            }
        }
        for (auto& t : threads) t.join();
        arrived += got;
    }
    if (failed.load()) state.SkipWithError("a push or pop failed");
    state.SetItemsProcessed(static_cast<std::int64_t>(arrived));
}
BENCHMARK(BM_MpscRing)->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_MutexDeque(benchmark::State& state) {
    const int producers = static_cast<int>(state.range(0));
    struct Entry {
        TolmBudLaneSchedulerItem item;
        std::uint8_t bytes[kSlot];
    };
    std::uint64_t arrived = 0;
    for (auto _ : state) {
        std::mutex mutex;
        std::deque<Entry> queue;
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([&] {
                Entry e{};
                for (std::uint64_t i = 0; i < kPerProducer; ++i) {
                    for (;;) {
                        std::lock_guard lock(mutex);
                        if (queue.size() < 1024) {
                            queue.push_back(e);
                            break;
                        }
                    }
                }
            });
        }
        std::uint64_t got = 0;
        while (got < producers * kPerProducer) {
            std::lock_guard lock(mutex);
            if (!queue.empty()) {
                benchmark::DoNotOptimize(queue.front().bytes[0]);
                queue.pop_front();
                ++got;
            }
        }
        for (auto& t : threads) t.join();
        arrived += got;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(arrived));
}
BENCHMARK(BM_MutexDeque)->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
