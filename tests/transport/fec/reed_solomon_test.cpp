#include "transport/fec/reed_solomon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace {

using tolm::fec::gf_exp;
using tolm::fec::gf_mul_table;
using tolm::fec::inverse;

using Bytes = std::vector<std::uint8_t>;

Bytes random_bytes(std::mt19937& rng, std::size_t n) {
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

// Every kernel kind the processor offers, so each test runs on all of them.
std::vector<int> offered_kernels() {
    reed_solomon_init();
    std::vector<int> kinds;
    for (int kind : {TOLM_FEC_KERNEL_PORTABLE, TOLM_FEC_KERNEL_SSSE3, TOLM_FEC_KERNEL_AVX2,
                     TOLM_FEC_KERNEL_NEON}) {
        if (tolm_fec_addmul_force(kind) == 0) kinds.push_back(kind);
    }
    tolm_fec_addmul_redispatch();
    return kinds;
}

// Restores the processor's kernel when a test that forced one ends.
struct KernelGuard {
    ~KernelGuard() { tolm_fec_addmul_redispatch(); }
};

struct Codeword {
    int k, m;
    int size;
    std::vector<Bytes> shards;
    std::vector<std::uint8_t*> ptrs;

    Codeword(std::mt19937& rng, int k_, int m_, int size_) : k(k_), m(m_), size(size_) {
        for (int i = 0; i < k + m; ++i) {
            shards.push_back(i < k ? random_bytes(rng, size) : Bytes(size, 0));
        }
        for (auto& s : shards) ptrs.push_back(s.data());
    }
};

TEST(ReedSolomonTables, KnownEntries) {
    reed_solomon_init();
    EXPECT_EQ(gf_exp[8], 0x1D);
    EXPECT_EQ(gf_exp[255], 1);
    EXPECT_EQ(gf_mul_table[2][0x80], 0x1D);
    for (int x = 1; x < 256; ++x) EXPECT_EQ(gf_mul_table[x][inverse[x]], 1) << x;
}

TEST(ReedSolomonCodec, ShapeLimits) {
    reed_solomon_init();
    struct Case {
        int data, parity;
        bool ok;
    } cases[] = {{239, 16, true}, {1, 1, true},  {240, 16, false},
                 {1, 0, false},   {0, 1, false}, {128, 128, false}};
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        reed_solomon_codec* rs = reed_solomon_new(c.data, c.parity);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rs != nullptr, c.ok) << c.data << "+" << c.parity;
        if (!c.ok) {
            EXPECT_EQ(err, "err=1\n");
        }
        reed_solomon_release(rs);
    }
}

TEST(ReedSolomonCodec, CauchyRowsForFourPlusTwo) {
    reed_solomon_init();
    reed_solomon_codec* rs = reed_solomon_new(4, 2);
    ASSERT_NE(rs, nullptr);
    const std::uint8_t want[8] = {inverse[2], inverse[3], inverse[4], inverse[5],
                                  inverse[3], inverse[2], inverse[5], inverse[4]};
    EXPECT_EQ(0, std::memcmp(rs->parity, want, 8));
    EXPECT_EQ(0, std::memcmp(rs->m + 16, want, 8));
    reed_solomon_release(rs);
}

TEST(ReedSolomonKernels, EveryKernelMatchesPortable) {
    KernelGuard guard;
    std::mt19937 rng(7);
    struct Kernel {
        const char* name;
        void (*fn)(std::uint8_t*, const std::uint8_t*, std::uint8_t, int);
        bool offered;
    };
    reed_solomon_init();
    const Kernel kernels[] = {{"ssse3", addmul_ssse3, tolm_fec_cpu_has_ssse3() != 0},
                              {"avx2", addmul_avx2, tolm_fec_cpu_has_avx2() != 0},
                              {"neon", addmul_neon, true}};
    for (int len : {0, 1, 15, 16, 17, 31, 32, 33, 63, 1160, 4099}) {
        const Bytes src = random_bytes(rng, len + 1);
        const Bytes dst0 = random_bytes(rng, len + 1);
        for (int c = 0; c < 256; ++c) {
            Bytes want = dst0;
            addmul_scalar(want.data(), src.data(), static_cast<std::uint8_t>(c), len);
            if (c == 0) {
                EXPECT_EQ(want, dst0);
            }
            EXPECT_EQ(want[len], dst0[len]) << "wrote past the length";
            for (const auto& k : kernels) {
                if (!k.offered) continue;
                Bytes got = dst0;
                k.fn(got.data(), src.data(), static_cast<std::uint8_t>(c), len);
                ASSERT_EQ(got, want) << k.name << " len=" << len << " c=" << c;
            }
        }
    }
}

TEST(ReedSolomonKernels, DispatchSeam) {
    KernelGuard guard;
    reed_solomon_init();
    EXPECT_EQ(tolm_fec_addmul_force(TOLM_FEC_KERNEL_PORTABLE), 0);
    EXPECT_EQ(tolm_fec_addmul_dispatch_kind(), TOLM_FEC_KERNEL_PORTABLE);
    EXPECT_EQ(tolm_fec_addmul_force(99), -1);
    EXPECT_EQ(tolm_fec_cpu_has_neon(), 0);
    const int best = tolm_fec_addmul_redispatch();
    EXPECT_EQ(tolm_fec_addmul_dispatch_kind(), best);
    if (tolm_fec_cpu_has_avx2()) {
        EXPECT_EQ(best, TOLM_FEC_KERNEL_AVX2);
    } else if (tolm_fec_cpu_has_ssse3()) {
        EXPECT_EQ(best, TOLM_FEC_KERNEL_SSSE3);
    }
}

// Erases the given shards, rebuilds and compares the data with the original.
void expect_rebuild(reed_solomon_codec* rs, Codeword& cw, const std::vector<int>& erased) {
    const auto original = cw.shards;
    std::vector<std::uint8_t> marks(cw.k + cw.m, 0);
    for (int e : erased) {
        marks[e] = 1;
        std::fill(cw.shards[e].begin(), cw.shards[e].end(), 0xEE);
    }
    ASSERT_EQ(reed_solomon_reconstruct(rs, cw.ptrs.data(), marks.data(), cw.k + cw.m, cw.size), 0);
    for (int i = 0; i < cw.k; ++i) ASSERT_EQ(cw.shards[i], original[i]) << "data shard " << i;
    for (int e : erased) cw.shards[e] = original[e];
}

TEST(ReedSolomonRebuild, EveryErasurePatternOfSmallShapes) {
    KernelGuard guard;
    std::mt19937 rng(11);
    const std::pair<int, int> shapes[] = {{1, 1}, {2, 1}, {3, 2},  {4, 2}, {5, 3},
                                          {6, 4}, {8, 4}, {10, 3}, {3, 5}};
    for (int kind : offered_kernels()) {
        ASSERT_EQ(tolm_fec_addmul_force(kind), 0);
        for (auto [k, m] : shapes) {
            reed_solomon_codec* rs = reed_solomon_new(k, m);
            ASSERT_NE(rs, nullptr);
            Codeword cw(rng, k, m, 37);
            ASSERT_EQ(reed_solomon_encode(rs, cw.ptrs.data(), k + m, cw.size), 0);
            const int n = k + m;
            for (unsigned mask = 1; mask < (1u << n); ++mask) {
                if (__builtin_popcount(mask) > m) continue;
                std::vector<int> erased;
                for (int i = 0; i < n; ++i) {
                    if (mask & (1u << i)) erased.push_back(i);
                }
                SCOPED_TRACE(testing::Message() << "kernel " << kind << " shape " << k << "+" << m
                                                << " mask " << mask);
                expect_rebuild(rs, cw, erased);
            }
            reed_solomon_release(rs);
        }
    }
}

TEST(ReedSolomonRebuild, RandomPatternsOfLargeShapes) {
    KernelGuard guard;
    std::mt19937 rng(13);
    const std::pair<int, int> shapes[] = {{20, 2}, {50, 8}, {100, 16}, {239, 16}};
    for (int kind : offered_kernels()) {
        ASSERT_EQ(tolm_fec_addmul_force(kind), 0);
        for (auto [k, m] : shapes) {
            reed_solomon_codec* rs = reed_solomon_new(k, m);
            ASSERT_NE(rs, nullptr);
            Codeword cw(rng, k, m, 97);
            ASSERT_EQ(reed_solomon_encode(rs, cw.ptrs.data(), k + m, cw.size), 0);
            std::vector<int> order(k + m);
            for (int i = 0; i < k + m; ++i) order[i] = i;
            for (int round = 0; round < 12; ++round) {
                std::shuffle(order.begin(), order.end(), rng);
                const int count = 1 + static_cast<int>(rng() % m);
                std::vector<int> erased(order.begin(), order.begin() + count);
                SCOPED_TRACE(testing::Message() << "kernel " << kind << " shape " << k << "+" << m);
                expect_rebuild(rs, cw, erased);
            }
            reed_solomon_release(rs);
        }
    }
}

TEST(ReedSolomonRebuild, ParityEqualsAcrossKernels) {
    KernelGuard guard;
    std::mt19937 rng(17);
    Codeword ref(rng, 60, 12, 1160);
    reed_solomon_codec* rs = reed_solomon_new(60, 12);
    ASSERT_NE(rs, nullptr);
    ASSERT_EQ(tolm_fec_addmul_force(TOLM_FEC_KERNEL_PORTABLE), 0);
    reed_solomon_encode(rs, ref.ptrs.data(), 72, 1160);
    for (int kind : offered_kernels()) {
        ASSERT_EQ(tolm_fec_addmul_force(kind), 0);
        Codeword cw = ref;
        cw.ptrs.clear();
        for (auto& s : cw.shards) cw.ptrs.push_back(s.data());
        for (int j = 60; j < 72; ++j) std::fill(cw.shards[j].begin(), cw.shards[j].end(), 0);
        reed_solomon_encode_parallel(rs, cw.ptrs.data(), 72, 1160, 4);
        EXPECT_EQ(cw.shards, ref.shards) << "kernel " << kind;
    }
    reed_solomon_release(rs);
}

TEST(ReedSolomonRebuild, TooFewShardsLeavesMissingUntouched) {
    std::mt19937 rng(19);
    reed_solomon_init();
    reed_solomon_codec* rs = reed_solomon_new(4, 2);
    Codeword cw(rng, 4, 2, 16);
    reed_solomon_encode(rs, cw.ptrs.data(), 6, 16);
    std::uint8_t marks[6] = {1, 1, 0, 0, 1, 0};
    std::fill(cw.shards[0].begin(), cw.shards[0].end(), 0xAB);
    EXPECT_EQ(reed_solomon_reconstruct(rs, cw.ptrs.data(), marks, 6, 16), -1);
    EXPECT_EQ(cw.shards[0], Bytes(16, 0xAB));
    reed_solomon_release(rs);
}

TEST(ReedSolomonInvert, SingularMatrixFails) {
    reed_solomon_init();
    // Two equal rows, and a zero column.
    std::uint8_t equal_rows[9] = {1, 2, 3, 1, 2, 3, 0, 1, 5};
    std::uint8_t zero_col[4] = {0, 1, 0, 2};
    testing::internal::CaptureStderr();
    EXPECT_EQ(invert_mat(equal_rows, 3), -1);
    EXPECT_EQ(invert_mat(zero_col, 2), -1);
    testing::internal::GetCapturedStderr();
}

TEST(ReedSolomonInvert, InverseTimesMatrixIsIdentity) {
    reed_solomon_init();
    reed_solomon_codec* rs = reed_solomon_new(6, 6);
    // Rows 3..8 of a Cauchy-extended matrix: always invertible.
    std::uint8_t a[36];
    std::memcpy(a, rs->m + 3 * 6, 36);
    std::uint8_t inv[36];
    std::memcpy(inv, a, 36);
    ASSERT_EQ(invert_mat(inv, 6), 0);
    for (int r = 0; r < 6; ++r) {
        for (int c = 0; c < 6; ++c) {
            std::uint8_t sum = 0;
            for (int t = 0; t < 6; ++t) sum ^= gf_mul_table[a[r * 6 + t]][inv[t * 6 + c]];
            EXPECT_EQ(sum, r == c ? 1 : 0);
        }
    }
    reed_solomon_release(rs);
}

TEST(ReedSolomonRebuild, SingularDecodeMatrixReportsFailure) {
    std::mt19937 rng(29);
    reed_solomon_init();
    reed_solomon_codec* rs = reed_solomon_new(2, 2);
    // Make the two parity rows equal: losing both data shards is then not rebuildable.
    rs->m[6] = rs->m[4];
    rs->m[7] = rs->m[5];
    std::memcpy(rs->parity + 2, rs->parity, 2);
    Codeword cw(rng, 2, 2, 8);
    reed_solomon_encode(rs, cw.ptrs.data(), 4, 8);
    std::fill(cw.shards[0].begin(), cw.shards[0].end(), 0x5A);
    std::fill(cw.shards[1].begin(), cw.shards[1].end(), 0x5A);
    std::uint8_t marks[4] = {1, 1, 0, 0};
    testing::internal::CaptureStderr();
    EXPECT_EQ(reed_solomon_reconstruct(rs, cw.ptrs.data(), marks, 4, 8), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(cw.shards[0], Bytes(8, 0x5A));
    EXPECT_EQ(cw.shards[1], Bytes(8, 0x5A));
    reed_solomon_release(rs);
}

}  // namespace

// The codec's own path (ISA-L's kernels with tables kept per matrix and loss pattern)
// must give the portable kernel's bytes, and must follow a matrix that changes under
// the same shape, as the audio rows do.
TEST(ReedSolomonDefaultPath, MatchesPortableAndFollowsMatrixChanges) {
    KernelGuard guard;
    reed_solomon_init();
    std::mt19937 rng(31);
    struct Case {
        int k, m, size;
        bool altered;
    };
    const Case cases[] = {{1, 1, 8, false},      {4, 2, 31, false},   {4, 2, 31, true},
                          {20, 4, 33, false},    {20, 4, 33, true},   {100, 16, 1160, false},
                          {100, 16, 1160, true}, {239, 16, 64, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.k << "+" << c.m << " size " << c.size << (c.altered ? " altered" : ""));
        reed_solomon_codec* rs = reed_solomon_new(c.k, c.m);
        ASSERT_NE(rs, nullptr);
        // The audio rows: any 4 of the 6 shards still rebuild the data.
        const std::uint8_t audio_rows[8] = {0x77, 0x40, 0x38, 0x0E, 0xC7, 0xA7, 0x0D, 0x6C};
        if (c.altered) {
            for (int n = 0; n < 8 && n < c.m * c.k; ++n) {
                rs->parity[n] = audio_rows[n];
                rs->m[c.k * c.k + n] = audio_rows[n];
            }
        }
        Codeword want(rng, c.k, c.m, c.size);
        Codeword got = want;
        got.ptrs.clear();
        for (auto& s : got.shards) got.ptrs.push_back(s.data());
        ASSERT_EQ(tolm_fec_addmul_force(TOLM_FEC_KERNEL_PORTABLE), 0);
        ASSERT_EQ(reed_solomon_encode(rs, want.ptrs.data(), c.k + c.m, c.size), 0);
        tolm_fec_addmul_redispatch();
        for (int round = 0; round < 2; ++round) {
            ASSERT_EQ(reed_solomon_encode(rs, got.ptrs.data(), c.k + c.m, c.size), 0);
            ASSERT_EQ(got.shards, want.shards) << "round " << round;
        }
        // Twice the same loss pattern (the second finds its tables kept), then another.
        std::vector<int> spread, front;
        for (int e = 0; e < c.m && e < c.k; ++e) {
            spread.push_back(e * (c.k / std::min(c.m, c.k)));
            front.push_back(e);
        }
        if (!c.altered || (c.k == 4 && c.m == 2)) {
            expect_rebuild(rs, got, spread);
            expect_rebuild(rs, got, spread);
            expect_rebuild(rs, got, front);
        }
        reed_solomon_release(rs);
    }
}
