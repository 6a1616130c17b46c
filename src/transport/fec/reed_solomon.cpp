#include "transport/fec/reed_solomon.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "transport/fec/gf_table_cache.h"

#ifdef PELLARO_HAVE_ISAL
#include <isa-l/erasure_code.h>
#endif

namespace tolm::fec {

std::uint8_t gf_exp[510];
int gf_log[256];
std::uint8_t inverse[256];
std::uint8_t gf_mul_table[256][256];

}  // namespace tolm::fec

using namespace tolm::fec;

namespace {

using AddmulFn = void (*)(std::uint8_t*, const std::uint8_t*, std::uint8_t, int);

std::atomic<AddmulFn> g_addmul{addmul_scalar};
std::atomic<int> g_addmul_kind{TOLM_FEC_KERNEL_PORTABLE};
std::atomic<std::uint32_t> g_init_state{0};  // 0 not built, 1 being built, 2 ready

AddmulFn kernel_of(int kind) {
    switch (kind) {
        case TOLM_FEC_KERNEL_SSSE3:
            return addmul_ssse3;
        case TOLM_FEC_KERNEL_AVX2:
            return addmul_avx2;
        case TOLM_FEC_KERNEL_NEON:
            return addmul_neon;
        default:
            return addmul_scalar;
    }
}

bool cpu_offers(int kind) {
    switch (kind) {
        case TOLM_FEC_KERNEL_PORTABLE:
            return true;
        case TOLM_FEC_KERNEL_SSSE3:
            return tolm_fec_cpu_has_ssse3() != 0;
        case TOLM_FEC_KERNEL_AVX2:
            return tolm_fec_cpu_has_avx2() != 0;
        case TOLM_FEC_KERNEL_NEON:
            return tolm_fec_cpu_has_neon() != 0;
        default:
            return false;
    }
}

int best_kind() {
    if (tolm_fec_cpu_has_neon()) return TOLM_FEC_KERNEL_NEON;
    if (tolm_fec_cpu_has_avx2()) return TOLM_FEC_KERNEL_AVX2;
    if (tolm_fec_cpu_has_ssse3()) return TOLM_FEC_KERNEL_SSSE3;
    return TOLM_FEC_KERNEL_PORTABLE;
}

// Set while a test or benchmark has forced a kernel: the codec then runs on that kernel
// instead of ISA-L, so both paths stay comparable byte for byte.
std::atomic<bool> g_kernel_forced{false};

void select_kernel(int kind) {
    g_addmul_kind.store(kind, std::memory_order_relaxed);
    g_addmul.store(kernel_of(kind), std::memory_order_release);
}

void addmul(std::uint8_t* dst, const std::uint8_t* src, std::uint8_t c, int len) {
    g_addmul.load(std::memory_order_acquire)(dst, src, c, len);
}

// dst = c * src: the first term of a sum, written rather than added.
void mul_into(std::uint8_t* dst, const std::uint8_t* src, std::uint8_t c, int len) {
    if (c == 0) {
        std::memset(dst, 0, static_cast<std::size_t>(len));
        return;
    }
    const std::uint8_t* row = gf_mul_table[c];
    for (int i = 0; i < len; ++i) dst[i] = row[src[i]];
}

void build_tables() {
    std::uint8_t mask = 1;
    gf_exp[8] = 0;
    for (int i = 0; i < 8; ++i, mask = static_cast<std::uint8_t>(mask << 1)) {
        gf_exp[i] = mask;
        gf_log[mask] = i;
        // The polynomial's low bits 0x1D: x^8 = x^4 + x^3 + x^2 + 1.
        if ((0x1D >> i) & 1) gf_exp[8] ^= mask;
    }
    gf_log[gf_exp[8]] = 8;
    for (int i = 9; i < 255; ++i) {
        const std::uint8_t prev = gf_exp[i - 1];
        gf_exp[i] = static_cast<std::uint8_t>((prev << 1) ^ ((prev & 0x80) ? 0x1D : 0));
        gf_log[gf_exp[i]] = i;
    }
    gf_log[0] = 255;
    for (int i = 0; i < 255; ++i) gf_exp[i + 255] = gf_exp[i];

    inverse[0] = 0;
    inverse[1] = 1;
    for (int x = 2; x < 256; ++x) inverse[x] = gf_exp[255 - gf_log[x]];

    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            gf_mul_table[a][b] = (a == 0 || b == 0) ? 0 : gf_exp[(gf_log[a] + gf_log[b]) % 255];
        }
    }
}

}  // namespace

void reed_solomon_init() {
    if (g_init_state.load(std::memory_order_acquire) == 2) return;
    std::uint32_t expected = 0;
    if (!g_init_state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
        while (g_init_state.load(std::memory_order_acquire) != 2) {
        }
        return;
    }
    build_tables();
    select_kernel(best_kind());
    g_init_state.store(2, std::memory_order_release);
}

int tolm_fec_addmul_dispatch_kind() {
    return g_addmul_kind.load(std::memory_order_relaxed);
}

int tolm_fec_addmul_redispatch() {
    const int kind = best_kind();
    select_kernel(kind);
    g_kernel_forced.store(false, std::memory_order_relaxed);
    return kind;
}

int tolm_fec_addmul_force(int kind) {
    if (!cpu_offers(kind)) return -1;
    select_kernel(kind);
    g_kernel_forced.store(true, std::memory_order_relaxed);
    return 0;
}

reed_solomon_codec* reed_solomon_new(int data_shards, int parity_shards) {
    int err = 0;
    auto* rs = static_cast<reed_solomon_codec*>(std::calloc(1, sizeof(reed_solomon_codec)));
    if (rs == nullptr) return nullptr;
    rs->data_shards = data_shards;
    rs->parity_shards = parity_shards;
    rs->total_shards = data_shards + parity_shards;
    if (parity_shards < 1 || data_shards < 1 || rs->total_shards > 255) {
        err = 1;
    } else {
        rs->m = static_cast<std::uint8_t*>(
            std::calloc(static_cast<std::size_t>(rs->total_shards) * data_shards, 1));
        if (rs->m == nullptr) {
            err = 4;
        } else {
            for (int i = 0; i < data_shards; ++i) rs->m[i * data_shards + i] = 1;
            // Cauchy rows: 1 / (x_i + y_j) with x_i = i, y_j = parity + j.
            for (int i = 0; i < parity_shards; ++i) {
                for (int j = 0; j < data_shards; ++j) {
                    rs->m[(data_shards + i) * data_shards + j] = inverse[(parity_shards + j) ^ i];
                }
            }
            const std::size_t parity_bytes = static_cast<std::size_t>(parity_shards) * data_shards;
            rs->parity = static_cast<std::uint8_t*>(std::malloc(parity_bytes));
            if (rs->parity == nullptr) {
                err = 5;
            } else {
                std::memcpy(rs->parity, rs->m + data_shards * data_shards, parity_bytes);
            }
        }
    }
    if (err != 0) {
        std::fprintf(stderr, "err=%d\n", err);
        reed_solomon_release(rs);
        return nullptr;
    }
    return rs;
}

void reed_solomon_release(reed_solomon_codec* rs) {
    if (rs == nullptr) return;
    std::free(rs->m);
    std::free(rs->parity);
    std::free(rs);
}

namespace {

// A codec has at most 255 shards in all.
constexpr int kMaxShards = 255;

bool isal_in_use() {
#ifdef PELLARO_HAVE_ISAL
    return !g_kernel_forced.load(std::memory_order_relaxed);
#else
    return false;
#endif
}

// out[r] = sum over i of coefficients[r][i] x in[i], for every row r.
void dot_products(const std::uint8_t* tables, const std::uint8_t* coefficients, int k, int rows,
                  std::uint8_t** in, std::uint8_t** out, int len) {
#ifdef PELLARO_HAVE_ISAL
    if (tables != nullptr) {
        ec_encode_data(len, k, rows, const_cast<std::uint8_t*>(tables), in, out);
        return;
    }
#else
    (void)tables;
#endif
    for (int r = 0; r < rows; ++r) {
        const std::uint8_t* coef = coefficients + r * k;
        mul_into(out[r], in[0], coef[0], len);
        for (int i = 1; i < k; ++i) addmul(out[r], in[i], coef[i], len);
    }
}

// The cached ISA-L tables of the codec's parity rows, or null when ISA-L is not in use.
const std::uint8_t* encode_tables(const reed_solomon_codec* rs) {
    if (!isal_in_use()) return nullptr;
    const GfTableKey key{
        rs->data_shards, rs->parity_shards,
        rs->parity,      static_cast<std::size_t>(rs->parity_shards) * rs->data_shards,
        nullptr,         0};
    const std::uint8_t* tables = gf_tables_find(key);
    return tables != nullptr ? tables : gf_tables_insert(key, rs->parity);
}

// One codeword's loss: which data shards are missing and which parity shards stand in.
struct LossPattern {
    int missing_count = 0;
    std::uint8_t missing[kMaxShards];  // data shard numbers, increasing
    std::uint8_t picked[kMaxShards];   // parity shard numbers, increasing
};

// False when fewer parity shards are present than data shards are missing.
bool find_loss(const std::uint8_t* data_marks, const std::uint8_t* parity_marks, int k, int m,
               LossPattern* loss) {
    loss->missing_count = 0;
    for (int i = 0; i < k; ++i) {
        if (data_marks[i]) loss->missing[loss->missing_count++] = static_cast<std::uint8_t>(i);
    }
    int picked = 0;
    for (int j = 0; j < m && picked < loss->missing_count; ++j) {
        if (!parity_marks[j]) loss->picked[picked++] = static_cast<std::uint8_t>(j);
    }
    return picked == loss->missing_count;
}

// The rows of the inverted decode matrix that rebuild the missing shards (missing x k),
// or false when the decode matrix is singular.
bool rebuild_rows(const reed_solomon_codec* rs, const LossPattern& loss,
                  std::vector<std::uint8_t>* rows) {
    const int k = rs->data_shards;
    std::vector<std::uint8_t> decode(static_cast<std::size_t>(k) * k);
    int row = 0;
    for (int i = 0, e = 0; i < k; ++i) {
        if (e < loss.missing_count && loss.missing[e] == i) {
            ++e;
            continue;
        }
        std::memcpy(&decode[row++ * k], rs->m + i * k, k);
    }
    for (int p = 0; p < loss.missing_count; ++p) {
        std::memcpy(&decode[row++ * k], rs->m + (k + loss.picked[p]) * k, k);
    }
    // A singular decode matrix (possible only with an altered matrix) must never
    // produce bytes that look rebuilt.
    if (invert_mat(decode.data(), k) != 0) return false;
    rows->resize(static_cast<std::size_t>(loss.missing_count) * k);
    for (int e = 0; e < loss.missing_count; ++e) {
        std::memcpy(&(*rows)[e * k], &decode[loss.missing[e] * k], k);
    }
    return true;
}

// Rebuilds one codeword's missing data shards; false when the decode matrix is singular.
bool rebuild_codeword(const reed_solomon_codec* rs, std::uint8_t** data, std::uint8_t** parity,
                      const LossPattern& loss, int block_size) {
    const int k = rs->data_shards;
    // The pattern key: the missing data shards, then the parity shards standing in.
    std::uint8_t pattern[2 * kMaxShards];
    std::memcpy(pattern, loss.missing, loss.missing_count);
    std::memcpy(pattern + loss.missing_count, loss.picked, loss.missing_count);
    const GfTableKey key{k,
                         loss.missing_count,
                         rs->m + k * k,
                         static_cast<std::size_t>(rs->parity_shards) * k,
                         pattern,
                         static_cast<std::size_t>(2 * loss.missing_count)};
    const bool isal = isal_in_use();
    const std::uint8_t* tables = isal ? gf_tables_find(key) : nullptr;
    std::vector<std::uint8_t> rows;
    if (tables == nullptr) {
        if (!rebuild_rows(rs, loss, &rows)) return false;
        if (isal) tables = gf_tables_insert(key, rows.data());
    }
    std::uint8_t* inputs[kMaxShards];
    std::uint8_t* outputs[kMaxShards];
    int n = 0;
    for (int i = 0, e = 0; i < k; ++i) {
        if (e < loss.missing_count && loss.missing[e] == i) {
            outputs[e++] = data[i];
        } else {
            inputs[n++] = data[i];
        }
    }
    for (int p = 0; p < loss.missing_count; ++p) inputs[n++] = parity[loss.picked[p]];
    dot_products(tables, rows.data(), k, loss.missing_count, inputs, outputs, block_size);
    return true;
}

}  // namespace

int reed_solomon_encode(reed_solomon_codec* rs, std::uint8_t** shards, int nr_shards,
                        int block_size) {
    if (rs == nullptr || nr_shards <= 0 || rs->data_shards <= 0 || block_size <= 0) return 0;
    const int k = rs->data_shards;
    const int m = rs->parity_shards;
    const int words = nr_shards / rs->total_shards;
    const std::uint8_t* tables = encode_tables(rs);
    for (int w = 0; w < words; ++w) {
        dot_products(tables, rs->parity, k, m, shards + w * k, shards + words * k + w * m,
                     block_size);
    }
    return 0;
}

int reed_solomon_encode_parallel(reed_solomon_codec* rs, std::uint8_t** shards, int nr_shards,
                                 int block_size, std::uint8_t /*threads*/) {
    // One codeword per call in practice: the calling thread does the work.
    return reed_solomon_encode(rs, shards, nr_shards, block_size);
}

int reed_solomon_reconstruct(reed_solomon_codec* rs, std::uint8_t** shards, std::uint8_t* marks,
                             int nr_shards, int block_size) {
    if (rs == nullptr || nr_shards <= 0 || block_size <= 0) return 0;
    const int k = rs->data_shards;
    const int m = rs->parity_shards;
    const int words = nr_shards / rs->total_shards;
    int result = 0;
    LossPattern loss;
    for (int w = 0; w < words; ++w) {
        std::uint8_t** data = shards + w * k;
        std::uint8_t** parity = shards + words * k + w * m;
        if (!find_loss(marks + w * k, marks + words * k + w * m, k, m, &loss)) {
            result = -1;
            continue;
        }
        if (loss.missing_count == 0) continue;
        if (!rebuild_codeword(rs, data, parity, loss, block_size)) result = -1;
    }
    return result;
}

int invert_mat(std::uint8_t* src, int k) {
    if (src == nullptr || k <= 0) return -1;
    std::vector<int> indxc(k), indxr(k), ipiv(k, 0);
    std::vector<std::uint8_t> id_row(k, 0);
    for (int col = 0; col < k; ++col) {
        int irow = -1;
        int icol = -1;
        if (ipiv[col] != 1 && src[col * k + col] != 0) {
            irow = col;
            icol = col;
        } else {
            for (int row = 0; row < k && icol < 0; ++row) {
                if (ipiv[row] == 1) continue;
                for (int ix = 0; ix < k; ++ix) {
                    if (ipiv[ix] == 0) {
                        if (src[row * k + ix] != 0) {
                            irow = row;
                            icol = ix;
                            break;
                        }
                    } else if (ipiv[ix] > 1) {
                        std::fprintf(stderr, "singular matrix\n");
                        return -1;
                    }
                }
            }
        }
        if (icol < 0) {
            std::fprintf(stderr, "XXX pivot not found!\n");
            return -1;
        }
        ++ipiv[icol];
        if (irow != icol) {
            for (int ix = 0; ix < k; ++ix) std::swap(src[irow * k + ix], src[icol * k + ix]);
        }
        indxr[col] = irow;
        indxc[col] = icol;
        std::uint8_t* pivot_row = &src[icol * k];
        std::uint8_t c = pivot_row[icol];
        if (c == 0) {
            std::fprintf(stderr, "singular matrix 2\n");
            return -1;
        }
        if (c != 1) {
            c = inverse[c];
            pivot_row[icol] = 1;
            for (int ix = 0; ix < k; ++ix) pivot_row[ix] = gf_mul_table[c][pivot_row[ix]];
        }
        id_row[icol] = 1;
        if (std::memcmp(pivot_row, id_row.data(), k) != 0) {
            for (int ix = 0; ix < k; ++ix) {
                if (ix == icol) continue;
                std::uint8_t* p = &src[ix * k];
                c = p[icol];
                p[icol] = 0;
                addmul(p, pivot_row, c, k);
            }
        }
        id_row[icol] = 0;
    }
    for (int col = k - 1; col >= 0; --col) {
        if (indxr[col] < 0 || indxr[col] >= k) {
            std::fprintf(stderr, "AARGH, indxr[col] %d\n", indxr[col]);
            return -1;
        }
        if (indxc[col] < 0 || indxc[col] >= k) {
            std::fprintf(stderr, "AARGH, indxc[col] %d\n", indxc[col]);
            return -1;
        }
        if (indxr[col] != indxc[col]) {
            for (int row = 0; row < k; ++row) {
                std::swap(src[row * k + indxr[col]], src[row * k + indxc[col]]);
            }
        }
    }
    return 0;
}
