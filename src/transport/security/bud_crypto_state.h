#pragma once

// The record behind TolmBudCrypto, shared by the handshake and the sealing code.

#include <cstddef>
#include <cstdint>

#include "transport/security/bud_crypto.h"
#include "transport/security/bud_primitives.h"

namespace tolm::transport::security {

enum HandshakeState : int {
    kStateInitial = 0,
    kStateClientHelloSent = 1,
    kStateClientHelloReceived = 2,
    kStateServerHelloSent = 3,
    kStateServerHelloReceived = 4,
    kStateReady = 5,
    kStateFailed = 6,
    kStateResumeHelloSent = 7,
    kStateResumeHelloReceived = 8,
};

inline constexpr size_t kTranscriptMax = 282;
inline constexpr int kReplayWindowBits = 4096;

struct ReplayWindow {
    uint64_t highest;
    uint64_t bits[kReplayWindowBits / 64];
};

// Refuses a number that is too old or already seen; otherwise records it.
bool replay_check_and_record(ReplayWindow& window, uint64_t number);
// The same tests without recording.
bool replay_too_old(const ReplayWindow& window, uint64_t number);
bool replay_seen(const ReplayWindow& window, uint64_t number);

}  // namespace tolm::transport::security

struct TolmBudCrypto {
    int role;
    int state;
    TolmBudIdentity identity;
    bool has_identity;
    uint8_t expected_fingerprint[32];
    bool has_fingerprint;
    TolmBudSessionBinding binding;
    bool bound;

    uint8_t ephemeral_private[32];
    uint8_t ephemeral_public[32];
    uint8_t peer_ephemeral_public[32];
    uint8_t client_random[16];
    uint8_t server_random[16];
    uint8_t peer_identity_public[32];

    uint8_t transcript[tolm::transport::security::kTranscriptMax];
    size_t transcript_length;

    uint8_t offer;
    uint8_t cipher;

    uint8_t send_key[32];
    uint8_t receive_key[32];
    uint8_t send_salt[4];
    uint8_t receive_salt[4];
    uint8_t finished_key[32];
    size_t key_length;

    bool resume;
    uint8_t psk[32];
    uint8_t ticket[TOLM_BUD_TICKET_MAX];
    size_t ticket_length;
    uint8_t resumption_master[32];
    bool has_resumption_master;

    uint8_t early_send_key[32];
    uint8_t early_send_salt[4];
    bool early_send_ready;
    uint8_t early_receive_key[32];
    uint8_t early_receive_salt[4];
    bool early_receive_ready;

    uint64_t send_counter;
    tolm::transport::security::ReplayWindow receive_window;
    uint64_t early_send_counter;
    tolm::transport::security::ReplayWindow early_receive_window;

    tolm::transport::security::AeadSlot send_ctx;
    tolm::transport::security::AeadSlot receive_ctx;
    tolm::transport::security::AeadSlot early_send_ctx;
    tolm::transport::security::AeadSlot early_receive_ctx;
};
