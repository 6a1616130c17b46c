#include "transport/crypto_init.h"

#include <openssl/crypto.h>

extern "C" int tolm_bud_crypto_initialize(void) {
    // The system-wide OpenSSL configuration file is never read: the transport's
    // ciphers and key handling must not change with the machine's settings.
    const uint64_t options = OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                             OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS;
    return OPENSSL_init_crypto(options, nullptr) == 1 ? 0 : -5;
}
