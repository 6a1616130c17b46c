#pragma once

// The transport's handshake, key schedule and packet sealing.

#include <cstdint>

#include "transport/crypto_init.h"
#include "transport/net/bud_socket.h"
#include "transport/security/bud_identity.h"

extern "C" {

struct TolmBudSessionBinding {
    uint8_t binding_id[32];
    uint8_t binding_key[32];
};

struct TolmBudCrypto;

enum : int { TOLM_BUD_ROLE_INITIATOR = 0, TOLM_BUD_ROLE_RESPONDER = 1 };
enum : int { TOLM_BUD_CIPHER_CHACHA20_POLY1305 = 0, TOLM_BUD_CIPHER_AES_128_GCM = 1 };
enum : int { TOLM_BUD_TICKET_MAX = 74, TOLM_BUD_SEAL_OVERHEAD = 24, TOLM_BUD_HEADER_MAX = 32 };

bool tolm_bud_crypto_aes_gcm_acceleration_available(void);

int tolm_bud_crypto_create(int role, const TolmBudIdentity* identity,
                           const uint8_t expected_peer_fingerprint[32], TolmBudCrypto** out);
int tolm_bud_crypto_create_resume_initiator(const TolmBudIdentity* identity,
                                            const uint8_t expected_peer_fingerprint[32],
                                            const uint8_t psk[32], const uint8_t* ticket,
                                            uint64_t ticket_length, TolmBudCrypto** out);
int tolm_bud_crypto_create_resume_responder(const TolmBudIdentity* identity, const uint8_t psk[32],
                                            const uint8_t* ticket, uint64_t ticket_length,
                                            TolmBudCrypto** out);
void tolm_bud_crypto_destroy(TolmBudCrypto* crypto);
int tolm_bud_crypto_set_session_binding(TolmBudCrypto* crypto,
                                        const TolmBudSessionBinding* binding);

int tolm_bud_crypto_handshake_produce(TolmBudCrypto* crypto, uint8_t* out, uint64_t capacity,
                                      uint64_t* length);
int tolm_bud_crypto_handshake_consume(TolmBudCrypto* crypto, const uint8_t* message,
                                      uint64_t length);
int tolm_bud_crypto_handshake_matches(const TolmBudCrypto* crypto, const uint8_t* message,
                                      uint64_t length);
bool tolm_bud_crypto_is_ready(const TolmBudCrypto* crypto);
bool tolm_bud_crypto_is_init(const TolmBudCrypto* crypto);
bool tolm_bud_crypto_is_resume(const TolmBudCrypto* crypto);
bool tolm_bud_crypto_is_early_ready(const TolmBudCrypto* crypto);
int tolm_bud_crypto_negotiated_cipher(const TolmBudCrypto* crypto);
int tolm_bud_crypto_export_resumption_psk(const TolmBudCrypto* crypto, uint8_t out[32]);
int tolm_bud_crypto_extract_session_binding_id(const uint8_t* message, uint64_t length,
                                               uint8_t out[32]);
int tolm_bud_crypto_verify_session_binding_opening(const uint8_t* message, uint64_t length,
                                                   const TolmBudSessionBinding* binding);

int tolm_bud_crypto_seal(TolmBudCrypto* crypto, const uint8_t* header, uint64_t header_length,
                         const uint8_t* payload, uint64_t payload_length, uint8_t* out,
                         uint64_t capacity, uint64_t* sealed_length);
int tolm_bud_crypto_seal_parts(TolmBudCrypto* crypto, const uint8_t* header, uint64_t header_length,
                               const TolmBudSendPart* parts, uint64_t count, uint8_t* out,
                               uint64_t capacity, uint64_t* sealed_length);
int tolm_bud_crypto_open(TolmBudCrypto* crypto, const uint8_t* header, uint64_t header_length,
                         const uint8_t* sealed, uint64_t sealed_length, uint8_t* out,
                         uint64_t capacity, uint64_t* payload_length);
int tolm_bud_crypto_probe_open(TolmBudCrypto* crypto, const uint8_t* header, uint64_t header_length,
                               const uint8_t* sealed, uint64_t sealed_length, uint8_t* out,
                               uint64_t capacity, uint64_t* payload_length);
int tolm_bud_crypto_probe_open_allow_replay(TolmBudCrypto* crypto, const uint8_t* header,
                                            uint64_t header_length, const uint8_t* sealed,
                                            uint64_t sealed_length, uint8_t* out, uint64_t capacity,
                                            uint64_t* payload_length);
int tolm_bud_crypto_seal_early(TolmBudCrypto* crypto, const uint8_t* header, uint64_t header_length,
                               const uint8_t* payload, uint64_t payload_length, uint8_t* out,
                               uint64_t capacity, uint64_t* sealed_length);
int tolm_bud_crypto_seal_early_parts(TolmBudCrypto* crypto, const uint8_t* header,
                                     uint64_t header_length, const TolmBudSendPart* parts,
                                     uint64_t count, uint8_t* out, uint64_t capacity,
                                     uint64_t* sealed_length);
int tolm_bud_crypto_open_early(TolmBudCrypto* crypto, const uint8_t* header, uint64_t header_length,
                               const uint8_t* sealed, uint64_t sealed_length, uint8_t* out,
                               uint64_t capacity, uint64_t* payload_length);

}  // extern "C"

namespace tolm::transport::security {

// Test seam for the processor-feature test behind the cipher offer: -1 detects
// (the default), 0 reports no AES acceleration, 1 reports it.
void set_aes_gcm_acceleration_override(int value);

}  // namespace tolm::transport::security
