// Callback-to-dispatch latency of a client payload: a transport callback
// thread queues it, the control loop wakes on the control event, takes the
// queue and dispatches it. Beside it, the same hand-off done the plainest way:
// one mutex, one deque, one condition variable between two threads.
//
// One payload is in flight at a time, so each sample is a latency, not a
// throughput figure. Latencies are taken at the consumer from a steady-clock
// stamp carried in the payload; only payloads that arrived are counted.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "host/service/client_transport_queues.h"

namespace {

using Clock = std::chrono::steady_clock;
using tolm::host::ClientTransportHooks;
using tolm::host::ClientTransportQueues;

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// Collected on the consumer thread, read after it stopped.
struct Latencies {
    std::vector<std::int64_t> samples;
    std::atomic<std::uint64_t> arrived{0};

    void add(std::int64_t stamp) {
        samples.push_back(now_ns() - stamp);
        arrived.fetch_add(1, std::memory_order_release);
    }
    // Waits (spinning) until the consumer has taken `count` payloads.
    void wait_for(std::uint64_t count) const {
        while (arrived.load(std::memory_order_acquire) < count) std::this_thread::yield();
    }
    void report(benchmark::State& state) {
        if (samples.empty()) return;
        std::sort(samples.begin(), samples.end());
        const auto at = [&](double q) {
            return static_cast<double>(
                       samples[static_cast<std::size_t>(q * (samples.size() - 1))]) /
                   1000.0;
        };
        state.counters["p50_us"] = at(0.50);
        state.counters["p99_us"] = at(0.99);
        state.counters["arrived"] = static_cast<double>(samples.size());
    }
};

class NullOps final : public tolm::host::ClientTransportOps {
  public:
    std::uint64_t peer_incarnation(TolmBudTransport*, std::uint32_t) override { return 0; }
    int set_bulk_drain_paused_for(TolmBudTransport*, std::uint32_t, bool) override { return 0; }
    void session_mark_connected(TolmQuicSession*) override {}
    void session_mark_disconnected(TolmQuicSession*) override {}
    void session_close(TolmQuicSession*, std::uint32_t) override {}
};

// The control loop's wake-up: raised bits and a sequence under a mutex, as the
// host raises control events; the loop waits, takes the word and drains.
class ControlLoop {
  public:
    void raise(std::uint32_t bits) {
        events_.fetch_or(bits);
        {
            std::lock_guard lock(mutex_);
            ++sequence_;
        }
        cv_.notify_all();
    }
    // Waits until a bit is raised or stop; returns the taken word.
    std::uint32_t wait_and_take(const std::atomic<bool>& stop) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stop.load() || events_.load() != 0; });
        return events_.exchange(0);
    }
    void wake() {
        {
            std::lock_guard lock(mutex_);
            ++sequence_;
        }
        cv_.notify_all();
    }

  private:
    std::atomic<std::uint32_t> events_{0};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::uint64_t sequence_ = 0;
};

std::array<std::uint64_t, 2> handles{};

void BM_PayloadQueueCallbackToDispatch(benchmark::State& state) {
    auto* session = reinterpret_cast<TolmQuicSession*>(&handles[0]);
    auto* transport = reinterpret_cast<TolmBudTransport*>(&handles[1]);
    tolm::host::HostClientSessionRegistry registry;
    std::recursive_mutex lifecycle;
    std::mutex client_state;
    ControlLoop loop;
    Latencies latencies;
    std::atomic<bool> stop{false};

    ClientTransportHooks hooks;
    hooks.callback_context_present = [] { return true; };
    hooks.raise_control_event = [&](std::uint32_t bits) { loop.raise(bits); };
    hooks.log = [](std::string_view) {};
    hooks.dispatch_stream = [&](std::uint32_t, std::uint32_t, std::span<const std::uint8_t> bytes,
                                bool, std::uint64_t, std::uint64_t) {
        std::int64_t stamp = 0;
        std::memcpy(&stamp, bytes.data(), sizeof stamp);
        latencies.add(stamp);
    };
    ClientTransportQueues queues(registry, lifecycle, client_state, std::move(hooks),
                                 std::make_unique<NullOps>());
    if (!queues.ensure_client_transport_attached(1, session, transport, 48000, true, 0)) {
        state.SkipWithError("open refused");
        return;
    }
    queues.process_queued_client_transport_opens();
    if (queues.attached_generation(1) == 0) {
        state.SkipWithError("attach failed");
        return;
    }

    std::thread control([&] {
        while (!stop.load()) {
            const std::uint32_t bits = loop.wait_and_take(stop);
            if (bits & (ClientTransportQueues::kTransportOpensEvent |
                        ClientTransportQueues::kTransportPayloadsEvent))
                queues.process_queued_client_transport_payloads();
        }
    });

    std::array<std::uint8_t, 64> payload{};
    std::uint64_t sent = 0;
    for (auto _ : state) {
        const std::int64_t stamp = now_ns();
        std::memcpy(payload.data(), &stamp, sizeof stamp);
        if (!queues.queue_client_transport_payload_from_callback(1, 1, payload, false, 0, session,
                                                                 transport, 0)) {
            state.SkipWithError("payload refused");
            break;
        }
        latencies.wait_for(++sent);
    }
    stop = true;
    loop.wake();
    control.join();
    latencies.report(state);
}
BENCHMARK(BM_PayloadQueueCallbackToDispatch)->Iterations(20000);

void BM_ConditionVariableHandOff(benchmark::State& state) {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::vector<std::uint8_t>> queue;
    Latencies latencies;
    bool stop = false;

    std::thread consumer([&] {
        std::unique_lock lock(mutex);
        for (;;) {
            cv.wait(lock, [&] { return stop || !queue.empty(); });
            if (queue.empty()) return;
            std::vector<std::uint8_t> bytes = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            std::int64_t stamp = 0;
            std::memcpy(&stamp, bytes.data(), sizeof stamp);
            latencies.add(stamp);
            lock.lock();
        }
    });

    std::array<std::uint8_t, 64> payload{};
    std::uint64_t sent = 0;
    for (auto _ : state) {
        const std::int64_t stamp = now_ns();
        std::memcpy(payload.data(), &stamp, sizeof stamp);
        {
            std::lock_guard lock(mutex);
            queue.emplace_back(payload.begin(), payload.end());  // the same copy the queue makes
        }
        cv.notify_one();
        latencies.wait_for(++sent);
    }
    {
        std::lock_guard lock(mutex);
        stop = true;
    }
    cv.notify_one();
    consumer.join();
    latencies.report(state);
}
BENCHMARK(BM_ConditionVariableHandOff)->Iterations(20000);

}  // namespace
