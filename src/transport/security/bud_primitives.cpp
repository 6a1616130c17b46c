#include "transport/security/bud_primitives.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

#include "transport/net/bud_result.h"

namespace tolm::transport::security {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

const EVP_CIPHER* cipher_of(uint8_t cipher) {
    return cipher == kCipherAes128Gcm ? EVP_aes_128_gcm() : EVP_chacha20_poly1305();
}

int hkdf(int mode, Bytes salt, Bytes key, Bytes info, uint8_t* out, size_t out_len) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (kdf == nullptr) return TOLM_BUD_ERR_SYSTEM;
    EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
    EVP_KDF_free(kdf);
    if (kctx == nullptr) return TOLM_BUD_ERR_SYSTEM;
    char digest[] = "SHA256";
    OSSL_PARAM params[5];
    size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                                    const_cast<uint8_t*>(key.data()), key.size());
    if (mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY) {
        params[n++] = OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size());
    } else {
        params[n++] = OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.data()), info.size());
    }
    params[n] = OSSL_PARAM_construct_end();
    const int ok = EVP_KDF_derive(kctx, out, out_len, params);
    EVP_KDF_CTX_free(kctx);
    return ok == 1 ? TOLM_BUD_OK : TOLM_BUD_ERR_SYSTEM;
}

// Initialises a context for one cipher and key; the nonce comes per packet.
EVP_CIPHER_CTX* make_keyed(uint8_t cipher, const uint8_t* key, bool encrypt) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return nullptr;
    if (EVP_CipherInit_ex(ctx, cipher_of(cipher), nullptr, nullptr, nullptr, encrypt ? 1 : 0) !=
            1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1 ||
        EVP_CipherInit_ex(ctx, nullptr, nullptr, key, nullptr, encrypt ? 1 : 0) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

bool add_aad(EVP_CIPHER_CTX* ctx, std::initializer_list<Bytes> aad) {
    // A packet's header and number are one short AAD: hand it over in one call, as
    // each call costs the cipher a partial-block step.
    std::uint8_t joined[64];
    std::size_t used = 0;
    for (Bytes piece : aad) {
        if (piece.size() > sizeof(joined) - used) {
            used = SIZE_MAX;
            break;
        }
        if (!piece.empty()) std::memcpy(joined + used, piece.data(), piece.size());
        used += piece.size();
    }
    if (used != SIZE_MAX) {
        int out_len = 0;
        return used == 0 ||
               EVP_CipherUpdate(ctx, nullptr, &out_len, joined, static_cast<int>(used)) == 1;
    }
    for (Bytes piece : aad) {
        if (piece.empty()) continue;
        int out_len = 0;
        if (EVP_CipherUpdate(ctx, nullptr, &out_len, piece.data(),
                             static_cast<int>(piece.size())) != 1) {
            return false;
        }
    }
    return true;
}

}  // namespace

int sha256(Bytes data, uint8_t out[32]) {
    unsigned int len = 0;
    return EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr) == 1 && len == 32
               ? TOLM_BUD_OK
               : TOLM_BUD_ERR_SYSTEM;
}

int hmac_sha256(Bytes key, std::initializer_list<Bytes> pieces, uint8_t out[32]) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) return TOLM_BUD_ERR_SYSTEM;
    EVP_MAC_CTX* mctx = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);
    if (mctx == nullptr) return TOLM_BUD_ERR_SYSTEM;
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    bool ok = EVP_MAC_init(mctx, key.data(), key.size(), params) == 1;
    for (Bytes piece : pieces) {
        if (ok && !piece.empty()) ok = EVP_MAC_update(mctx, piece.data(), piece.size()) == 1;
    }
    size_t len = 0;
    ok = ok && EVP_MAC_final(mctx, out, &len, 32) == 1 && len == 32;
    EVP_MAC_CTX_free(mctx);
    return ok ? TOLM_BUD_OK : TOLM_BUD_ERR_SYSTEM;
}

int hkdf_extract(Bytes salt, Bytes ikm, uint8_t prk[32]) {
    return hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, salt, ikm, {}, prk, 32);
}

int hkdf_expand(const uint8_t prk[32], Bytes info, uint8_t* out, size_t out_len) {
    return hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, {}, Bytes(prk, 32), info, out, out_len);
}

int ed25519_public_from_seed(const uint8_t seed[32], uint8_t public_key[32]) {
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32));
    size_t len = 32;
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), public_key, &len) != 1 || len != 32) {
        return TOLM_BUD_ERR_SYSTEM;
    }
    return TOLM_BUD_OK;
}

int ed25519_sign(const uint8_t seed[32], Bytes message, uint8_t signature[64]) {
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
    size_t len = 64;
    if (!key || !md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(md.get(), signature, &len, message.data(), message.size()) != 1 ||
        len != 64) {
        return TOLM_BUD_ERR_SYSTEM;
    }
    return TOLM_BUD_OK;
}

int ed25519_verify(const uint8_t public_key[32], Bytes message, const uint8_t signature[64]) {
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key, 32));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
    if (!key || !md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        return TOLM_BUD_ERR_SYSTEM;
    }
    return EVP_DigestVerify(md.get(), signature, 64, message.data(), message.size()) == 1
               ? TOLM_BUD_OK
               : TOLM_BUD_ERR_INVALID;
}

int x25519_keypair(uint8_t private_key[32], uint8_t public_key[32]) {
    if (RAND_bytes(private_key, 32) != 1) return TOLM_BUD_ERR_SYSTEM;
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key, 32));
    size_t len = 32;
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), public_key, &len) != 1 || len != 32) {
        OPENSSL_cleanse(private_key, 32);
        return TOLM_BUD_ERR_SYSTEM;
    }
    return TOLM_BUD_OK;
}

int x25519_shared(const uint8_t private_key[32], const uint8_t peer_public[32],
                  uint8_t shared[32]) {
    Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key, 32));
    Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public, 32));
    if (!own || !peer) return TOLM_BUD_ERR_SYSTEM;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own.get(), nullptr);
    size_t len = 32;
    // Derivation fails for a low-order peer key (an all-zero secret).
    const bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
                    EVP_PKEY_derive_set_peer(ctx, peer.get()) == 1 &&
                    EVP_PKEY_derive(ctx, shared, &len) == 1 && len == 32;
    EVP_PKEY_CTX_free(ctx);
    return ok ? TOLM_BUD_OK : TOLM_BUD_ERR_SYSTEM;
}

bool equal_ct(const void* a, const void* b, size_t length) {
    return CRYPTO_memcmp(a, b, length) == 0;
}

void aead_slot_free(AeadSlot& slot) {
    EVP_CIPHER_CTX_free(slot.ctx);
    slot.ctx = nullptr;
}

int aead_encrypt(AeadSlot& slot, uint8_t cipher, const uint8_t* key, const uint8_t nonce[12],
                 std::initializer_list<Bytes> aad, const AeadPart* parts, size_t count,
                 uint8_t* out, uint8_t tag[16]) {
    if (slot.ctx == nullptr) slot.ctx = make_keyed(cipher, key, true);
    if (slot.ctx == nullptr) return TOLM_BUD_ERR_SYSTEM;
    EVP_CIPHER_CTX* ctx = slot.ctx;
    bool ok = EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) == 1 && add_aad(ctx, aad);
    size_t written = 0;
    for (size_t i = 0; ok && i < count; ++i) {
        if (parts[i].length == 0) continue;
        int n = 0;
        ok = EVP_EncryptUpdate(ctx, out + written, &n, parts[i].data,
                               static_cast<int>(parts[i].length)) == 1;
        written += static_cast<size_t>(n);
    }
    int n = 0;
    ok = ok && EVP_EncryptFinal_ex(ctx, out + written, &n) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag) == 1;
    if (!ok) {
        aead_slot_free(slot);
        return TOLM_BUD_ERR_SYSTEM;
    }
    return TOLM_BUD_OK;
}

int aead_decrypt(AeadSlot& slot, uint8_t cipher, const uint8_t* key, const uint8_t nonce[12],
                 std::initializer_list<Bytes> aad, const uint8_t* in, size_t length,
                 const uint8_t tag[16], uint8_t* out) {
    if (slot.ctx == nullptr) slot.ctx = make_keyed(cipher, key, false);
    if (slot.ctx == nullptr) return TOLM_BUD_ERR_SYSTEM;
    EVP_CIPHER_CTX* ctx = slot.ctx;
    int n = 0;
    bool ok = EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) == 1 && add_aad(ctx, aad);
    if (ok && length > 0) ok = EVP_DecryptUpdate(ctx, out, &n, in, static_cast<int>(length)) == 1;
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t*>(tag)) == 1;
    int tail = 0;
    ok = ok && EVP_DecryptFinal_ex(ctx, out + n, &tail) == 1;
    if (!ok) {
        aead_slot_free(slot);
        if (length > 0) OPENSSL_cleanse(out, length);
        return TOLM_BUD_ERR_INVALID;
    }
    return TOLM_BUD_OK;
}

int aead_decrypt_once(uint8_t cipher, const uint8_t* key, const uint8_t nonce[12],
                      std::initializer_list<Bytes> aad, const uint8_t* in, size_t length,
                      const uint8_t tag[16], uint8_t* out) {
    AeadSlot slot;
    const int rc = aead_decrypt(slot, cipher, key, nonce, aad, in, length, tag, out);
    aead_slot_free(slot);
    return rc;
}

}  // namespace tolm::transport::security
