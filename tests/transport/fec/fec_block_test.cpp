#include "transport/fec/fec_block.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "transport/fec/reed_solomon.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes random_bytes(std::mt19937& rng, std::size_t n) {
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

struct BlockGuard {
    TolmFecBlock block{};
    ~BlockGuard() { tolm_fec_block_cleanup(&block); }
};

TEST(FecBlock, InitRefusesBadShapes) {
    TolmFecBlock b{};
    struct Case {
        int data, parity, rc;
    } cases[] = {{240, 2, -1}, {0, 2, -1}, {4, 17, -1}, {239, 16, 0}, {1, 0, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(tolm_fec_block_init(&b, 0, c.data, c.parity, 0), c.rc);
        EXPECT_EQ(tolm_fec_block_init_storage(&b, 0, c.data, c.parity, 8, 0), c.rc);
        tolm_fec_block_cleanup(&b);
    }
    EXPECT_EQ(tolm_fec_block_init_storage(&b, 0, 4, 2, 0, 0), -1);
    EXPECT_EQ(tolm_fec_block_init_storage(nullptr, 0, 4, 2, 8, 0), -1);
    EXPECT_EQ(tolm_fec_block_init_storage(&b, 0, 4, 2, UINT64_MAX / 2, 0), -3);
    EXPECT_EQ(b.data_count, 4);
    EXPECT_EQ(b.storage, nullptr);
    // Without storage every put is refused.
    ASSERT_EQ(tolm_fec_block_init(&b, 0, 4, 2, 0), 0);
    const std::uint8_t byte = 1;
    EXPECT_EQ(tolm_fec_put_data(&b, 0, &byte, 1), -1);
}

TEST(FecBlock, ParityCountZeroCannotEncode) {
    BlockGuard g;
    ASSERT_EQ(tolm_fec_block_init_storage(&g.block, 0, 2, 0, 4, 0), 0);
    const std::uint8_t d[4] = {1, 2, 3, 4};
    ASSERT_EQ(tolm_fec_put_data(&g.block, 0, d, 4), 0);
    ASSERT_EQ(tolm_fec_put_data(&g.block, 1, d, 4), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(tolm_fec_encode_parity(&g.block), -2);
    testing::internal::GetCapturedStderr();
}

TEST(FecBlock, PutsPadAndIndexWraps) {
    BlockGuard g;
    ASSERT_EQ(tolm_fec_block_init_storage(&g.block, 0xFFFE, 4, 2, 8, 0), 0);
    const Bytes full(9, 0xCC);
    EXPECT_EQ(tolm_fec_put_data(&g.block, 0xFFFE, full.data(), 9), -1);
    EXPECT_EQ(tolm_fec_put_data(&g.block, 0xFFFE, full.data(), 8), 0);
    EXPECT_EQ(tolm_fec_put_data(&g.block, 0xFFFE, full.data(), 3), 0);
    EXPECT_EQ(g.block.data_present, 1) << "a second put must not count twice";
    const std::uint8_t* s = tolm_fec_data_shard(&g.block, 0xFFFE);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(Bytes(s, s + 8), (Bytes{0xCC, 0xCC, 0xCC, 0, 0, 0, 0, 0}));
    // 0xFFFE + 3 wraps to 1; 2 and 0xFFFD are outside.
    EXPECT_EQ(tolm_fec_put_data(&g.block, 1, full.data(), 1), 0);
    EXPECT_EQ(tolm_fec_put_data(&g.block, 2, full.data(), 1), -1);
    EXPECT_EQ(tolm_fec_put_data(&g.block, 0xFFFD, full.data(), 1), -1);
    EXPECT_EQ(tolm_fec_put_parity(&g.block, 2, full.data(), 1), -1);
    EXPECT_EQ(tolm_fec_missing_data_count(&g.block), 2);
    EXPECT_EQ(tolm_fec_data_shard(&g.block, 0xFFFF), nullptr);
}

// Encodes a block of k+m, then for each erasure pattern rebuilds a receiving block.
void check_every_pattern(int k, int m, bool audio, int size, std::mt19937& rng) {
    std::vector<Bytes> data;
    for (int i = 0; i < k; ++i) data.push_back(random_bytes(rng, size - (i % 3)));
    BlockGuard sender;
    const int rc = audio ? tolm_fec_block_init_storage_gfe_audio(&sender.block, 100, k, m, size, 0)
                         : tolm_fec_block_init_storage(&sender.block, 100, k, m, size, 0);
    ASSERT_EQ(rc, 0);
    for (int i = 0; i < k; ++i) {
        ASSERT_EQ(tolm_fec_put_data(&sender.block, 100 + i, data[i].data(), data[i].size()), 0);
    }
    ASSERT_EQ(tolm_fec_encode_parity(&sender.block), 0);
    EXPECT_EQ(sender.block.parity_present, m);
    const int n = k + m;
    for (unsigned mask = 0; mask < (1u << n); ++mask) {
        if (__builtin_popcount(mask) > m) continue;
        SCOPED_TRACE(testing::Message() << k << "+" << m << " lost mask " << mask);
        BlockGuard rx;
        ASSERT_EQ(audio ? tolm_fec_block_init_storage_gfe_audio(&rx.block, 100, k, m, size, 5)
                        : tolm_fec_block_init_storage(&rx.block, 100, k, m, size, 5),
                  0);
        for (int i = 0; i < n; ++i) {
            if (mask & (1u << i)) continue;
            if (i < k) {
                ASSERT_EQ(tolm_fec_put_data(&rx.block, 100 + i, data[i].data(), data[i].size()), 0);
            } else {
                ASSERT_EQ(tolm_fec_put_parity(&rx.block, i - k, sender.block.shards[i], size), 0);
            }
        }
        ASSERT_EQ(tolm_fec_block_recoverable(&rx.block), 1);
        ASSERT_EQ(tolm_fec_reconstruct(&rx.block), 0);
        EXPECT_EQ(tolm_fec_block_complete(&rx.block), 1);
        EXPECT_EQ(tolm_fec_missing_data_count(&rx.block), 0);
        for (int i = 0; i < k; ++i) {
            Bytes want = data[i];
            want.resize(size, 0);
            const std::uint8_t* s = tolm_fec_data_shard(&rx.block, 100 + i);
            ASSERT_NE(s, nullptr);
            ASSERT_EQ(Bytes(s, s + size), want) << "shard " << i;
        }
    }
}

TEST(FecBlock, EveryErasurePatternRebuilds) {
    std::mt19937 rng(31);
    const std::pair<int, int> shapes[] = {{1, 1}, {2, 2}, {4, 2}, {5, 3}, {7, 4}, {10, 2}};
    for (auto [k, m] : shapes) check_every_pattern(k, m, false, 40, rng);
}

TEST(FecBlock, AudioMatrixIsMdsForItsShape) {
    std::mt19937 rng(37);
    check_every_pattern(4, 2, true, 33, rng);
    // Every square sub-matrix of the audio parity rows is invertible (what makes any
    // 4 of the 6 shards sufficient).
    reed_solomon_init();
    const std::uint8_t rows[2][4] = {{0x77, 0x40, 0x38, 0x0E}, {0xC7, 0xA7, 0x0D, 0x6C}};
    for (int a = 0; a < 4; ++a) {
        EXPECT_NE(rows[0][a], 0);
        EXPECT_NE(rows[1][a], 0);
        for (int b = a + 1; b < 4; ++b) {
            const std::uint8_t det = tolm::fec::gf_mul_table[rows[0][a]][rows[1][b]] ^
                                     tolm::fec::gf_mul_table[rows[0][b]][rows[1][a]];
            EXPECT_NE(det, 0) << a << "," << b;
        }
    }
}

TEST(FecBlock, AudioParityUsesItsOwnRows) {
    reed_solomon_init();
    BlockGuard g;
    ASSERT_EQ(tolm_fec_block_init_storage_gfe_audio(&g.block, 8, 4, 2, 1, 0), 0);
    const std::uint8_t d[4] = {1, 2, 3, 4};
    for (int i = 0; i < 4; ++i) ASSERT_EQ(tolm_fec_put_data(&g.block, 8 + i, &d[i], 1), 0);
    ASSERT_EQ(tolm_fec_encode_parity(&g.block), 0);
    const auto& mul = tolm::fec::gf_mul_table;
    EXPECT_EQ(g.block.shards[4][0], mul[0x77][1] ^ mul[0x40][2] ^ mul[0x38][3] ^ mul[0x0E][4]);
    EXPECT_EQ(g.block.shards[5][0], mul[0xC7][1] ^ mul[0xA7][2] ^ mul[0x0D][3] ^ mul[0x6C][4]);
}

TEST(FecBlock, AudioMatrixRefusedOutsideItsShape) {
    TolmFecBlock b{};
    for (auto [k, m] : {std::pair{8, 2}, {3, 2}, {4, 1}, {4, 3}, {2, 2}}) {
        EXPECT_EQ(tolm_fec_block_init_storage_gfe_audio(&b, 0, k, m, 16, 0), -1) << k << "+" << m;
    }
    tolm_fec_block_cleanup(&b);
}

TEST(FecBlock, RebuildNeedsEnoughShardsAndChangesNothingOtherwise) {
    std::mt19937 rng(41);
    BlockGuard g;
    ASSERT_EQ(tolm_fec_block_init_storage(&g.block, 0, 5, 2, 16, 0), 0);
    const Bytes d = random_bytes(rng, 16);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(tolm_fec_put_data(&g.block, i, d.data(), 16), 0);
    // 4 present + 0 parity < 5.
    const TolmFecBlock before = g.block;
    EXPECT_EQ(tolm_fec_reconstruct(&g.block), -1);
    EXPECT_EQ(0, std::memcmp(&before, &g.block, sizeof(before)));
    EXPECT_EQ(tolm_fec_encode_parity(&g.block), -1) << "encoding needs every data shard";
}

TEST(FecBlock, BorrowedStorageRebuildsIntoCallerBuffer) {
    std::mt19937 rng(43);
    const int k = 5, m = 2, size = 10;
    const std::uint64_t bytes = 4 * size + 3;  // last shard is short
    const Bytes frame = random_bytes(rng, bytes);
    // Sender: parity from own storage.
    BlockGuard tx;
    ASSERT_EQ(tolm_fec_block_init_storage(&tx.block, 0, k, m, size, 0), 0);
    for (int i = 0; i < k; ++i) {
        const std::uint64_t len = std::min<std::uint64_t>(size, bytes - i * size);
        ASSERT_EQ(tolm_fec_put_data(&tx.block, i, frame.data() + i * size, len), 0);
    }
    ASSERT_EQ(tolm_fec_encode_parity(&tx.block), 0);

    Bytes buffer(bytes, 0);  // shorter than k x size: the last shard lives in the block
    BlockGuard rx;
    ASSERT_EQ(tolm_fec_block_init_borrowed_data_storage(&rx.block, 0, k, m, size, buffer.data(),
                                                        buffer.size(), bytes, 0),
              0);
    for (int i : {0, 2, 4}) {
        const std::uint64_t len = std::min<std::uint64_t>(size, bytes - i * size);
        if (i == 4) {
            ASSERT_EQ(tolm_fec_put_data(&rx.block, i, frame.data() + i * size, len), 0);
        } else {
            std::memcpy(buffer.data() + i * size, frame.data() + i * size, len);
            ASSERT_EQ(tolm_fec_mark_borrowed_data(&rx.block, i, len), 0);
        }
    }
    ASSERT_EQ(tolm_fec_put_parity(&rx.block, 0, tx.block.shards[k], size), 0);
    ASSERT_EQ(tolm_fec_put_parity(&rx.block, 1, tx.block.shards[k + 1], size), 0);
    ASSERT_EQ(tolm_fec_reconstruct(&rx.block), 0);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 4 * size),
              Bytes(frame.begin(), frame.begin() + 4 * size));
    const std::uint8_t* last = tolm_fec_data_shard(&rx.block, 4);
    EXPECT_EQ(Bytes(last, last + 3), Bytes(frame.begin() + 40, frame.end()));
}

TEST(FecBlock, BorrowedSetupChecksByteCount) {
    Bytes buffer(100);
    TolmFecBlock b{};
    struct Case {
        int k;
        std::uint64_t bytes, buffer_len;
        int rc;
    } cases[] = {{5, 40, 100, -1},                    // fits in 4 shards
                 {5, 41, 100, 0},  {5, 51, 100, -1},  // more than 5 shards
                 {5, 0, 100, -1},  {5, 45, 44, -1},   // above the buffer
                 {1, 1, 100, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(tolm_fec_block_init_borrowed_data_storage(&b, 0, c.k, 2, 10, buffer.data(),
                                                            c.buffer_len, c.bytes, 0),
                  c.rc)
            << c.k << " " << c.bytes;
        tolm_fec_block_cleanup(&b);
    }
}

TEST(FecBlock, ShouldWait) {
    BlockGuard g;
    EXPECT_EQ(tolm_fec_should_wait(nullptr, 0, 10), 0);
    ASSERT_EQ(tolm_fec_block_init_storage(&g.block, 0, 3, 1, 4, 1000), 0);
    EXPECT_EQ(tolm_fec_should_wait(&g.block, 1000, 500), 1);
    EXPECT_EQ(tolm_fec_should_wait(&g.block, 1499, 500), 1);
    EXPECT_EQ(tolm_fec_should_wait(&g.block, 1500, 500), 0);
    const std::uint8_t d[4] = {};
    tolm_fec_put_data(&g.block, 0, d, 4);
    tolm_fec_put_data(&g.block, 1, d, 4);
    tolm_fec_put_parity(&g.block, 0, d, 4);
    EXPECT_EQ(tolm_fec_should_wait(&g.block, 1000, 500), 0) << "recoverable";
}

}  // namespace
