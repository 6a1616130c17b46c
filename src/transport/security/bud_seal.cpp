#include <openssl/crypto.h>

#include <cstring>

#include "transport/security/bud_crypto_state.h"

namespace sec = tolm::transport::security;
using sec::Bytes;

namespace {

constexpr uint64_t kMaxPart = 2147483647u;
constexpr size_t kMaxParts = 64;

struct Direction {
    const uint8_t* key;
    const uint8_t* salt;
    uint8_t cipher;
    sec::AeadSlot* slot;
};

Direction send_direction(TolmBudCrypto* c, bool early) {
    if (early)
        return {c->early_send_key, c->early_send_salt, sec::kCipherChaCha20Poly1305,
                &c->early_send_ctx};
    return {c->send_key, c->send_salt, c->cipher, &c->send_ctx};
}

Direction receive_direction(TolmBudCrypto* c, bool early) {
    if (early) {
        return {c->early_receive_key, c->early_receive_salt, sec::kCipherChaCha20Poly1305,
                &c->early_receive_ctx};
    }
    return {c->receive_key, c->receive_salt, c->cipher, &c->receive_ctx};
}

void make_nonce(const uint8_t salt[4], const uint8_t number_be[8], uint8_t nonce[12]) {
    std::memcpy(nonce, salt, 4);
    std::memcpy(nonce + 4, number_be, 8);
}

int seal_common(TolmBudCrypto* c, bool early, const uint8_t* header, uint64_t header_length,
                const TolmBudSendPart* parts, uint64_t count, uint8_t* out, uint64_t capacity,
                uint64_t* sealed_length) {
    if (c == nullptr || out == nullptr || sealed_length == nullptr ||
        (header == nullptr && header_length != 0) || (parts == nullptr && count != 0) ||
        count > kMaxParts) {
        return TOLM_BUD_ERR_INVALID;
    }
    if (early) {
        if (!c->early_send_ready) return TOLM_BUD_ERR_NOT_NOW;
        if (header_length > TOLM_BUD_HEADER_MAX) return TOLM_BUD_ERR_INVALID;
    } else if (c->state != sec::kStateReady) {
        return TOLM_BUD_ERR_INVALID;
    }
    uint64_t total = 0;
    sec::AeadPart pieces[kMaxParts];
    for (uint64_t i = 0; i < count; ++i) {
        if (parts[i].length != 0 && parts[i].data == nullptr) return TOLM_BUD_ERR_INVALID;
        if (parts[i].length > UINT64_MAX - total) return TOLM_BUD_ERR_TOO_SMALL;
        if (parts[i].length > kMaxPart) return TOLM_BUD_ERR_SYSTEM;
        total += parts[i].length;
        pieces[i] = {static_cast<const uint8_t*>(parts[i].data), parts[i].length};
    }
    if (total > kMaxPart || capacity < total + TOLM_BUD_SEAL_OVERHEAD)
        return TOLM_BUD_ERR_TOO_SMALL;
    uint64_t& counter = early ? c->early_send_counter : c->send_counter;
    ++counter;
    tolm::codec::put_u64be(out, counter);
    // An over-long header still uses up its packet number.
    if (header_length > TOLM_BUD_HEADER_MAX) return TOLM_BUD_ERR_INVALID;
    const Direction d = send_direction(c, early);
    uint8_t nonce[12];
    make_nonce(d.salt, out, nonce);
    const int rc = sec::aead_encrypt(*d.slot, d.cipher, d.key, nonce,
                                     {Bytes(header, header_length), Bytes(out, 8)}, pieces, count,
                                     out + 8, out + 8 + total);
    if (rc != TOLM_BUD_OK) return rc;
    *sealed_length = total + TOLM_BUD_SEAL_OVERHEAD;
    return TOLM_BUD_OK;
}

enum class OpenMode { Record, Probe, ProbeAllowReplay };

int open_common(TolmBudCrypto* c, bool early, OpenMode mode, const uint8_t* header,
                uint64_t header_length, const uint8_t* sealed, uint64_t sealed_length, uint8_t* out,
                uint64_t capacity, uint64_t* payload_length) {
    if (c == nullptr || sealed == nullptr || payload_length == nullptr ||
        (header == nullptr && header_length != 0)) {
        return TOLM_BUD_ERR_INVALID;
    }
    if (early) {
        if (!c->early_receive_ready) return TOLM_BUD_ERR_NOT_NOW;
    } else if (c->state != sec::kStateReady) {
        return TOLM_BUD_ERR_INVALID;
    }
    if (sealed_length < TOLM_BUD_SEAL_OVERHEAD || header_length > TOLM_BUD_HEADER_MAX) {
        return TOLM_BUD_ERR_INVALID;
    }
    const uint64_t length = sealed_length - TOLM_BUD_SEAL_OVERHEAD;
    if (capacity < length || (out == nullptr && length != 0)) return TOLM_BUD_ERR_TOO_SMALL;
    const uint64_t number = tolm::codec::get_u64be(sealed);
    if (number == 0) return TOLM_BUD_ERR_INVALID;
    sec::ReplayWindow& window = early ? c->early_receive_window : c->receive_window;
    if (sec::replay_too_old(window, number)) return TOLM_BUD_ERR_INVALID;
    if (mode != OpenMode::ProbeAllowReplay && sec::replay_seen(window, number)) {
        return TOLM_BUD_ERR_INVALID;
    }
    const Direction d = receive_direction(c, early);
    uint8_t nonce[12];
    make_nonce(d.salt, sealed, nonce);
    const std::initializer_list<Bytes> aad = {Bytes(header, header_length), Bytes(sealed, 8)};
    const uint8_t* tag = sealed + 8 + length;
    const int rc =
        mode == OpenMode::Record
            ? sec::aead_decrypt(*d.slot, d.cipher, d.key, nonce, aad, sealed + 8, length, tag, out)
            : sec::aead_decrypt_once(d.cipher, d.key, nonce, aad, sealed + 8, length, tag, out);
    if (rc != TOLM_BUD_OK) return rc;
    if (mode == OpenMode::Record && !sec::replay_check_and_record(window, number)) {
        if (length > 0) OPENSSL_cleanse(out, length);
        return TOLM_BUD_ERR_INVALID;
    }
    *payload_length = length;
    return TOLM_BUD_OK;
}

}  // namespace

namespace tolm::transport::security {

bool replay_too_old(const ReplayWindow& window, uint64_t number) {
    return window.highest != 0 && number <= UINT64_MAX - kReplayWindowBits &&
           window.highest >= number + kReplayWindowBits;
}

bool replay_seen(const ReplayWindow& window, uint64_t number) {
    const uint64_t bit = number % kReplayWindowBits;
    return window.highest >= number && (window.bits[bit / 64] >> (bit % 64) & 1u) != 0;
}

bool replay_check_and_record(ReplayWindow& window, uint64_t number) {
    if (replay_too_old(window, number)) return false;
    if (number > window.highest) {
        if (number - window.highest < kReplayWindowBits) {
            for (uint64_t n = window.highest + 1; n <= number; ++n) {
                const uint64_t bit = n % kReplayWindowBits;
                window.bits[bit / 64] &= ~(uint64_t{1} << (bit % 64));
            }
        } else {
            std::memset(window.bits, 0, sizeof(window.bits));
        }
        window.highest = number;
    }
    const uint64_t bit = number % kReplayWindowBits;
    uint64_t& word = window.bits[bit / 64];
    const uint64_t mask = uint64_t{1} << (bit % 64);
    if (word & mask) return false;
    word |= mask;
    return true;
}

}  // namespace tolm::transport::security

extern "C" {

int tolm_bud_crypto_seal(TolmBudCrypto* c, const uint8_t* header, uint64_t header_length,
                         const uint8_t* payload, uint64_t payload_length, uint8_t* out,
                         uint64_t capacity, uint64_t* sealed_length) {
    if (payload == nullptr && payload_length != 0) return TOLM_BUD_ERR_INVALID;
    const TolmBudSendPart part{payload, payload_length};
    return seal_common(c, false, header, header_length, &part, 1, out, capacity, sealed_length);
}

int tolm_bud_crypto_seal_parts(TolmBudCrypto* c, const uint8_t* header, uint64_t header_length,
                               const TolmBudSendPart* parts, uint64_t count, uint8_t* out,
                               uint64_t capacity, uint64_t* sealed_length) {
    return seal_common(c, false, header, header_length, parts, count, out, capacity, sealed_length);
}

int tolm_bud_crypto_seal_early(TolmBudCrypto* c, const uint8_t* header, uint64_t header_length,
                               const uint8_t* payload, uint64_t payload_length, uint8_t* out,
                               uint64_t capacity, uint64_t* sealed_length) {
    if (payload == nullptr && payload_length != 0) return TOLM_BUD_ERR_INVALID;
    const TolmBudSendPart part{payload, payload_length};
    return seal_common(c, true, header, header_length, &part, 1, out, capacity, sealed_length);
}

int tolm_bud_crypto_seal_early_parts(TolmBudCrypto* c, const uint8_t* header,
                                     uint64_t header_length, const TolmBudSendPart* parts,
                                     uint64_t count, uint8_t* out, uint64_t capacity,
                                     uint64_t* sealed_length) {
    return seal_common(c, true, header, header_length, parts, count, out, capacity, sealed_length);
}

int tolm_bud_crypto_open(TolmBudCrypto* c, const uint8_t* header, uint64_t header_length,
                         const uint8_t* sealed, uint64_t sealed_length, uint8_t* out,
                         uint64_t capacity, uint64_t* payload_length) {
    return open_common(c, false, OpenMode::Record, header, header_length, sealed, sealed_length,
                       out, capacity, payload_length);
}

int tolm_bud_crypto_probe_open(TolmBudCrypto* c, const uint8_t* header, uint64_t header_length,
                               const uint8_t* sealed, uint64_t sealed_length, uint8_t* out,
                               uint64_t capacity, uint64_t* payload_length) {
    return open_common(c, false, OpenMode::Probe, header, header_length, sealed, sealed_length, out,
                       capacity, payload_length);
}

int tolm_bud_crypto_probe_open_allow_replay(TolmBudCrypto* c, const uint8_t* header,
                                            uint64_t header_length, const uint8_t* sealed,
                                            uint64_t sealed_length, uint8_t* out, uint64_t capacity,
                                            uint64_t* payload_length) {
    return open_common(c, false, OpenMode::ProbeAllowReplay, header, header_length, sealed,
                       sealed_length, out, capacity, payload_length);
}

int tolm_bud_crypto_open_early(TolmBudCrypto* c, const uint8_t* header, uint64_t header_length,
                               const uint8_t* sealed, uint64_t sealed_length, uint8_t* out,
                               uint64_t capacity, uint64_t* payload_length) {
    return open_common(c, true, OpenMode::Record, header, header_length, sealed, sealed_length, out,
                       capacity, payload_length);
}

}  // extern "C"
