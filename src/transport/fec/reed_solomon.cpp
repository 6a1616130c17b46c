#include "transport/fec/reed_solomon.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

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
    return kind;
}

int tolm_fec_addmul_force(int kind) {
    if (!cpu_offers(kind)) return -1;
    select_kernel(kind);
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

int reed_solomon_encode(reed_solomon_codec* rs, std::uint8_t** shards, int nr_shards,
                        int block_size) {
    if (rs == nullptr || nr_shards <= 0 || rs->data_shards <= 0 || block_size <= 0) return 0;
    const int k = rs->data_shards;
    const int m = rs->parity_shards;
    const int words = nr_shards / rs->total_shards;
    for (int w = 0; w < words; ++w) {
        std::uint8_t** data = shards + w * k;
        std::uint8_t** parity = shards + words * k + w * m;
        for (int j = 0; j < m; ++j) {
            const std::uint8_t* coef = rs->parity + j * k;
            mul_into(parity[j], data[0], coef[0], block_size);
            for (int i = 1; i < k; ++i) addmul(parity[j], data[i], coef[i], block_size);
        }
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
    std::vector<int> missing;
    std::vector<int> present_data;
    std::vector<int> picked_parity;
    std::vector<std::uint8_t> decode(static_cast<std::size_t>(k) * k);
    std::vector<std::uint8_t*> inputs(static_cast<std::size_t>(k));
    for (int w = 0; w < words; ++w) {
        std::uint8_t** data = shards + w * k;
        std::uint8_t** parity = shards + words * k + w * m;
        const std::uint8_t* data_marks = marks + w * k;
        const std::uint8_t* parity_marks = marks + words * k + w * m;
        missing.clear();
        present_data.clear();
        picked_parity.clear();
        for (int i = 0; i < k; ++i) (data_marks[i] ? missing : present_data).push_back(i);
        if (missing.empty()) continue;
        for (int j = 0; j < m && picked_parity.size() < missing.size(); ++j) {
            if (!parity_marks[j]) picked_parity.push_back(j);
        }
        if (picked_parity.size() < missing.size()) {
            result = -1;
            continue;
        }
        int row = 0;
        for (int i : present_data) {
            std::memcpy(&decode[row * k], rs->m + i * k, k);
            inputs[row++] = data[i];
        }
        for (int j : picked_parity) {
            std::memcpy(&decode[row * k], rs->m + (k + j) * k, k);
            inputs[row++] = parity[j];
        }
        // A singular decode matrix (possible only with an altered matrix) must never
        // produce bytes that look rebuilt.
        if (invert_mat(decode.data(), k) != 0) {
            result = -1;
            continue;
        }
        for (int e : missing) {
            const std::uint8_t* coef = &decode[e * k];
            mul_into(data[e], inputs[0], coef[0], block_size);
            for (int i = 1; i < k; ++i) addmul(data[e], inputs[i], coef[i], block_size);
        }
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
