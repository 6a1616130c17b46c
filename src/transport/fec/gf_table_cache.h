// The expanded multiplication tables (32 bytes per coefficient) that ISA-L's coding
// kernels read, kept per thread for the coefficient matrices used last. A table set
// costs about as much to build as coding several shards, and a link keeps meeting the
// same few shapes and loss patterns, so each is built once and found again by the bytes
// it was built from.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tolm::fec {

struct GfTableKey {
    int k;                       // columns: data shards
    int rows;                    // coefficient rows: parity shards, or shards to rebuild
    const std::uint8_t* matrix;  // the codec's parity rows the coefficients come from
    std::size_t matrix_len;
    const std::uint8_t* pattern;  // the loss pattern of a rebuild; empty for encode
    std::size_t pattern_len;
};

// The tables built for `key` on this thread, or null.
const std::uint8_t* gf_tables_find(const GfTableKey& key);
// Builds tables from `coefficients` (rows x k, row-major) and keeps them for `key`,
// dropping the least recently used sets beyond a small budget. Null without ISA-L.
const std::uint8_t* gf_tables_insert(const GfTableKey& key, const std::uint8_t* coefficients);

}  // namespace tolm::fec
