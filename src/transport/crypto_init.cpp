#include "transport/crypto_init.h"

#include <openssl/crypto.h>

extern "C" int tolm_bud_crypto_initialize(void) {
    const uint64_t options = OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                             OPENSSL_INIT_ADD_ALL_DIGESTS;
    return OPENSSL_init_crypto(options, nullptr) == 1 ? 0 : -5;
}
