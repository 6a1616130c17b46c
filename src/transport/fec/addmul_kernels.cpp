// The add-multiply kernel in its portable and x86 vector forms. The vector forms
// split each source byte into nibbles and look both up in 16-entry product tables.
#include <atomic>
#include <cstring>

#include "transport/fec/reed_solomon.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TOLM_FEC_X86 1
#endif

using tolm::fec::gf_mul_table;

void addmul_scalar(std::uint8_t* dst, const std::uint8_t* src, std::uint8_t c, int len) {
    if (c == 0 || len <= 0) return;
    const std::uint8_t* row = gf_mul_table[c];
    for (int i = 0; i < len; ++i) dst[i] ^= row[src[i]];
}

// Product tables for the low and the high nibble of a source byte.
static void nibble_tables(std::uint8_t c, std::uint8_t lo[16], std::uint8_t hi[16]) {
    for (int i = 0; i < 16; ++i) {
        lo[i] = gf_mul_table[c][i];
        hi[i] = gf_mul_table[c][i << 4];
    }
}

#ifdef TOLM_FEC_X86
__attribute__((target("ssse3"))) void addmul_ssse3(std::uint8_t* dst, const std::uint8_t* src,
                                                   std::uint8_t c, int len) {
    if (c == 0 || len <= 0) return;
    alignas(16) std::uint8_t lo[16];
    alignas(16) std::uint8_t hi[16];
    nibble_tables(c, lo, hi);
    const __m128i tlo = _mm_load_si128(reinterpret_cast<const __m128i*>(lo));
    const __m128i thi = _mm_load_si128(reinterpret_cast<const __m128i*>(hi));
    const __m128i mask = _mm_set1_epi8(0x0F);
    int i = 0;
    for (; i + 16 <= len; i += 16) {
        __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i));
        __m128i pl = _mm_shuffle_epi8(tlo, _mm_and_si128(s, mask));
        __m128i ph = _mm_shuffle_epi8(thi, _mm_and_si128(_mm_srli_epi64(s, 4), mask));
        d = _mm_xor_si128(d, _mm_xor_si128(pl, ph));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), d);
    }
    addmul_scalar(dst + i, src + i, c, len - i);
}

__attribute__((target("avx2"))) void addmul_avx2(std::uint8_t* dst, const std::uint8_t* src,
                                                 std::uint8_t c, int len) {
    if (c == 0 || len <= 0) return;
    alignas(16) std::uint8_t lo[16];
    alignas(16) std::uint8_t hi[16];
    nibble_tables(c, lo, hi);
    const __m256i tlo =
        _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(lo)));
    const __m256i thi =
        _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(hi)));
    const __m256i mask = _mm256_set1_epi8(0x0F);
    int i = 0;
    for (; i + 32 <= len; i += 32) {
        __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
        __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + i));
        __m256i pl = _mm256_shuffle_epi8(tlo, _mm256_and_si256(s, mask));
        __m256i ph = _mm256_shuffle_epi8(thi, _mm256_and_si256(_mm256_srli_epi64(s, 4), mask));
        d = _mm256_xor_si256(d, _mm256_xor_si256(pl, ph));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), d);
    }
    // A 16-byte step before the byte tail keeps short remainders fast.
    if (i + 16 <= len) {
        addmul_ssse3(dst + i, src + i, c, 16);
        i += 16;
    }
    addmul_scalar(dst + i, src + i, c, len - i);
}

int tolm_fec_cpu_has_avx2() {
    return __builtin_cpu_supports("avx2") ? 1 : 0;
}
int tolm_fec_cpu_has_ssse3() {
    return __builtin_cpu_supports("ssse3") ? 1 : 0;
}
#else
void addmul_ssse3(std::uint8_t* dst, const std::uint8_t* src, std::uint8_t c, int len) {
    addmul_scalar(dst, src, c, len);
}
void addmul_avx2(std::uint8_t* dst, const std::uint8_t* src, std::uint8_t c, int len) {
    addmul_scalar(dst, src, c, len);
}
int tolm_fec_cpu_has_avx2() {
    return 0;
}
int tolm_fec_cpu_has_ssse3() {
    return 0;
}
#endif

// No ARM vector form is built here; the entry keeps its contract with the portable loop.
void addmul_neon(std::uint8_t* dst, const std::uint8_t* src, std::uint8_t c, int len) {
    addmul_scalar(dst, src, c, len);
}
int tolm_fec_cpu_has_neon() {
    return 0;
}
