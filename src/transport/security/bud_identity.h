#pragma once

// The installation's long-lived Ed25519 transport identity and its seed file.

#include <cstdint>

#include "transport/net/bud_result.h"

extern "C" {

struct TolmBudIdentity {
    uint8_t public_key[32];
    uint8_t private_seed[32];
};

enum : int { TOLM_BUD_IDENTITY_PATH_MAX = 260, TOLM_BUD_FINGERPRINT_HEX_SIZE = 65 };

int tolm_bud_identity_generate(TolmBudIdentity* out);
int tolm_bud_identity_fingerprint(const uint8_t public_key[32], uint8_t out[32]);
int tolm_bud_identity_fingerprint_hex(const TolmBudIdentity* identity, char* text,
                                      uint64_t capacity);
// Writes "<directory>/bud_identity.seed" into a buffer of TOLM_BUD_IDENTITY_PATH_MAX bytes.
int tolm_bud_identity_default_paths(const char* directory, char* path);
bool tolm_bud_identity_files_exist(const char* seed_path);
int tolm_bud_identity_load_or_generate(const char* seed_path, TolmBudIdentity* out, int* created);
int tolm_bud_identity_load(const char* seed_path, TolmBudIdentity* out);
int tolm_bud_identity_save(const char* seed_path, const TolmBudIdentity* identity);

}  // extern "C"
