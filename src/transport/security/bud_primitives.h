#pragma once

// Thin wrappers over OpenSSL 3's EVP interfaces used by the transport's security
// layer. All return the transport's result codes (0 or -5 unless noted).

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "transport/codec/bytes.h"

namespace tolm::transport::security {

using Bytes = std::span<const uint8_t>;

int sha256(Bytes data, uint8_t out[32]);
// HMAC-SHA256 over the concatenation of the pieces.
int hmac_sha256(Bytes key, std::initializer_list<Bytes> pieces, uint8_t out[32]);
int hkdf_extract(Bytes salt, Bytes ikm, uint8_t prk[32]);
int hkdf_expand(const uint8_t prk[32], Bytes info, uint8_t* out, size_t out_len);

int ed25519_public_from_seed(const uint8_t seed[32], uint8_t public_key[32]);
int ed25519_sign(const uint8_t seed[32], Bytes message, uint8_t signature[64]);
// 0 when the signature verifies, -1 when it does not, -5 on a library failure.
int ed25519_verify(const uint8_t public_key[32], Bytes message, const uint8_t signature[64]);

int x25519_keypair(uint8_t private_key[32], uint8_t public_key[32]);
int x25519_shared(const uint8_t private_key[32], const uint8_t peer_public[32], uint8_t shared[32]);

// Constant-time equality of two buffers of the same length.
bool equal_ct(const void* a, const void* b, size_t length);

enum : uint8_t { kCipherChaCha20Poly1305 = 0, kCipherAes128Gcm = 1 };

struct AeadPart {
    const uint8_t* data;
    size_t length;
};

// Cached AEAD context for one direction: keyed once, re-initialised with a new nonce
// per packet. A failed operation frees the slot so the next use builds it again.
struct AeadSlot {
    EVP_CIPHER_CTX* ctx = nullptr;
};

void aead_slot_free(AeadSlot& slot);

// Encrypts the parts in order into out and writes the 16-byte tag; -5 on failure.
int aead_encrypt(AeadSlot& slot, uint8_t cipher, const uint8_t* key, const uint8_t nonce[12],
                 std::initializer_list<Bytes> aad, const AeadPart* parts, size_t count,
                 uint8_t* out, uint8_t tag[16]);
// Decrypts and authenticates; -1 for a wrong tag, -5 when no context can be made.
int aead_decrypt(AeadSlot& slot, uint8_t cipher, const uint8_t* key, const uint8_t nonce[12],
                 std::initializer_list<Bytes> aad, const uint8_t* in, size_t length,
                 const uint8_t tag[16], uint8_t* out);
// The same with a context of its own that is freed afterwards.
int aead_decrypt_once(uint8_t cipher, const uint8_t* key, const uint8_t nonce[12],
                      std::initializer_list<Bytes> aad, const uint8_t* in, size_t length,
                      const uint8_t tag[16], uint8_t* out);

}  // namespace tolm::transport::security
