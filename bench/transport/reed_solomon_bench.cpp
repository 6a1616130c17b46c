// Reed-Solomon encode and rebuild throughput for the shapes video frames use, beside
// ISA-L's own coding kernel fed the same matrix (which must give identical parity) with
// its tables built once, and for rebuild the inverted matrix built once as well.
// Kernel -1 is the codec as the transport runs it; the others force a fallback kernel.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "transport/fec/reed_solomon.h"

#ifdef PELLARO_HAVE_ISAL
#include <isa-l/erasure_code.h>
#endif

namespace {

constexpr int kShardSize = 1160;
constexpr int kDefaultPath = -1;

struct Shards {
    int k, m;
    std::vector<std::vector<std::uint8_t>> bytes;
    std::vector<std::uint8_t*> ptrs;
    Shards(int k_, int m_) : k(k_), m(m_) {
        std::mt19937 rng(1);
        for (int i = 0; i < k + m; ++i) {
            bytes.emplace_back(kShardSize);
            for (auto& b : bytes.back()) b = static_cast<std::uint8_t>(rng());
        }
        for (auto& b : bytes) ptrs.push_back(b.data());
    }
};

// The worst case: as many data shards lost as there is parity, spread out.
std::vector<int> lost_shards(int k, int m) {
    std::vector<int> lost;
    for (int e = 0; e < m; ++e) lost.push_back(e * (k / m));
    return lost;
}

constexpr std::pair<int, int> kShapes[] = {{20, 2}, {20, 4}, {50, 8}, {100, 8}, {100, 16}};

void shape_args(benchmark::internal::Benchmark* b) {
    for (auto [k, m] : kShapes) {
        for (int kind : {kDefaultPath, int{TOLM_FEC_KERNEL_PORTABLE}, int{TOLM_FEC_KERNEL_AVX2}}) {
            b->Args({k, m, kind});
        }
    }
}

bool use_kernel(benchmark::State& state) {
    reed_solomon_init();
    const int kind = static_cast<int>(state.range(2));
    if (kind == kDefaultPath) {
        tolm_fec_addmul_redispatch();
        return true;
    }
    if (tolm_fec_addmul_force(kind) != 0) {
        state.SkipWithError("kernel not offered by this processor");
        return false;
    }
    return true;
}

// Parity from the portable kernel, the reference every path must match.
std::vector<std::vector<std::uint8_t>> reference_parity(int k, int m) {
    Shards s(k, m);
    reed_solomon_codec* rs = reed_solomon_new(k, m);
    tolm_fec_addmul_force(TOLM_FEC_KERNEL_PORTABLE);
    reed_solomon_encode(rs, s.ptrs.data(), k + m, kShardSize);
    tolm_fec_addmul_redispatch();
    reed_solomon_release(rs);
    return {s.bytes.begin() + k, s.bytes.end()};
}

bool parity_matches(const Shards& s, const std::vector<std::vector<std::uint8_t>>& want) {
    return std::equal(want.begin(), want.end(), s.bytes.begin() + s.k);
}

void BM_RsEncode(benchmark::State& state) {
    const int k = static_cast<int>(state.range(0));
    const int m = static_cast<int>(state.range(1));
    reed_solomon_init();
    const auto want = reference_parity(k, m);
    if (!use_kernel(state)) return;
    Shards s(k, m);
    reed_solomon_codec* rs = reed_solomon_new(k, m);
    int failures = 0;
    for (auto _ : state) {
        failures += reed_solomon_encode(rs, s.ptrs.data(), k + m, kShardSize) != 0;
        benchmark::ClobberMemory();
    }
    if (failures != 0 || !parity_matches(s, want)) state.SkipWithError("wrong parity");
    state.SetBytesProcessed(state.iterations() * std::int64_t{k} * kShardSize);
    reed_solomon_release(rs);
    tolm_fec_addmul_redispatch();
}
BENCHMARK(BM_RsEncode)->Apply(shape_args)->ArgNames({"data", "parity", "kernel"});

void BM_RsRebuild(benchmark::State& state) {
    if (!use_kernel(state)) return;
    const int k = static_cast<int>(state.range(0));
    const int m = static_cast<int>(state.range(1));
    Shards s(k, m);
    const auto original = s.bytes;
    reed_solomon_codec* rs = reed_solomon_new(k, m);
    reed_solomon_encode(rs, s.ptrs.data(), k + m, kShardSize);
    std::vector<std::uint8_t> marks(k + m, 0);
    for (int e : lost_shards(k, m)) marks[e] = 1;
    int failures = 0;
    for (auto _ : state) {
        failures +=
            reed_solomon_reconstruct(rs, s.ptrs.data(), marks.data(), k + m, kShardSize) != 0;
        benchmark::ClobberMemory();
    }
    if (failures != 0 || !std::equal(s.bytes.begin(), s.bytes.begin() + k, original.begin())) {
        state.SkipWithError("rebuild failed");
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t{k} * kShardSize);
    reed_solomon_release(rs);
    tolm_fec_addmul_redispatch();
}
BENCHMARK(BM_RsRebuild)->Apply(shape_args)->ArgNames({"data", "parity", "kernel"});

#ifdef PELLARO_HAVE_ISAL
void isal_shapes(benchmark::internal::Benchmark* b) {
    for (auto [k, m] : kShapes) b->Args({k, m});
}

void BM_IsalEncode(benchmark::State& state) {
    const int k = static_cast<int>(state.range(0));
    const int m = static_cast<int>(state.range(1));
    reed_solomon_init();
    const auto want = reference_parity(k, m);
    Shards theirs(k, m);
    reed_solomon_codec* rs = reed_solomon_new(k, m);
    std::vector<unsigned char> tables(32 * k * m);
    ec_init_tables(k, m, rs->parity, tables.data());
    for (auto _ : state) {
        ec_encode_data(kShardSize, k, m, tables.data(), theirs.ptrs.data(), theirs.ptrs.data() + k);
        benchmark::ClobberMemory();
    }
    if (!parity_matches(theirs, want)) state.SkipWithError("ISA-L parity differs from ours");
    state.SetBytesProcessed(state.iterations() * std::int64_t{k} * kShardSize);
    reed_solomon_release(rs);
}
BENCHMARK(BM_IsalEncode)->Apply(isal_shapes)->ArgNames({"data", "parity"});

// ISA-L's decode as its own example runs it, with the inverted matrix and its tables
// built once for the loss pattern: only the coding kernel is timed.
void BM_IsalRebuild(benchmark::State& state) {
    const int k = static_cast<int>(state.range(0));
    const int m = static_cast<int>(state.range(1));
    reed_solomon_init();
    Shards s(k, m);
    const auto original = s.bytes;
    reed_solomon_codec* rs = reed_solomon_new(k, m);
    reed_solomon_encode(rs, s.ptrs.data(), k + m, kShardSize);
    const std::vector<int> lost = lost_shards(k, m);
    std::vector<unsigned char> decode(k * k), inv(k * k), rows(m * k), tables(32 * k * m);
    std::vector<std::uint8_t*> inputs, outputs;
    int row = 0;
    for (int i = 0; i < k + m && row < k; ++i) {
        if (std::find(lost.begin(), lost.end(), i) != lost.end()) continue;
        std::memcpy(&decode[row * k], rs->m + i * k, k);
        inputs.push_back(s.ptrs[i]);
        ++row;
    }
    if (gf_invert_matrix(decode.data(), inv.data(), k) != 0) {
        state.SkipWithError("singular decode matrix");
        reed_solomon_release(rs);
        return;
    }
    for (int e = 0; e < m; ++e) {
        std::memcpy(&rows[e * k], &inv[lost[e] * k], k);
        outputs.push_back(s.ptrs[lost[e]]);
    }
    ec_init_tables(k, m, rows.data(), tables.data());
    for (auto _ : state) {
        ec_encode_data(kShardSize, k, m, tables.data(), inputs.data(), outputs.data());
        benchmark::ClobberMemory();
    }
    if (!std::equal(s.bytes.begin(), s.bytes.begin() + k, original.begin())) {
        state.SkipWithError("ISA-L rebuild differs");
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t{k} * kShardSize);
    reed_solomon_release(rs);
}
BENCHMARK(BM_IsalRebuild)->Apply(isal_shapes)->ArgNames({"data", "parity"});
#endif

}  // namespace
