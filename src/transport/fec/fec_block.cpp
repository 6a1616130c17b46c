#include "transport/fec/fec_block.h"

#include <cstdlib>
#include <cstring>

#include "transport/fec/reed_solomon.h"

namespace {

constexpr std::uint8_t kAudioMatrix[8] = {0x77, 0x40, 0x38, 0x0E, 0xC7, 0xA7, 0x0D, 0x6C};
constexpr int kAudioData = 4;
constexpr int kAudioParity = 2;

int check_counts(const TolmFecBlock* block, std::uint8_t data_count, std::uint8_t parity_count) {
    if (block == nullptr || data_count < 1 || data_count > TOLM_FEC_MAX_DATA ||
        parity_count > TOLM_FEC_MAX_PARITY) {
        return -1;
    }
    return 0;
}

void reset(TolmFecBlock* block, std::uint16_t first_index, std::uint8_t data_count,
           std::uint8_t parity_count, std::uint64_t arrival_time) {
    std::memset(block, 0, sizeof(*block));
    block->first_index = first_index;
    block->data_count = data_count;
    block->parity_count = parity_count;
    block->arrival_time = arrival_time;
}

bool mul_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t* out) {
    return __builtin_mul_overflow(a, b, out);
}

void mark_all_missing(TolmFecBlock* block) {
    const int total = block->data_count + block->parity_count;
    std::memset(block->missing, 1, static_cast<std::size_t>(total));
}

// Data shard number of an absolute index, or -1 outside the block.
int data_slot(const TolmFecBlock* block, std::uint16_t index) {
    if (block == nullptr || block->storage == nullptr) return -1;
    const int slot = static_cast<std::uint16_t>(index - block->first_index);
    return slot < block->data_count ? slot : -1;
}

void mark_present(TolmFecBlock* block, int shard) {
    if (block->present[shard]) return;
    block->present[shard] = 1;
    block->missing[shard] = 0;
    if (shard < block->data_count) {
        ++block->data_present;
    } else {
        ++block->parity_present;
    }
}

void put_bytes(TolmFecBlock* block, int shard, const std::uint8_t* bytes, std::uint64_t len) {
    std::uint8_t* dst = block->shards[shard];
    if (len > 0) std::memmove(dst, bytes, len);
    std::memset(dst + len, 0, block->shard_size - len);
    mark_present(block, shard);
}

// The codec for this block's shape, with the audio rows when the block asks for them.
reed_solomon_codec* make_codec(const TolmFecBlock* block) {
    reed_solomon_init();
    reed_solomon_codec* rs = reed_solomon_new(block->data_count, block->parity_count);
    if (rs == nullptr) return nullptr;
    if (block->audio_matrix) {
        const int k = rs->data_shards;
        for (int n = 0; n < 8 && n < rs->parity_shards * k; ++n) {
            rs->parity[n] = kAudioMatrix[n];
            rs->m[k * k + n] = kAudioMatrix[n];
        }
    }
    return rs;
}

bool shard_size_fits_codec(const TolmFecBlock* block) {
    return block->shard_size <= static_cast<std::uint64_t>(INT32_MAX);
}

int encode(TolmFecBlock* block, int threads) {
    if (block == nullptr || block->storage == nullptr || block->shard_size == 0 ||
        block->data_count == 0 || block->data_present < block->data_count) {
        return -1;
    }
    if (!shard_size_fits_codec(block)) return -1;
    reed_solomon_codec* rs = make_codec(block);
    if (rs == nullptr) return -2;
    const int total = block->data_count + block->parity_count;
    const int size = static_cast<int>(block->shard_size);
    const int rc = threads >= 2 ? reed_solomon_encode_parallel(rs, block->shards, total, size,
                                                               static_cast<std::uint8_t>(threads))
                                : reed_solomon_encode(rs, block->shards, total, size);
    reed_solomon_release(rs);
    if (rc != 0) return -5;
    for (int j = block->data_count; j < total; ++j) mark_present(block, j);
    return 0;
}

}  // namespace

int tolm_fec_block_init(TolmFecBlock* block, std::uint16_t first_index, std::uint8_t data_count,
                        std::uint8_t parity_count, std::uint64_t arrival_time) {
    if (check_counts(block, data_count, parity_count) != 0) return -1;
    reset(block, first_index, data_count, parity_count, arrival_time);
    return 0;
}

int tolm_fec_block_init_storage(TolmFecBlock* block, std::uint16_t first_index,
                                std::uint8_t data_count, std::uint8_t parity_count,
                                std::uint64_t shard_size, std::uint64_t arrival_time) {
    if (check_counts(block, data_count, parity_count) != 0 || shard_size == 0) return -1;
    reset(block, first_index, data_count, parity_count, arrival_time);
    const int total = data_count + parity_count;
    std::uint64_t bytes = 0;
    if (mul_overflows(static_cast<std::uint64_t>(total + 1), shard_size, &bytes) ||
        bytes > SIZE_MAX) {
        return -3;
    }
    block->storage = static_cast<std::uint8_t*>(std::calloc(1, bytes));
    if (block->storage == nullptr) return -2;
    block->shard_size = shard_size;
    for (int i = 0; i < total; ++i) block->shards[i] = block->storage + i * shard_size;
    mark_all_missing(block);
    return 0;
}

int tolm_fec_block_init_storage_gfe_audio(TolmFecBlock* block, std::uint16_t first_index,
                                          std::uint8_t data_count, std::uint8_t parity_count,
                                          std::uint64_t shard_size, std::uint64_t arrival_time) {
    if (data_count != kAudioData || parity_count != kAudioParity) return -1;
    const int rc = tolm_fec_block_init_storage(block, first_index, data_count, parity_count,
                                               shard_size, arrival_time);
    if (block != nullptr && rc != -1) block->audio_matrix = 1;
    return rc;
}

int tolm_fec_block_init_borrowed_data_storage(TolmFecBlock* block, std::uint16_t first_index,
                                              std::uint8_t data_count, std::uint8_t parity_count,
                                              std::uint64_t shard_size, std::uint8_t* buffer,
                                              std::uint64_t buffer_len, std::uint64_t byte_count,
                                              std::uint64_t arrival_time) {
    if (check_counts(block, data_count, parity_count) != 0 || shard_size == 0 ||
        buffer == nullptr) {
        return -1;
    }
    std::uint64_t data_bytes = 0;
    if (mul_overflows(shard_size, data_count, &data_bytes)) return -1;
    if (byte_count < 1 || byte_count > buffer_len || byte_count > data_bytes) return -1;
    // The byte count must need exactly data count shards.
    if (data_count >= 2 && byte_count <= shard_size * (data_count - 1u)) return -1;
    reset(block, first_index, data_count, parity_count, arrival_time);
    std::uint64_t bytes = 0;
    if (mul_overflows(static_cast<std::uint64_t>(parity_count + 1), shard_size, &bytes) ||
        bytes > SIZE_MAX) {
        return -3;
    }
    block->storage = static_cast<std::uint8_t*>(std::calloc(1, bytes));
    if (block->storage == nullptr) return -2;
    block->shard_size = shard_size;
    for (int i = 0; i < data_count; ++i) block->shards[i] = buffer + i * shard_size;
    if (buffer_len < data_bytes) {
        block->shards[data_count - 1] = block->storage + parity_count * shard_size;
    }
    for (int j = 0; j < parity_count; ++j) {
        block->shards[data_count + j] = block->storage + j * shard_size;
    }
    mark_all_missing(block);
    return 0;
}

void tolm_fec_block_cleanup(TolmFecBlock* block) {
    if (block == nullptr) return;
    std::free(block->storage);
    std::memset(block, 0, sizeof(*block));
}

int tolm_fec_put_data(TolmFecBlock* block, std::uint16_t index, const std::uint8_t* bytes,
                      std::uint64_t len) {
    const int slot = data_slot(block, index);
    if (slot < 0 || len > block->shard_size || (bytes == nullptr && len > 0)) return -1;
    put_bytes(block, slot, bytes, len);
    return 0;
}

int tolm_fec_mark_borrowed_data(TolmFecBlock* block, std::uint16_t index, std::uint64_t len) {
    const int slot = data_slot(block, index);
    if (slot < 0 || len > block->shard_size) return -1;
    std::memset(block->shards[slot] + len, 0, block->shard_size - len);
    mark_present(block, slot);
    return 0;
}

int tolm_fec_mark_data(TolmFecBlock* block, std::uint16_t index) {
    const int slot = data_slot(block, index);
    if (slot < 0) return -1;
    mark_present(block, slot);
    return 0;
}

int tolm_fec_put_parity(TolmFecBlock* block, std::uint8_t parity_number, const std::uint8_t* bytes,
                        std::uint64_t len) {
    if (block == nullptr || block->storage == nullptr || parity_number >= block->parity_count ||
        len > block->shard_size || (bytes == nullptr && len > 0)) {
        return -1;
    }
    put_bytes(block, block->data_count + parity_number, bytes, len);
    return 0;
}

int tolm_fec_mark_parity(TolmFecBlock* block, std::uint8_t parity_number) {
    if (block == nullptr || block->storage == nullptr || parity_number >= block->parity_count) {
        return -1;
    }
    mark_present(block, block->data_count + parity_number);
    return 0;
}

int tolm_fec_encode_parity(TolmFecBlock* block) {
    return encode(block, 1);
}

int tolm_fec_encode_parity_parallel(TolmFecBlock* block, std::uint8_t threads) {
    return encode(block, threads);
}

int tolm_fec_reconstruct(TolmFecBlock* block) {
    if (block == nullptr || block->storage == nullptr || block->shard_size == 0 ||
        block->data_count == 0 || !shard_size_fits_codec(block)) {
        return -1;
    }
    if (block->data_present + block->parity_present < block->data_count) return -1;
    if (block->data_present >= block->data_count) return 0;
    reed_solomon_codec* rs = make_codec(block);
    if (rs == nullptr) return -2;
    const int total = block->data_count + block->parity_count;
    const int rc = reed_solomon_reconstruct(rs, block->shards, block->missing, total,
                                            static_cast<int>(block->shard_size));
    reed_solomon_release(rs);
    if (rc != 0) return -5;
    for (int i = 0; i < block->data_count; ++i) {
        block->present[i] = 1;
        block->missing[i] = 0;
    }
    block->data_present = block->data_count;
    return 0;
}

int tolm_fec_block_complete(const TolmFecBlock* block) {
    return block != nullptr && block->data_count != 0 && block->data_present >= block->data_count
               ? 1
               : 0;
}

int tolm_fec_block_recoverable(const TolmFecBlock* block) {
    return block != nullptr && block->data_count != 0 &&
                   block->data_present + block->parity_present >= block->data_count
               ? 1
               : 0;
}

std::uint8_t* tolm_fec_data_shard(TolmFecBlock* block, std::uint16_t index) {
    const int slot = data_slot(block, index);
    if (slot < 0 || !block->present[slot]) return nullptr;
    return block->shards[slot];
}

int tolm_fec_missing_data_count(const TolmFecBlock* block) {
    if (block == nullptr) return 0;
    const int missing = block->data_count - block->data_present;
    return missing > 0 ? missing : 0;
}

int tolm_fec_should_wait(const TolmFecBlock* block, std::uint64_t now, std::uint32_t wait) {
    if (block == nullptr) return 0;
    if (block->data_count != 0 &&
        (tolm_fec_block_complete(block) || tolm_fec_block_recoverable(block))) {
        return 0;
    }
    return now < block->arrival_time + wait ? 1 : 0;
}
