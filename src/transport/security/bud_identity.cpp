#include "transport/security/bud_identity.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <cstring>

#include "transport/security/bud_crypto.h"
#include "transport/security/bud_primitives.h"
#include "transport/security/bud_secret_file.h"

namespace sec = tolm::transport::security;

namespace {

constexpr size_t kMaxSeedPath = 262;

int write_seed(const char* path, const uint8_t seed[32]) {
    const size_t len = std::strlen(path);
    if (len == 0) return TOLM_BUD_ERR_INVALID;
    if (len > kMaxSeedPath) return TOLM_BUD_ERR_TOO_SMALL;
    return sec::write_secret_atomic(path, seed, 32);
}

}  // namespace

extern "C" {

int tolm_bud_identity_generate(TolmBudIdentity* out) {
    if (out == nullptr) return TOLM_BUD_ERR_INVALID;
    if (tolm_bud_crypto_initialize() != TOLM_BUD_OK) return TOLM_BUD_ERR_SYSTEM;
    uint8_t seed[32];
    int rc = RAND_bytes(seed, 32) == 1 ? TOLM_BUD_OK : TOLM_BUD_ERR_SYSTEM;
    if (rc == TOLM_BUD_OK) rc = sec::ed25519_public_from_seed(seed, out->public_key);
    if (rc == TOLM_BUD_OK) std::memcpy(out->private_seed, seed, 32);
    OPENSSL_cleanse(seed, sizeof(seed));
    return rc;
}

int tolm_bud_identity_fingerprint(const uint8_t public_key[32], uint8_t out[32]) {
    if (public_key == nullptr || out == nullptr) return TOLM_BUD_ERR_INVALID;
    return sec::sha256(sec::Bytes(public_key, 32), out);
}

int tolm_bud_identity_fingerprint_hex(const TolmBudIdentity* identity, char* text,
                                      uint64_t capacity) {
    if (identity == nullptr || text == nullptr) return TOLM_BUD_ERR_INVALID;
    if (capacity < TOLM_BUD_FINGERPRINT_HEX_SIZE) return TOLM_BUD_ERR_TOO_SMALL;
    uint8_t fp[32];
    if (tolm_bud_identity_fingerprint(identity->public_key, fp) != TOLM_BUD_OK) {
        return TOLM_BUD_ERR_SYSTEM;
    }
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) {
        text[2 * i] = digits[fp[i] >> 4];
        text[2 * i + 1] = digits[fp[i] & 15];
    }
    text[64] = '\0';
    return TOLM_BUD_OK;
}

int tolm_bud_identity_default_paths(const char* directory, char* path) {
    if (path == nullptr) return TOLM_BUD_ERR_INVALID;
    std::memset(path, 0, TOLM_BUD_IDENTITY_PATH_MAX);
    if (directory == nullptr || directory[0] == '\0') return TOLM_BUD_ERR_INVALID;
    if (std::strlen(directory) >= 242) return TOLM_BUD_ERR_TOO_SMALL;
    const std::string joined = sec::join_path(directory, "bud_identity.seed");
    std::memcpy(path, joined.c_str(), joined.size() + 1);
    return TOLM_BUD_OK;
}

bool tolm_bud_identity_files_exist(const char* seed_path) {
    struct stat st {};
    return seed_path != nullptr && ::lstat(seed_path, &st) == 0;
}

int tolm_bud_identity_load(const char* seed_path, TolmBudIdentity* out) {
    if (seed_path == nullptr || out == nullptr) return TOLM_BUD_ERR_INVALID;
    if (tolm_bud_crypto_initialize() != TOLM_BUD_OK) return TOLM_BUD_ERR_SYSTEM;
    uint8_t seed[32];
    int rc = sec::read_secret_prefix(seed_path, seed, 32);
    if (rc == TOLM_BUD_OK) rc = sec::ed25519_public_from_seed(seed, out->public_key);
    if (rc == TOLM_BUD_OK) std::memcpy(out->private_seed, seed, 32);
    OPENSSL_cleanse(seed, sizeof(seed));
    return rc == TOLM_BUD_OK ? rc : TOLM_BUD_ERR_SYSTEM;
}

int tolm_bud_identity_load_or_generate(const char* seed_path, TolmBudIdentity* out, int* created) {
    if (seed_path == nullptr || out == nullptr) return TOLM_BUD_ERR_INVALID;
    if (created != nullptr) *created = 0;
    if (tolm_bud_crypto_initialize() != TOLM_BUD_OK) return TOLM_BUD_ERR_SYSTEM;
    uint8_t seed[32];
    int rc = TOLM_BUD_OK;
    bool made = false;
    if (tolm_bud_identity_files_exist(seed_path)) {
        // An unreadable or short seed is an error, never replaced by a new identity.
        rc = sec::read_secret_prefix(seed_path, seed, 32);
    } else {
        rc = RAND_bytes(seed, 32) == 1 ? TOLM_BUD_OK : TOLM_BUD_ERR_SYSTEM;
        if (rc == TOLM_BUD_OK) rc = write_seed(seed_path, seed);
        made = rc == TOLM_BUD_OK;
    }
    if (rc == TOLM_BUD_OK) {
        rc = sec::ed25519_public_from_seed(seed, out->public_key) == TOLM_BUD_OK
                 ? TOLM_BUD_OK
                 : TOLM_BUD_ERR_SYSTEM;
    }
    if (rc == TOLM_BUD_OK) {
        std::memcpy(out->private_seed, seed, 32);
        if (created != nullptr && made) *created = 1;
    }
    OPENSSL_cleanse(seed, sizeof(seed));
    return rc;
}

int tolm_bud_identity_save(const char* seed_path, const TolmBudIdentity* identity) {
    if (seed_path == nullptr || identity == nullptr) return TOLM_BUD_ERR_INVALID;
    return write_seed(seed_path, identity->private_seed);
}

}  // extern "C"
