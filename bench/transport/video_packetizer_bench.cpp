// Packetizing a 200 KB keyframe with forward error correction, as the host does
// for every frame (1,194-byte datagrams).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "transport/video/video_packetizer.h"

namespace {

int count_chunk(void* user, const TolmVideoHeader*, const std::uint8_t* payload,
                std::uint64_t len) {
    benchmark::DoNotOptimize(payload);
    *static_cast<std::uint64_t*>(user) += len;
    return 0;
}

void BM_PacketizeKeyframe(benchmark::State& state) {
    std::vector<std::uint8_t> frame(200 * 1024);
    std::mt19937 rng(3);
    for (auto& b : frame) b = static_cast<std::uint8_t>(rng());
    TolmVideoPacketizerConfig config{};
    config.chunk_mtu = 1194;
    std::uint32_t counter = 0;
    config.chunk_counter = &counter;
    const auto pct = static_cast<std::uint8_t>(state.range(0));
    config.fec_percentage = pct;
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        tolm_video_packetize_with_multi_fec(&config, 1, 0x01, 0x01, frame.data(), frame.size(), pct,
                                            count_chunk, &bytes);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.size()));
}
BENCHMARK(BM_PacketizeKeyframe)->Arg(0)->Arg(10)->Arg(20)->Arg(50)->Unit(benchmark::kMicrosecond);

}  // namespace
