#include "transport/fec/gf_table_cache.h"

#include <algorithm>
#include <cstring>
#include <vector>

#ifdef PELLARO_HAVE_ISAL
#include <isa-l/erasure_code.h>
#endif

namespace tolm::fec {
namespace {

// Enough for every shape and a handful of loss patterns of the largest blocks
// (239 x 16 coefficients take 122 KiB), small beside a thread's stack.
constexpr std::size_t kMaxEntries = 32;
constexpr std::size_t kMaxTableBytes = std::size_t{4} << 20;

struct Entry {
    int k = 0;
    int rows = 0;
    std::size_t matrix_len = 0;
    std::vector<std::uint8_t> key;  // matrix bytes, then pattern bytes
    std::vector<std::uint8_t> tables;
};

struct Cache {
    std::vector<Entry> entries;  // most recently used first
    std::size_t table_bytes = 0;
};

thread_local Cache t_cache;

bool matches(const Entry& e, const GfTableKey& key) {
    return e.k == key.k && e.rows == key.rows && e.matrix_len == key.matrix_len &&
           e.key.size() == key.matrix_len + key.pattern_len &&
           (key.pattern_len == 0 ||
            std::memcmp(e.key.data() + key.matrix_len, key.pattern, key.pattern_len) == 0) &&
           std::memcmp(e.key.data(), key.matrix, key.matrix_len) == 0;
}

}  // namespace

const std::uint8_t* gf_tables_find(const GfTableKey& key) {
    auto& entries = t_cache.entries;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!matches(entries[i], key)) continue;
        if (i != 0) std::rotate(entries.begin(), entries.begin() + i, entries.begin() + i + 1);
        return entries.front().tables.data();
    }
    return nullptr;
}

const std::uint8_t* gf_tables_insert(const GfTableKey& key, const std::uint8_t* coefficients) {
#ifdef PELLARO_HAVE_ISAL
    Entry e;
    e.k = key.k;
    e.rows = key.rows;
    e.matrix_len = key.matrix_len;
    e.key.assign(key.matrix, key.matrix + key.matrix_len);
    if (key.pattern_len > 0) e.key.insert(e.key.end(), key.pattern, key.pattern + key.pattern_len);
    e.tables.resize(std::size_t{32} * key.k * key.rows);
    std::vector<std::uint8_t> a(coefficients, coefficients + std::size_t(key.k) * key.rows);
    ec_init_tables(key.k, key.rows, a.data(), e.tables.data());
    Cache& c = t_cache;
    c.table_bytes += e.tables.size();
    c.entries.insert(c.entries.begin(), std::move(e));
    while (c.entries.size() > 1 &&
           (c.entries.size() > kMaxEntries || c.table_bytes > kMaxTableBytes)) {
        c.table_bytes -= c.entries.back().tables.size();
        c.entries.pop_back();
    }
    return c.entries.front().tables.data();
#else
    (void)key;
    (void)coefficients;
    return nullptr;
#endif
}

}  // namespace tolm::fec
