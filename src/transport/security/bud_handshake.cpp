#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/auxv.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "transport/security/bud_crypto_state.h"

namespace sec = tolm::transport::security;
using sec::Bytes;

namespace {

// Key-schedule labels, identical on both ends.
constexpr std::string_view kLabelC2sKey = "bud-c2s-key-v1";
constexpr std::string_view kLabelS2cKey = "bud-s2c-key-v1";
constexpr std::string_view kLabelC2sSalt = "bud-c2s-salt-v1";
constexpr std::string_view kLabelS2cSalt = "bud-s2c-salt-v1";
constexpr std::string_view kLabelFinished = "bud-finished-v1";
constexpr std::string_view kLabelResumeC2sKey = "bud-resume-c2s-key-v1";
constexpr std::string_view kLabelResumeS2cKey = "bud-resume-s2c-key-v1";
constexpr std::string_view kLabelResumeC2sSalt = "bud-resume-c2s-salt-v1";
constexpr std::string_view kLabelResumeS2cSalt = "bud-resume-s2c-salt-v1";
constexpr std::string_view kLabelEarlyKey = "bud-resume-early-c2s-key-v1";
constexpr std::string_view kLabelEarlySalt = "bud-resume-early-c2s-salt-v1";
constexpr std::string_view kLabelResumptionPsk = "bud-resumption-psk-v1";
constexpr std::string_view kLabelClientBinder = "bud-resume-client-binder-v1";
constexpr std::string_view kLabelServerBinder = "bud-resume-server-binder-v1";
constexpr std::string_view kLabelBindingProof = "bud-session-binding-auth-v1";
static_assert(kLabelC2sKey.size() == 14 && kLabelS2cKey.size() == 14);
static_assert(kLabelC2sSalt.size() == 15 && kLabelS2cSalt.size() == 15);
static_assert(kLabelFinished.size() == 15);
static_assert(kLabelResumeC2sKey.size() == 21 && kLabelResumeS2cKey.size() == 21);
static_assert(kLabelResumeC2sSalt.size() == 22 && kLabelResumeS2cSalt.size() == 22);
static_assert(kLabelEarlyKey.size() == 27 && kLabelEarlySalt.size() == 28);
static_assert(kLabelResumptionPsk.size() == 21);
static_assert(kLabelClientBinder.size() == 27 && kLabelServerBinder.size() == 27);
static_assert(kLabelBindingProof.size() == 27);

constexpr uint8_t kMagic[4] = {'T', 'B', 'U', 'D'};
constexpr uint8_t kVersion[2] = {0x00, 0x0E};
constexpr size_t kHeader = 8;
constexpr size_t kClientHello = 57;
constexpr size_t kClientHelloBound = 105;
constexpr size_t kServerHello = 153;
constexpr size_t kServerHelloSigned = 89;
constexpr size_t kClientFinished = 24;
constexpr size_t kResumeAccept = 41;
constexpr size_t kMaxProofCovered = 202;
constexpr size_t kMinResumeTicket = 16;

enum : uint8_t {
    kTypeClientHello = 1,
    kTypeServerHello = 2,
    kTypeClientFinished = 3,
    kTypeResumeHello = 4,
    kTypeResumeAccept = 5,
};

std::atomic<int> g_aes_override{-1};

Bytes label(std::string_view l) {
    return Bytes(reinterpret_cast<const uint8_t*>(l.data()), l.size());
}

void write_prefix(uint8_t* out, uint8_t type) {
    std::memcpy(out, kMagic, 4);
    std::memcpy(out + 4, kVersion, 2);
    out[6] = type;
    out[7] = 0;
}

bool valid_prefix(const uint8_t* m, uint64_t length, uint8_t type) {
    return length >= kHeader && std::memcmp(m, kMagic, 4) == 0 &&
           std::memcmp(m + 4, kVersion, 2) == 0 && m[6] == type && m[7] == 0;
}

uint8_t own_offer() {
    return tolm_bud_crypto_aes_gcm_acceleration_available() ? 3 : 1;
}

// The responder's choice from the received offer; -1 when nothing is shared.
int choose_cipher(uint8_t received_offer) {
    const uint8_t shared = received_offer & own_offer();
    if (shared & 2) return sec::kCipherAes128Gcm;
    if (shared == 1) return sec::kCipherChaCha20Poly1305;
    return -1;
}

bool cipher_acceptable(uint8_t offer, uint8_t chosen) {
    return chosen <= 1 && (offer & (1u << chosen)) != 0;
}

int fail(TolmBudCrypto* c, int rc) {
    c->state = sec::kStateFailed;
    return rc;
}

void append_transcript(TolmBudCrypto* c, const uint8_t* m, size_t length) {
    if (c->transcript_length + length <= sec::kTranscriptMax) {
        std::memcpy(c->transcript + c->transcript_length, m, length);
        c->transcript_length += length;
    }
}

int binding_proof(const uint8_t key[32], const uint8_t* covered, size_t length, uint8_t out[16]) {
    if (length > kMaxProofCovered) return TOLM_BUD_ERR_INVALID;
    uint8_t mac[32];
    const int rc =
        sec::hmac_sha256(Bytes(key, 32), {label(kLabelBindingProof), Bytes(covered, length)}, mac);
    std::memcpy(out, mac, 16);
    OPENSSL_cleanse(mac, sizeof(mac));
    return rc;
}

bool binding_proof_valid(const uint8_t key[32], const uint8_t* covered, size_t length,
                         const uint8_t proof[16]) {
    uint8_t expected[16];
    const bool ok = binding_proof(key, covered, length, expected) == TOLM_BUD_OK &&
                    sec::equal_ct(expected, proof, 16);
    OPENSSL_cleanse(expected, sizeof(expected));
    return ok;
}

// Binder of a resume hello (server_random null) or resume accept.
int resume_binder(const TolmBudCrypto* c, const uint8_t* client_random,
                  const uint8_t* server_random, uint8_t cipher_byte, uint8_t out[16]) {
    const uint8_t type = server_random ? kTypeResumeAccept : kTypeResumeHello;
    uint8_t mac[32];
    const int rc = sec::hmac_sha256(
        Bytes(c->psk, 32),
        {label(server_random ? kLabelServerBinder : kLabelClientBinder), Bytes(kVersion, 2),
         Bytes(&type, 1), Bytes(c->ticket, 16), Bytes(client_random, 16),
         server_random ? Bytes(server_random, 16) : Bytes(),
         c->bound ? Bytes(c->binding.binding_id, 32) : Bytes(), Bytes(&cipher_byte, 1)},
        mac);
    std::memcpy(out, mac, 16);
    OPENSSL_cleanse(mac, sizeof(mac));
    return rc;
}

bool resume_binder_valid(const TolmBudCrypto* c, const uint8_t* client_random,
                         const uint8_t* server_random, uint8_t cipher_byte,
                         const uint8_t binder[16]) {
    uint8_t expected[16];
    const bool ok =
        resume_binder(c, client_random, server_random, cipher_byte, expected) == TOLM_BUD_OK &&
        sec::equal_ct(expected, binder, 16);
    OPENSSL_cleanse(expected, sizeof(expected));
    return ok;
}

int finished_mac(const TolmBudCrypto* c, size_t transcript_length, uint8_t out[16]) {
    uint8_t mac[32];
    const int rc = sec::hmac_sha256(Bytes(c->finished_key, 32),
                                    {Bytes(c->transcript, transcript_length)}, mac);
    std::memcpy(out, mac, 16);
    OPENSSL_cleanse(mac, sizeof(mac));
    return rc;
}

// Input keying material: the secret, then the binding key when bound.
size_t build_ikm(const TolmBudCrypto* c, const uint8_t secret[32], uint8_t ikm[64]) {
    std::memcpy(ikm, secret, 32);
    if (!c->bound) return 32;
    std::memcpy(ikm + 32, c->binding.binding_key, 32);
    return 64;
}

int derive_traffic(TolmBudCrypto* c, const uint8_t secret[32], bool resumption) {
    uint8_t ikm[64];
    const size_t ikm_len = build_ikm(c, secret, ikm);
    uint8_t salt[32];
    std::memcpy(salt, c->client_random, 16);
    std::memcpy(salt + 16, c->server_random, 16);
    uint8_t prk[32];
    uint8_t c2s_key[32], s2c_key[32], c2s_salt[4], s2c_salt[4];
    int rc = sec::hkdf_extract(Bytes(salt, 32), Bytes(ikm, ikm_len), prk);
    auto expand = [&](std::string_view l, uint8_t* out, size_t n) {
        if (rc == TOLM_BUD_OK) rc = sec::hkdf_expand(prk, label(l), out, n);
    };
    expand(resumption ? kLabelResumeC2sKey : kLabelC2sKey, c2s_key, 32);
    expand(resumption ? kLabelResumeS2cKey : kLabelS2cKey, s2c_key, 32);
    expand(resumption ? kLabelResumeC2sSalt : kLabelC2sSalt, c2s_salt, 4);
    expand(resumption ? kLabelResumeS2cSalt : kLabelS2cSalt, s2c_salt, 4);
    if (!resumption) expand(kLabelFinished, c->finished_key, 32);
    if (rc == TOLM_BUD_OK) {
        const bool initiator = c->role == TOLM_BUD_ROLE_INITIATOR;
        std::memcpy(c->send_key, initiator ? c2s_key : s2c_key, 32);
        std::memcpy(c->receive_key, initiator ? s2c_key : c2s_key, 32);
        std::memcpy(c->send_salt, initiator ? c2s_salt : s2c_salt, 4);
        std::memcpy(c->receive_salt, initiator ? s2c_salt : c2s_salt, 4);
        std::memcpy(c->resumption_master, prk, 32);
        c->has_resumption_master = true;
        c->key_length = c->cipher == sec::kCipherAes128Gcm ? 16 : 32;
    }
    OPENSSL_cleanse(ikm, sizeof(ikm));
    OPENSSL_cleanse(prk, sizeof(prk));
    OPENSSL_cleanse(c2s_key, sizeof(c2s_key));
    OPENSSL_cleanse(s2c_key, sizeof(s2c_key));
    OPENSSL_cleanse(c2s_salt, sizeof(c2s_salt));
    OPENSSL_cleanse(s2c_salt, sizeof(s2c_salt));
    return rc == TOLM_BUD_OK ? rc : TOLM_BUD_ERR_SYSTEM;
}

int derive_session_keys(TolmBudCrypto* c) {
    uint8_t shared[32];
    int rc = sec::x25519_shared(c->ephemeral_private, c->peer_ephemeral_public, shared);
    if (rc == TOLM_BUD_OK) rc = derive_traffic(c, shared, false);
    OPENSSL_cleanse(shared, sizeof(shared));
    return rc == TOLM_BUD_OK ? rc : TOLM_BUD_ERR_SYSTEM;
}

// A failure leaves the early key unset; the handshake goes on without early data.
void derive_early_key(TolmBudCrypto* c) {
    uint8_t ikm[64];
    const size_t ikm_len = build_ikm(c, c->psk, ikm);
    uint8_t prk[32], key[32], salt[4];
    int rc = sec::hkdf_extract(Bytes(c->client_random, 16), Bytes(ikm, ikm_len), prk);
    if (rc == TOLM_BUD_OK) rc = sec::hkdf_expand(prk, label(kLabelEarlyKey), key, 32);
    if (rc == TOLM_BUD_OK) rc = sec::hkdf_expand(prk, label(kLabelEarlySalt), salt, 4);
    if (rc == TOLM_BUD_OK) {
        if (c->role == TOLM_BUD_ROLE_INITIATOR) {
            std::memcpy(c->early_send_key, key, 32);
            std::memcpy(c->early_send_salt, salt, 4);
            c->early_send_ready = true;
        } else {
            std::memcpy(c->early_receive_key, key, 32);
            std::memcpy(c->early_receive_salt, salt, 4);
            c->early_receive_ready = true;
        }
    }
    OPENSSL_cleanse(ikm, sizeof(ikm));
    OPENSSL_cleanse(prk, sizeof(prk));
    OPENSSL_cleanse(key, sizeof(key));
    OPENSSL_cleanse(salt, sizeof(salt));
}

TolmBudCrypto* allocate() {
    void* mem = std::calloc(1, sizeof(TolmBudCrypto));
    return static_cast<TolmBudCrypto*>(mem);
}

void release(TolmBudCrypto* c) {
    sec::aead_slot_free(c->send_ctx);
    sec::aead_slot_free(c->receive_ctx);
    sec::aead_slot_free(c->early_send_ctx);
    sec::aead_slot_free(c->early_receive_ctx);
    OPENSSL_cleanse(c, sizeof(*c));
    std::free(c);
}

int create_common(int role, const TolmBudIdentity* identity, const uint8_t* fingerprint,
                  TolmBudCrypto** out, TolmBudCrypto** made) {
    *out = nullptr;
    if (tolm_bud_crypto_initialize() != TOLM_BUD_OK) return TOLM_BUD_ERR_SYSTEM;
    TolmBudCrypto* c = allocate();
    if (c == nullptr) return TOLM_BUD_ERR_NO_MEMORY;
    c->role = role;
    c->state = sec::kStateInitial;
    c->offer = own_offer();
    if (identity != nullptr) {
        c->identity = *identity;
        c->has_identity = true;
    }
    if (fingerprint != nullptr) {
        std::memcpy(c->expected_fingerprint, fingerprint, 32);
        c->has_fingerprint = true;
    }
    uint8_t* random = role == TOLM_BUD_ROLE_INITIATOR ? c->client_random : c->server_random;
    if (RAND_bytes(random, 16) != 1) {
        release(c);
        return TOLM_BUD_ERR_SYSTEM;
    }
    *made = c;
    return TOLM_BUD_OK;
}

int create_resume(int role, const TolmBudIdentity* identity, const uint8_t* fingerprint,
                  const uint8_t* psk, const uint8_t* ticket, uint64_t ticket_length,
                  TolmBudCrypto** out) {
    if (out == nullptr) return TOLM_BUD_ERR_INVALID;
    *out = nullptr;
    if (psk == nullptr || ticket == nullptr || ticket_length < 1 ||
        ticket_length > TOLM_BUD_TICKET_MAX) {
        return TOLM_BUD_ERR_INVALID;
    }
    TolmBudCrypto* c = nullptr;
    const int rc = create_common(role, identity, fingerprint, out, &c);
    if (rc != TOLM_BUD_OK) return rc;
    c->resume = true;
    std::memcpy(c->psk, psk, 32);
    std::memcpy(c->ticket, ticket, ticket_length);
    c->ticket_length = ticket_length;
    *out = c;
    return TOLM_BUD_OK;
}

// --- full handshake steps ---

int produce_client_hello(TolmBudCrypto* c, uint8_t* out, uint64_t capacity, uint64_t* length) {
    const size_t size = c->bound ? kClientHelloBound : kClientHello;
    if (capacity < size) return TOLM_BUD_ERR_TOO_SMALL;
    write_prefix(out, kTypeClientHello);
    std::memcpy(out + 8, c->ephemeral_public, 32);
    std::memcpy(out + 40, c->client_random, 16);
    out[56] = c->offer;
    if (c->bound) {
        std::memcpy(out + 57, c->binding.binding_id, 32);
        if (binding_proof(c->binding.binding_key, out, 89, out + 89) != TOLM_BUD_OK) {
            return fail(c, TOLM_BUD_ERR_SYSTEM);
        }
    }
    append_transcript(c, out, size);
    *length = size;
    c->state = sec::kStateClientHelloSent;
    return TOLM_BUD_OK;
}

int consume_client_hello(TolmBudCrypto* c, const uint8_t* m, uint64_t length) {
    const size_t size = c->bound ? kClientHelloBound : kClientHello;
    if (length != size || !valid_prefix(m, length, kTypeClientHello)) {
        return fail(c, TOLM_BUD_ERR_INVALID);
    }
    if (c->bound) {
        const bool id_ok = sec::equal_ct(m + 57, c->binding.binding_id, 32);
        const bool proof_ok = binding_proof_valid(c->binding.binding_key, m, 89, m + 89);
        if (!(id_ok & proof_ok)) return fail(c, TOLM_BUD_ERR_INVALID);
    }
    std::memcpy(c->peer_ephemeral_public, m + 8, 32);
    std::memcpy(c->client_random, m + 40, 16);
    c->offer = m[56];
    append_transcript(c, m, size);
    c->state = sec::kStateClientHelloReceived;
    return TOLM_BUD_OK;
}

int produce_server_hello(TolmBudCrypto* c, uint8_t* out, uint64_t capacity, uint64_t* length) {
    if (capacity < kServerHello) return TOLM_BUD_ERR_TOO_SMALL;
    const int chosen = choose_cipher(c->offer);
    if (chosen < 0) return fail(c, TOLM_BUD_ERR_INVALID);
    if (c->transcript_length < kClientHello || c->transcript_length > kClientHelloBound) {
        return fail(c, TOLM_BUD_ERR_INVALID);
    }
    c->cipher = static_cast<uint8_t>(chosen);
    write_prefix(out, kTypeServerHello);
    std::memcpy(out + 8, c->ephemeral_public, 32);
    std::memcpy(out + 40, c->server_random, 16);
    std::memcpy(out + 56, c->identity.public_key, 32);
    out[88] = c->cipher;
    uint8_t signed_bytes[kClientHelloBound + kServerHelloSigned];
    std::memcpy(signed_bytes, c->transcript, c->transcript_length);
    std::memcpy(signed_bytes + c->transcript_length, out, kServerHelloSigned);
    if (sec::ed25519_sign(c->identity.private_seed,
                          Bytes(signed_bytes, c->transcript_length + kServerHelloSigned),
                          out + 89) != TOLM_BUD_OK) {
        return fail(c, TOLM_BUD_ERR_SYSTEM);
    }
    append_transcript(c, out, kServerHello);
    if (derive_session_keys(c) != TOLM_BUD_OK) return fail(c, TOLM_BUD_ERR_SYSTEM);
    *length = kServerHello;
    c->state = sec::kStateServerHelloSent;
    return TOLM_BUD_OK;
}

// Fingerprint and signature of a server hello against this initiator's transcript.
bool server_hello_authentic(const TolmBudCrypto* c, const uint8_t* m) {
    if (c->transcript_length < kClientHello || c->transcript_length > kClientHelloBound) {
        return false;
    }
    uint8_t fp[32];
    if (sec::sha256(Bytes(m + 56, 32), fp) != TOLM_BUD_OK ||
        !sec::equal_ct(fp, c->expected_fingerprint, 32)) {
        return false;
    }
    uint8_t signed_bytes[kClientHelloBound + kServerHelloSigned];
    std::memcpy(signed_bytes, c->transcript, c->transcript_length);
    std::memcpy(signed_bytes + c->transcript_length, m, kServerHelloSigned);
    return sec::ed25519_verify(m + 56,
                               Bytes(signed_bytes, c->transcript_length + kServerHelloSigned),
                               m + 89) == TOLM_BUD_OK;
}

int consume_server_hello(TolmBudCrypto* c, const uint8_t* m, uint64_t length) {
    if (length != kServerHello || !valid_prefix(m, length, kTypeServerHello)) {
        return fail(c, TOLM_BUD_ERR_INVALID);
    }
    if (!cipher_acceptable(c->offer, m[88]) || !server_hello_authentic(c, m)) {
        return fail(c, TOLM_BUD_ERR_INVALID);
    }
    std::memcpy(c->peer_ephemeral_public, m + 8, 32);
    std::memcpy(c->server_random, m + 40, 16);
    std::memcpy(c->peer_identity_public, m + 56, 32);
    c->cipher = m[88];
    append_transcript(c, m, kServerHello);
    if (derive_session_keys(c) != TOLM_BUD_OK) return fail(c, TOLM_BUD_ERR_SYSTEM);
    c->state = sec::kStateServerHelloReceived;
    return TOLM_BUD_OK;
}

int produce_client_finished(TolmBudCrypto* c, uint8_t* out, uint64_t capacity, uint64_t* length) {
    if (capacity < kClientFinished) return TOLM_BUD_ERR_TOO_SMALL;
    write_prefix(out, kTypeClientFinished);
    if (finished_mac(c, c->transcript_length, out + 8) != TOLM_BUD_OK) {
        return fail(c, TOLM_BUD_ERR_SYSTEM);
    }
    append_transcript(c, out, kClientFinished);
    *length = kClientFinished;
    c->state = sec::kStateReady;
    return TOLM_BUD_OK;
}

bool client_finished_valid(const TolmBudCrypto* c, const uint8_t* m, uint64_t length) {
    if (length != kClientFinished || !valid_prefix(m, length, kTypeClientFinished)) return false;
    uint8_t expected[16];
    const bool ok = finished_mac(c, c->transcript_length, expected) == TOLM_BUD_OK &&
                    sec::equal_ct(expected, m + 8, 16);
    OPENSSL_cleanse(expected, sizeof(expected));
    return ok;
}

int consume_client_finished(TolmBudCrypto* c, const uint8_t* m, uint64_t length) {
    if (!client_finished_valid(c, m, length)) return fail(c, TOLM_BUD_ERR_INVALID);
    append_transcript(c, m, kClientFinished);
    c->state = sec::kStateReady;
    return TOLM_BUD_OK;
}

// --- resumption steps ---

int produce_resume_hello(TolmBudCrypto* c, uint8_t* out, uint64_t capacity, uint64_t* length) {
    const size_t n = c->ticket_length;
    if (n < kMinResumeTicket) return fail(c, TOLM_BUD_ERR_INVALID);
    const size_t size = n + (c->bound ? 91 : 43);
    if (capacity < size) return TOLM_BUD_ERR_TOO_SMALL;
    write_prefix(out, kTypeResumeHello);
    tolm::codec::put_u16be(out + 8, static_cast<uint16_t>(n));
    std::memcpy(out + 10, c->ticket, n);
    std::memcpy(out + 10 + n, c->client_random, 16);
    out[26 + n] = c->offer;
    size_t at = 27 + n;
    if (c->bound) {
        std::memcpy(out + at, c->binding.binding_id, 32);
        at += 32;
    }
    if (resume_binder(c, c->client_random, nullptr, c->offer, out + at) != TOLM_BUD_OK) {
        return fail(c, TOLM_BUD_ERR_SYSTEM);
    }
    at += 16;
    if (c->bound && binding_proof(c->binding.binding_key, out, at, out + at) != TOLM_BUD_OK) {
        return fail(c, TOLM_BUD_ERR_SYSTEM);
    }
    derive_early_key(c);
    *length = size;
    c->state = sec::kStateResumeHelloSent;
    return TOLM_BUD_OK;
}

int consume_resume_hello(TolmBudCrypto* c, const uint8_t* m, uint64_t length) {
    const size_t extra = c->bound ? 91 : 43;
    if (!valid_prefix(m, length, kTypeResumeHello) || length < extra) {
        return fail(c, TOLM_BUD_ERR_INVALID);
    }
    const size_t n = tolm::codec::get_u16be(m + 8);
    if (n < kMinResumeTicket || n > TOLM_BUD_TICKET_MAX || length != n + extra ||
        n != c->ticket_length || !sec::equal_ct(m + 10, c->ticket, n)) {
        return fail(c, TOLM_BUD_ERR_INVALID);
    }
    size_t at = 27 + n;
    if (c->bound) {
        const bool id_ok = sec::equal_ct(m + at, c->binding.binding_id, 32);
        const bool proof_ok =
            binding_proof_valid(c->binding.binding_key, m, length - 16, m + length - 16);
        if (!(id_ok & proof_ok)) return fail(c, TOLM_BUD_ERR_INVALID);
        at += 32;
    }
    if (!resume_binder_valid(c, m + 10 + n, nullptr, m[26 + n], m + at)) {
        return fail(c, TOLM_BUD_ERR_INVALID);
    }
    std::memcpy(c->client_random, m + 10 + n, 16);
    c->offer = m[26 + n];
    const int chosen = choose_cipher(c->offer);
    if (chosen < 0) return fail(c, TOLM_BUD_ERR_INVALID);
    c->cipher = static_cast<uint8_t>(chosen);
    derive_early_key(c);
    c->state = sec::kStateResumeHelloReceived;
    return TOLM_BUD_OK;
}

int derive_resume_keys(TolmBudCrypto* c) {
    return derive_traffic(c, c->psk, true);
}

int produce_resume_accept(TolmBudCrypto* c, uint8_t* out, uint64_t capacity, uint64_t* length) {
    if (capacity < kResumeAccept) return TOLM_BUD_ERR_TOO_SMALL;
    write_prefix(out, kTypeResumeAccept);
    std::memcpy(out + 8, c->server_random, 16);
    out[24] = c->cipher;
    if (resume_binder(c, c->client_random, c->server_random, c->cipher, out + 25) != TOLM_BUD_OK ||
        derive_resume_keys(c) != TOLM_BUD_OK) {
        return fail(c, TOLM_BUD_ERR_SYSTEM);
    }
    *length = kResumeAccept;
    c->state = sec::kStateReady;
    return TOLM_BUD_OK;
}

bool resume_accept_valid(const TolmBudCrypto* c, const uint8_t* m, uint64_t length) {
    return length == kResumeAccept && valid_prefix(m, length, kTypeResumeAccept) &&
           resume_binder_valid(c, c->client_random, m + 8, m[24], m + 25);
}

int consume_resume_accept(TolmBudCrypto* c, const uint8_t* m, uint64_t length) {
    if (!resume_accept_valid(c, m, length) || !cipher_acceptable(c->offer, m[24])) {
        return fail(c, TOLM_BUD_ERR_INVALID);
    }
    std::memcpy(c->server_random, m + 8, 16);
    c->cipher = m[24];
    if (derive_resume_keys(c) != TOLM_BUD_OK) return fail(c, TOLM_BUD_ERR_SYSTEM);
    c->state = sec::kStateReady;
    return TOLM_BUD_OK;
}

}  // namespace

namespace tolm::transport::security {

void set_aes_gcm_acceleration_override(int value) {
    g_aes_override.store(value);
}

}  // namespace tolm::transport::security

extern "C" {

bool tolm_bud_crypto_aes_gcm_acceleration_available(void) {
    const int forced = g_aes_override.load();
    if (forced >= 0) return forced != 0;
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
#elif defined(__aarch64__)
    return (getauxval(AT_HWCAP) & (1ul << 3)) != 0;  // HWCAP_AES
#else
    return false;
#endif
}

int tolm_bud_crypto_create(int role, const TolmBudIdentity* identity,
                           const uint8_t expected_peer_fingerprint[32], TolmBudCrypto** out) {
    if (out == nullptr) return TOLM_BUD_ERR_INVALID;
    *out = nullptr;
    if (role != TOLM_BUD_ROLE_INITIATOR && role != TOLM_BUD_ROLE_RESPONDER) {
        return TOLM_BUD_ERR_INVALID;
    }
    if (role == TOLM_BUD_ROLE_RESPONDER && identity == nullptr) return TOLM_BUD_ERR_INVALID;
    if (role == TOLM_BUD_ROLE_INITIATOR && expected_peer_fingerprint == nullptr) {
        return TOLM_BUD_ERR_INVALID;
    }
    TolmBudCrypto* c = nullptr;
    const int rc = create_common(role, identity, expected_peer_fingerprint, out, &c);
    if (rc != TOLM_BUD_OK) return rc;
    if (sec::x25519_keypair(c->ephemeral_private, c->ephemeral_public) != TOLM_BUD_OK) {
        release(c);
        return TOLM_BUD_ERR_SYSTEM;
    }
    *out = c;
    return TOLM_BUD_OK;
}

int tolm_bud_crypto_create_resume_initiator(const TolmBudIdentity* identity,
                                            const uint8_t expected_peer_fingerprint[32],
                                            const uint8_t psk[32], const uint8_t* ticket,
                                            uint64_t ticket_length, TolmBudCrypto** out) {
    return create_resume(TOLM_BUD_ROLE_INITIATOR, identity, expected_peer_fingerprint, psk, ticket,
                         ticket_length, out);
}

int tolm_bud_crypto_create_resume_responder(const TolmBudIdentity* identity, const uint8_t psk[32],
                                            const uint8_t* ticket, uint64_t ticket_length,
                                            TolmBudCrypto** out) {
    return create_resume(TOLM_BUD_ROLE_RESPONDER, identity, nullptr, psk, ticket, ticket_length,
                         out);
}

void tolm_bud_crypto_destroy(TolmBudCrypto* crypto) {
    if (crypto != nullptr) release(crypto);
}

int tolm_bud_crypto_set_session_binding(TolmBudCrypto* crypto,
                                        const TolmBudSessionBinding* binding) {
    if (crypto == nullptr || crypto->state != sec::kStateInitial) return TOLM_BUD_ERR_INVALID;
    OPENSSL_cleanse(&crypto->binding, sizeof(crypto->binding));
    crypto->bound = false;
    if (binding != nullptr) {
        crypto->binding = *binding;
        crypto->bound = true;
    }
    return TOLM_BUD_OK;
}

int tolm_bud_crypto_handshake_produce(TolmBudCrypto* c, uint8_t* out, uint64_t capacity,
                                      uint64_t* length) {
    if (c == nullptr || out == nullptr || length == nullptr) return TOLM_BUD_ERR_INVALID;
    const bool initiator = c->role == TOLM_BUD_ROLE_INITIATOR;
    switch (c->state) {
        case sec::kStateFailed:
            return TOLM_BUD_ERR_INVALID;
        case sec::kStateInitial:
            if (!initiator) break;
            return c->resume ? produce_resume_hello(c, out, capacity, length)
                             : produce_client_hello(c, out, capacity, length);
        case sec::kStateClientHelloReceived:
            return produce_server_hello(c, out, capacity, length);
        case sec::kStateServerHelloReceived:
            return produce_client_finished(c, out, capacity, length);
        case sec::kStateResumeHelloReceived:
            return produce_resume_accept(c, out, capacity, length);
        default:
            break;
    }
    return TOLM_BUD_ERR_NOT_NOW;
}

int tolm_bud_crypto_handshake_consume(TolmBudCrypto* c, const uint8_t* message, uint64_t length) {
    if (c == nullptr || message == nullptr) return TOLM_BUD_ERR_INVALID;
    const bool initiator = c->role == TOLM_BUD_ROLE_INITIATOR;
    switch (c->state) {
        case sec::kStateInitial:
            if (initiator) break;
            return c->resume ? consume_resume_hello(c, message, length)
                             : consume_client_hello(c, message, length);
        case sec::kStateClientHelloSent:
            return consume_server_hello(c, message, length);
        case sec::kStateServerHelloSent:
            return consume_client_finished(c, message, length);
        case sec::kStateResumeHelloSent:
            return consume_resume_accept(c, message, length);
        default:
            break;
    }
    return TOLM_BUD_ERR_INVALID;
}

int tolm_bud_crypto_handshake_matches(const TolmBudCrypto* c, const uint8_t* message,
                                      uint64_t length) {
    if (c == nullptr || message == nullptr) return 0;
    if (c->role == TOLM_BUD_ROLE_INITIATOR && c->state == sec::kStateClientHelloSent) {
        return length == kServerHello && valid_prefix(message, length, kTypeServerHello) &&
                       server_hello_authentic(c, message)
                   ? 1
                   : 0;
    }
    if (c->role == TOLM_BUD_ROLE_INITIATOR && c->state == sec::kStateResumeHelloSent) {
        return resume_accept_valid(c, message, length) ? 1 : 0;
    }
    if (c->role == TOLM_BUD_ROLE_RESPONDER && c->state == sec::kStateServerHelloSent) {
        return client_finished_valid(c, message, length) ? 1 : 0;
    }
    return 0;
}

bool tolm_bud_crypto_is_ready(const TolmBudCrypto* c) {
    return c != nullptr && c->state == sec::kStateReady;
}

bool tolm_bud_crypto_is_init(const TolmBudCrypto* c) {
    return c != nullptr && c->state == sec::kStateInitial;
}

bool tolm_bud_crypto_is_resume(const TolmBudCrypto* c) {
    return c != nullptr && c->resume;
}

bool tolm_bud_crypto_is_early_ready(const TolmBudCrypto* c) {
    if (c == nullptr) return false;
    return c->role == TOLM_BUD_ROLE_INITIATOR ? c->early_send_ready : c->early_receive_ready;
}

int tolm_bud_crypto_negotiated_cipher(const TolmBudCrypto* c) {
    if (c == nullptr) return TOLM_BUD_ERR_INVALID;
    return c->cipher;
}

int tolm_bud_crypto_export_resumption_psk(const TolmBudCrypto* c, uint8_t out[32]) {
    if (c == nullptr || out == nullptr) return TOLM_BUD_ERR_INVALID;
    if (!c->has_resumption_master) return TOLM_BUD_ERR_NOT_NOW;
    return sec::hkdf_expand(c->resumption_master, label(kLabelResumptionPsk), out, 32);
}

int tolm_bud_crypto_extract_session_binding_id(const uint8_t* m, uint64_t length, uint8_t out[32]) {
    if (m == nullptr || out == nullptr || length < kHeader) return TOLM_BUD_ERR_INVALID;
    if (valid_prefix(m, length, kTypeClientHello) && length == kClientHelloBound) {
        std::memcpy(out, m + 57, 32);
        return TOLM_BUD_OK;
    }
    if (valid_prefix(m, length, kTypeResumeHello) && length > 90) {
        const size_t n = tolm::codec::get_u16be(m + 8);
        if (n >= 1 && n <= TOLM_BUD_TICKET_MAX && length == n + 91) {
            std::memcpy(out, m + n + 27, 32);
            return TOLM_BUD_OK;
        }
    }
    return TOLM_BUD_ERR_INVALID;
}

int tolm_bud_crypto_verify_session_binding_opening(const uint8_t* m, uint64_t length,
                                                   const TolmBudSessionBinding* binding) {
    if (m == nullptr || binding == nullptr || length < 16 || length > 218) {
        return TOLM_BUD_ERR_INVALID;
    }
    uint8_t id[32];
    if (tolm_bud_crypto_extract_session_binding_id(m, length, id) != TOLM_BUD_OK) {
        return TOLM_BUD_ERR_INVALID;
    }
    const bool id_ok = sec::equal_ct(id, binding->binding_id, 32);
    const bool proof_ok =
        binding_proof_valid(binding->binding_key, m, length - 16, m + length - 16);
    return id_ok & proof_ok ? TOLM_BUD_OK : TOLM_BUD_ERR_INVALID;
}

}  // extern "C"
