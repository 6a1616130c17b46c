// Receive cost of the video channel per packet while its parked store is full of
// packets whose header never arrives (what a hostile or badly lossy sender leaves).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "transport/video/video_channel.h"

namespace {

using tolm::video::put_be;

struct ChannelDeleter {
    void operator()(TolmBudVideoChannel* c) const { tolm_bud_video_channel_destroy(c); }
};
using Channel = std::unique_ptr<TolmBudVideoChannel, ChannelDeleter>;

int accept(void*, const TolmVideoHeader* h, const std::uint8_t* p, std::uint64_t) {
    benchmark::DoNotOptimize(h);
    benchmark::DoNotOptimize(p);
    return 0;
}

std::vector<std::uint8_t> full_packet(std::uint32_t frame) {
    TolmVideoHeader h{};
    put_be(h.bytes + 4, 4, frame);
    put_be(h.bytes + 14, 2, 1);
    h.bytes[16] = 1;
    std::vector<std::uint8_t> p(TOLM_BUD_VIDEO_CHANNEL_MAX_PACKET, 0x5A);
    p[0] = 0x80;
    std::copy(h.bytes, h.bytes + sizeof h.bytes, p.begin() + 1);
    return p;
}

// Orphans far ahead of everything the run delivers, referencing sequences never sent.
constexpr std::uint32_t kOrphans = 1u << 30;

void park_orphans(TolmBudVideoChannel* c, std::uint32_t count) {
    std::vector<std::uint8_t> p(TOLM_BUD_VIDEO_CHANNEL_MAX_PACKET, 0x33);
    p[0] = 0;
    put_be(p.data() + 1, 2, 40000);
    put_be(p.data() + 3, 2, 1);
    for (std::uint32_t i = 0; i < count; ++i)
        tolm_bud_video_channel_receive(c, kOrphans + i, p.data(), p.size(), nullptr, accept,
                                       nullptr);
}

// A delivered packet: each one retries the parked store.
void BM_ReceiveDeliveredWithParked(benchmark::State& state) {
    Channel c(tolm_bud_video_channel_create());
    park_orphans(c.get(), static_cast<std::uint32_t>(state.range(0)));
    const auto p = full_packet(7);
    std::uint32_t seq = 1;
    for (auto _ : state) {
        const int rc = tolm_bud_video_channel_receive(c.get(), seq++, p.data(), p.size(), nullptr,
                                                      accept, nullptr);
        benchmark::DoNotOptimize(rc);
    }
    state.counters["parked"] = tolm_bud_video_channel_pending_count(c.get());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReceiveDeliveredWithParked)
    ->Arg(0)
    ->Arg(100)
    ->Arg(TOLM_BUD_VIDEO_CHANNEL_SLOTS)
    ->Unit(benchmark::kMicrosecond);

// Another orphan offered to the full store: looked up, then refused for want of room.
void BM_ReceiveOrphanIntoFullStore(benchmark::State& state) {
    Channel c(tolm_bud_video_channel_create());
    park_orphans(c.get(), TOLM_BUD_VIDEO_CHANNEL_SLOTS);
    std::vector<std::uint8_t> p(64, 0x11);
    p[0] = 0;
    put_be(p.data() + 1, 2, 40000);
    std::uint32_t seq = kOrphans + TOLM_BUD_VIDEO_CHANNEL_SLOTS;
    for (auto _ : state) {
        const int rc = tolm_bud_video_channel_receive(c.get(), seq++, p.data(), p.size(), nullptr,
                                                      accept, nullptr);
        benchmark::DoNotOptimize(rc);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReceiveOrphanIntoFullStore)->Unit(benchmark::kMicrosecond);

// Missing-header diagnostics over a full store.
void BM_MissingMetadataFullStore(benchmark::State& state) {
    Channel c(tolm_bud_video_channel_create());
    park_orphans(c.get(), TOLM_BUD_VIDEO_CHANNEL_SLOTS);
    std::vector<std::uint32_t> list(64);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            tolm_bud_video_channel_missing_metadata(c.get(), nullptr, list.data(), 64));
    }
}
BENCHMARK(BM_MissingMetadataFullStore)->Unit(benchmark::kMicrosecond);

}  // namespace
