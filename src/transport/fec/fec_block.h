// One Reed-Solomon group: up to 239 equally sized data shards and up to 16 parity
// shards, with their present/missing marks and (own or borrowed) storage.
#pragma once

#include <cstdint>

inline constexpr int TOLM_FEC_MAX_DATA = 239;
inline constexpr int TOLM_FEC_MAX_PARITY = 16;
inline constexpr int TOLM_FEC_MAX_SHARDS = 255;

struct TolmFecBlock {
    std::uint16_t first_index;
    std::uint64_t shard_size;
    std::uint8_t data_count;
    std::uint8_t parity_count;
    std::uint8_t data_present;
    std::uint8_t parity_present;
    std::uint8_t audio_matrix;
    std::uint64_t arrival_time;
    std::uint8_t present[TOLM_FEC_MAX_SHARDS];
    std::uint8_t missing[TOLM_FEC_MAX_SHARDS];
    std::uint8_t* storage;
    std::uint8_t* shards[TOLM_FEC_MAX_SHARDS];
};

// Status codes: 0 success; -1 invalid argument; -2 out of memory or no codec;
// -3 storage size overflow; -5 codec failure.
int tolm_fec_block_init(TolmFecBlock* block, std::uint16_t first_index, std::uint8_t data_count,
                        std::uint8_t parity_count, std::uint64_t arrival_time);
int tolm_fec_block_init_storage(TolmFecBlock* block, std::uint16_t first_index,
                                std::uint8_t data_count, std::uint8_t parity_count,
                                std::uint64_t shard_size, std::uint64_t arrival_time);
// The audio variant replaces the parity rows with a fixed matrix that is MDS only
// for 4 data + 2 parity shards, so other shapes are refused with -1.
int tolm_fec_block_init_storage_gfe_audio(TolmFecBlock* block, std::uint16_t first_index,
                                          std::uint8_t data_count, std::uint8_t parity_count,
                                          std::uint64_t shard_size, std::uint64_t arrival_time);
int tolm_fec_block_init_borrowed_data_storage(TolmFecBlock* block, std::uint16_t first_index,
                                              std::uint8_t data_count, std::uint8_t parity_count,
                                              std::uint64_t shard_size, std::uint8_t* buffer,
                                              std::uint64_t buffer_len, std::uint64_t byte_count,
                                              std::uint64_t arrival_time);
void tolm_fec_block_cleanup(TolmFecBlock* block);

int tolm_fec_put_data(TolmFecBlock* block, std::uint16_t index, const std::uint8_t* bytes,
                      std::uint64_t len);
int tolm_fec_mark_borrowed_data(TolmFecBlock* block, std::uint16_t index, std::uint64_t len);
int tolm_fec_mark_data(TolmFecBlock* block, std::uint16_t index);
int tolm_fec_put_parity(TolmFecBlock* block, std::uint8_t parity_number, const std::uint8_t* bytes,
                        std::uint64_t len);
int tolm_fec_mark_parity(TolmFecBlock* block, std::uint8_t parity_number);

int tolm_fec_encode_parity(TolmFecBlock* block);
int tolm_fec_encode_parity_parallel(TolmFecBlock* block, std::uint8_t threads);
int tolm_fec_reconstruct(TolmFecBlock* block);

int tolm_fec_block_complete(const TolmFecBlock* block);
int tolm_fec_block_recoverable(const TolmFecBlock* block);
std::uint8_t* tolm_fec_data_shard(TolmFecBlock* block, std::uint16_t index);
int tolm_fec_missing_data_count(const TolmFecBlock* block);
int tolm_fec_should_wait(const TolmFecBlock* block, std::uint64_t now, std::uint32_t wait);
