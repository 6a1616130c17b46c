#pragma once

// The system's shared SHA-256 state (FIPS 180-4) for file and transfer digests.

#include <cstdint>

extern "C" {

struct TolmSha256Context {
    uint32_t state[8];
    uint64_t bit_length;
    uint8_t block[64];
    uint32_t block_length;
};

void tolm_sha256_init(TolmSha256Context* context);
// The compression function on one 64-byte block; updates the chaining value only.
void tolm_sha256_transform(TolmSha256Context* context, const uint8_t block[64]);
void tolm_sha256_update(TolmSha256Context* context, const uint8_t* data, uint64_t length);
void tolm_sha256_final(TolmSha256Context* context, uint8_t digest[32]);

}  // extern "C"
