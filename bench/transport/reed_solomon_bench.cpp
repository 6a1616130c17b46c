// Reed-Solomon encode and rebuild throughput for the shapes video frames use,
// per kernel, beside ISA-L fed the same matrix (which must give identical parity).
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

void shape_args(benchmark::internal::Benchmark* b) {
    for (auto [k, m] : {std::pair{20, 2}, {20, 4}, {50, 8}, {100, 8}, {100, 16}}) {
        for (int kind : {TOLM_FEC_KERNEL_PORTABLE, TOLM_FEC_KERNEL_SSSE3, TOLM_FEC_KERNEL_AVX2}) {
            b->Args({k, m, kind});
        }
    }
}

bool use_kernel(benchmark::State& state) {
    reed_solomon_init();
    if (tolm_fec_addmul_force(static_cast<int>(state.range(2))) != 0) {
        state.SkipWithError("kernel not offered by this processor");
        return false;
    }
    return true;
}

void BM_RsEncode(benchmark::State& state) {
    if (!use_kernel(state)) return;
    const int k = static_cast<int>(state.range(0));
    const int m = static_cast<int>(state.range(1));
    Shards s(k, m);
    reed_solomon_codec* rs = reed_solomon_new(k, m);
    for (auto _ : state) {
        reed_solomon_encode(rs, s.ptrs.data(), k + m, kShardSize);
        benchmark::ClobberMemory();
    }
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
    reed_solomon_codec* rs = reed_solomon_new(k, m);
    reed_solomon_encode(rs, s.ptrs.data(), k + m, kShardSize);
    // The worst case: as many data shards lost as there is parity, spread out.
    std::vector<std::uint8_t> marks(k + m, 0);
    for (int e = 0; e < m; ++e) marks[e * (k / m)] = 1;
    for (auto _ : state) {
        reed_solomon_reconstruct(rs, s.ptrs.data(), marks.data(), k + m, kShardSize);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t{k} * kShardSize);
    reed_solomon_release(rs);
    tolm_fec_addmul_redispatch();
}
BENCHMARK(BM_RsRebuild)->Apply(shape_args)->ArgNames({"data", "parity", "kernel"});

#ifdef PELLARO_HAVE_ISAL
void isal_shapes(benchmark::internal::Benchmark* b) {
    for (auto [k, m] : {std::pair{20, 2}, {20, 4}, {50, 8}, {100, 8}, {100, 16}}) b->Args({k, m});
}

void BM_IsalEncode(benchmark::State& state) {
    const int k = static_cast<int>(state.range(0));
    const int m = static_cast<int>(state.range(1));
    reed_solomon_init();
    Shards ours(k, m);
    Shards theirs(k, m);
    reed_solomon_codec* rs = reed_solomon_new(k, m);
    std::vector<unsigned char> tables(32 * k * m);
    ec_init_tables(k, m, rs->parity, tables.data());
    reed_solomon_encode(rs, ours.ptrs.data(), k + m, kShardSize);
    ec_encode_data(kShardSize, k, m, tables.data(), theirs.ptrs.data(), theirs.ptrs.data() + k);
    if (ours.bytes != theirs.bytes) {
        state.SkipWithError("ISA-L parity differs from ours");
        reed_solomon_release(rs);
        return;
    }
    for (auto _ : state) {
        ec_encode_data(kShardSize, k, m, tables.data(), theirs.ptrs.data(), theirs.ptrs.data() + k);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t{k} * kShardSize);
    reed_solomon_release(rs);
}
BENCHMARK(BM_IsalEncode)->Apply(isal_shapes)->ArgNames({"data", "parity"});

void BM_IsalRebuild(benchmark::State& state) {
    const int k = static_cast<int>(state.range(0));
    const int m = static_cast<int>(state.range(1));
    reed_solomon_init();
    Shards s(k, m);
    reed_solomon_codec* rs = reed_solomon_new(k, m);
    reed_solomon_encode(rs, s.ptrs.data(), k + m, kShardSize);
    std::vector<int> lost;
    for (int e = 0; e < m; ++e) lost.push_back(e * (k / m));
    std::vector<unsigned char> tables(32 * k * m);
    std::vector<unsigned char> decode(k * k), inv(k * k), rows(m * k);
    std::vector<std::uint8_t*> inputs, outputs;
    for (auto _ : state) {
        // Same work as ours per rebuild: pick inputs, invert, then multiply.
        inputs.clear();
        outputs.clear();
        int row = 0;
        for (int i = 0; i < k + m && row < k; ++i) {
            if (std::find(lost.begin(), lost.end(), i) != lost.end()) continue;
            std::memcpy(&decode[row * k], rs->m + i * k, k);
            inputs.push_back(s.ptrs[i]);
            ++row;
        }
        gf_invert_matrix(decode.data(), inv.data(), k);
        for (int e = 0; e < m; ++e) {
            std::memcpy(&rows[e * k], &inv[lost[e] * k], k);
            outputs.push_back(s.ptrs[lost[e]]);
        }
        ec_init_tables(k, m, rows.data(), tables.data());
        ec_encode_data(kShardSize, k, m, tables.data(), inputs.data(), outputs.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t{k} * kShardSize);
    reed_solomon_release(rs);
}
BENCHMARK(BM_IsalRebuild)->Apply(isal_shapes)->ArgNames({"data", "parity"});
#endif

}  // namespace
