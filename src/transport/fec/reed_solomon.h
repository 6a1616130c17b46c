// Systematic Reed-Solomon erasure code over GF(2^8) (polynomial 0x11D) with a
// Cauchy parity matrix: any data-many of the data + parity shards rebuild the data.
#pragma once

#include <cstdint>

namespace tolm::fec {

// Process-wide field tables; valid once reed_solomon_init() has returned.
extern std::uint8_t gf_exp[510];
extern int gf_log[256];
extern std::uint8_t inverse[256];
extern std::uint8_t gf_mul_table[256][256];

}  // namespace tolm::fec

struct reed_solomon_codec {
    int data_shards;
    int parity_shards;
    int total_shards;
    std::uint8_t* m;       // total x data, row-major; identity rows then parity rows
    std::uint8_t* parity;  // parity x data: copy of the parity rows of m
};

// Builds the tables once per process; later calls return at once.
void reed_solomon_init();
// New codec, or null (after an "err=N" line on stderr) for bad counts or no memory.
reed_solomon_codec* reed_solomon_new(int data_shards, int parity_shards);
void reed_solomon_release(reed_solomon_codec* rs);
// shards: all data shards of every codeword, then all parity shards. Returns 0.
int reed_solomon_encode(reed_solomon_codec* rs, std::uint8_t** shards, int nr_shards,
                        int block_size);
int reed_solomon_encode_parallel(reed_solomon_codec* rs, std::uint8_t** shards, int nr_shards,
                                 int block_size, std::uint8_t threads);
// marks: one byte per shard, non-zero = missing. Rebuilds missing data shards in place.
// 0 on success; -1 when a codeword lacks shards or its decode matrix is singular
// (that codeword's missing shards are then left untouched).
int reed_solomon_reconstruct(reed_solomon_codec* rs, std::uint8_t** shards, std::uint8_t* marks,
                             int nr_shards, int block_size);
// Inverts a k x k matrix in place. 0 on success, -1 when it is singular (the matrix
// is then in an unspecified state).
int invert_mat(std::uint8_t* src, int k);

// Add-multiply kernels: dst[i] ^= c * src[i] for i below len. All give the same bytes.
void addmul_scalar(std::uint8_t* dst, const std::uint8_t* src, std::uint8_t c, int len);
void addmul_ssse3(std::uint8_t* dst, const std::uint8_t* src, std::uint8_t c, int len);
void addmul_avx2(std::uint8_t* dst, const std::uint8_t* src, std::uint8_t c, int len);
void addmul_neon(std::uint8_t* dst, const std::uint8_t* src, std::uint8_t c, int len);

enum TolmFecKernelKind : int {
    TOLM_FEC_KERNEL_PORTABLE = 0,
    TOLM_FEC_KERNEL_SSSE3 = 1,
    TOLM_FEC_KERNEL_AVX2 = 2,
    TOLM_FEC_KERNEL_NEON = 3,
};

int tolm_fec_addmul_dispatch_kind();
// Selects the best kernel the processor offers again and returns its kind.
int tolm_fec_addmul_redispatch();
// Forces one kernel (tests and benchmarks). 0, or -1 when the processor lacks it.
int tolm_fec_addmul_force(int kind);
int tolm_fec_cpu_has_avx2();
int tolm_fec_cpu_has_ssse3();
int tolm_fec_cpu_has_neon();
