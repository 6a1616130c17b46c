#include "transport/security/bud_ticket.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <string>

#include "transport/security/bud_crypto.h"
#include "transport/security/bud_primitives.h"
#include "transport/security/bud_secret_file.h"

namespace sec = tolm::transport::security;
using sec::Bytes;

namespace {

constexpr size_t kContents = 46;
constexpr uint8_t kTicketAad = 0x01;
constexpr uint8_t kTicketFormat = 1;
constexpr size_t kMaxCachedTicket = 256;
constexpr size_t kMaxCacheFile = kMaxCachedTicket + 36;

// "<folder>/bud_psk_cache/by_fp/<64 hex>.ticket"; empty when a piece is too long.
std::string psk_fp_path(const char* folder, const uint8_t fp[32], std::string* subfolder) {
    const std::string base = folder;
    if (base.size() > 497) return {};
    const std::string cache = sec::join_path(base, "bud_psk_cache");
    const std::string by_fp = sec::join_path(cache, "by_fp");
    if (by_fp.size() > 505) return {};
    static const char digits[] = "0123456789abcdef";
    std::string name;
    for (int i = 0; i < 32; ++i) {
        name += digits[fp[i] >> 4];
        name += digits[fp[i] & 15];
    }
    const std::string path = sec::join_path(by_fp, name + ".ticket");
    if (path.size() > TOLM_BUD_PSK_CACHE_PATH_MAX) return {};
    if (subfolder != nullptr) *subfolder = cache;
    return path;
}

}  // namespace

extern "C" {

int tolm_bud_ticket_seal(const uint8_t key[32], uint8_t cipher, uint64_t issue_time,
                         uint32_t lifetime, const uint8_t psk[32], uint8_t out[74]) {
    if (key == nullptr || psk == nullptr || out == nullptr) return TOLM_BUD_ERR_INVALID;
    if (tolm_bud_crypto_initialize() != TOLM_BUD_OK) return TOLM_BUD_ERR_SYSTEM;
    uint8_t contents[kContents];
    contents[0] = kTicketFormat;
    contents[1] = cipher;
    tolm::codec::put_u64be(contents + 2, issue_time);
    tolm::codec::put_u32be(contents + 10, lifetime);
    std::memcpy(contents + 14, psk, 32);
    int rc = RAND_bytes(out, 12) == 1 ? TOLM_BUD_OK : TOLM_BUD_ERR_SYSTEM;
    if (rc == TOLM_BUD_OK) {
        sec::AeadSlot slot;
        const sec::AeadPart part{contents, kContents};
        rc = sec::aead_encrypt(slot, sec::kCipherChaCha20Poly1305, key, out,
                               {Bytes(&kTicketAad, 1)}, &part, 1, out + 12, out + 12 + kContents);
        sec::aead_slot_free(slot);
    }
    OPENSSL_cleanse(contents, sizeof(contents));
    return rc;
}

int tolm_bud_ticket_open(const uint8_t key[32], const uint8_t* ticket, uint64_t ticket_length,
                         uint64_t now, uint8_t* cipher, uint64_t* issue_time, uint32_t* lifetime,
                         uint8_t psk[32]) {
    if (key == nullptr || ticket == nullptr || psk == nullptr ||
        ticket_length != TOLM_BUD_TICKET_SIZE) {
        return TOLM_BUD_ERR_INVALID;
    }
    if (tolm_bud_crypto_initialize() != TOLM_BUD_OK) return TOLM_BUD_ERR_SYSTEM;
    uint8_t contents[kContents];
    int rc =
        sec::aead_decrypt_once(sec::kCipherChaCha20Poly1305, key, ticket, {Bytes(&kTicketAad, 1)},
                               ticket + 12, kContents, ticket + 12 + kContents, contents);
    if (rc == TOLM_BUD_OK && contents[0] != kTicketFormat) rc = TOLM_BUD_ERR_INVALID;
    const uint64_t issued = tolm::codec::get_u64be(contents + 2);
    const uint32_t life = tolm::codec::get_u32be(contents + 10);
    // Still good in the very second issue time + lifetime; an overflowing sum never expires.
    if (rc == TOLM_BUD_OK && now != 0 && life != 0 && issued <= UINT64_MAX - life &&
        issued + life < now) {
        rc = TOLM_BUD_ERR_INVALID;
    }
    if (rc == TOLM_BUD_OK) {
        if (cipher != nullptr) *cipher = contents[1];
        if (issue_time != nullptr) *issue_time = issued;
        if (lifetime != nullptr) *lifetime = life;
        std::memcpy(psk, contents + 14, 32);
    }
    OPENSSL_cleanse(contents, sizeof(contents));
    return rc;
}

int tolm_bud_tek_default_paths(const char* directory, char* path) {
    if (path == nullptr) return TOLM_BUD_ERR_INVALID;
    std::memset(path, 0, TOLM_BUD_TEK_PATH_MAX);
    if (directory == nullptr || directory[0] == '\0') return TOLM_BUD_ERR_INVALID;
    if (std::strlen(directory) > 246) return TOLM_BUD_ERR_TOO_SMALL;
    const std::string joined = sec::join_path(directory, "bud_tek.seed");
    std::memcpy(path, joined.c_str(), joined.size() + 1);
    return TOLM_BUD_OK;
}

int tolm_bud_tek_load_or_generate(const char* path, uint8_t key[32], uint32_t* generated) {
    if (generated != nullptr) *generated = 0;
    if (path == nullptr || key == nullptr || path[0] == '\0') return TOLM_BUD_ERR_INVALID;
    if (std::strlen(path) > 262) return TOLM_BUD_ERR_TOO_SMALL;
    if (sec::read_secret_prefix(path, key, 32) == TOLM_BUD_OK) return TOLM_BUD_OK;
    // A missing, unreadable or short file gets a new key; one that cannot be stored
    // is never used.
    if (RAND_bytes(key, 32) != 1 || sec::write_secret_atomic(path, key, 32) != TOLM_BUD_OK) {
        OPENSSL_cleanse(key, 32);
        return TOLM_BUD_ERR_SYSTEM;
    }
    if (generated != nullptr) *generated = 1;
    return TOLM_BUD_OK;
}

int tolm_bud_psk_cache_create(const char* folder, TolmBudPskCache** out) {
    if (out == nullptr) return TOLM_BUD_ERR_INVALID;
    *out = nullptr;
    if (folder == nullptr || folder[0] == '\0') return TOLM_BUD_ERR_INVALID;
    const size_t len = std::strlen(folder);
    if (len > TOLM_BUD_PSK_CACHE_PATH_MAX) return TOLM_BUD_ERR_TOO_SMALL;
    auto* cache = new (std::nothrow) TolmBudPskCache();
    if (cache == nullptr) return TOLM_BUD_ERR_NO_MEMORY;
    std::memcpy(cache->folder, folder, len + 1);
    *out = cache;
    return TOLM_BUD_OK;
}

void tolm_bud_psk_cache_destroy(TolmBudPskCache* cache) {
    delete cache;
}

int tolm_bud_psk_cache_save_initiator_ticket(const char* folder, const uint8_t fingerprint[32],
                                             const uint8_t* ticket, uint64_t ticket_length,
                                             const uint8_t psk[32]) {
    if (folder == nullptr || fingerprint == nullptr || ticket == nullptr || psk == nullptr ||
        ticket_length < 1 || ticket_length > kMaxCachedTicket) {
        return TOLM_BUD_ERR_INVALID;
    }
    std::string cache_folder;
    const std::string path = psk_fp_path(folder, fingerprint, &cache_folder);
    if (path.empty()) return TOLM_BUD_ERR_TOO_SMALL;
    sec::make_private_folder(cache_folder);
    sec::make_private_folder(sec::join_path(cache_folder, "by_fp"));
    uint8_t image[kMaxCacheFile];
    tolm::codec::put_u32be(image, static_cast<uint32_t>(ticket_length));
    std::memcpy(image + 4, ticket, ticket_length);
    std::memcpy(image + 4 + ticket_length, psk, 32);
    const int rc = sec::write_secret_atomic(path.c_str(), image, ticket_length + 36);
    OPENSSL_cleanse(image, sizeof(image));
    return rc;
}

int tolm_bud_psk_cache_load_initiator_ticket(const char* folder, const uint8_t fingerprint[32],
                                             uint8_t* ticket, uint64_t* ticket_length,
                                             uint8_t psk[32]) {
    if (folder == nullptr || fingerprint == nullptr || ticket == nullptr ||
        ticket_length == nullptr || psk == nullptr) {
        return TOLM_BUD_ERR_INVALID;
    }
    const std::string path = psk_fp_path(folder, fingerprint, nullptr);
    if (path.empty()) return TOLM_BUD_ERR_TOO_SMALL;
    std::string image;
    int rc = sec::read_secret_file(path.c_str(), kMaxCacheFile, &image);
    if (rc != TOLM_BUD_OK) return rc;
    const auto* bytes = reinterpret_cast<const uint8_t*>(image.data());
    const uint32_t n = image.size() > 35 ? tolm::codec::get_u32be(bytes) : 0;
    if (n < 1 || n > kMaxCachedTicket || image.size() != n + 36) {
        rc = TOLM_BUD_ERR_SYSTEM;
    } else {
        const uint64_t capacity = *ticket_length;
        *ticket_length = n;
        if (capacity < n) {
            rc = TOLM_BUD_ERR_TOO_SMALL;
        } else {
            std::memcpy(ticket, bytes + 4, n);
            std::memcpy(psk, bytes + 4 + n, 32);
        }
    }
    OPENSSL_cleanse(image.data(), image.size());
    return rc;
}

void tolm_bud_psk_cache_delete_initiator(const char* folder, const uint8_t fingerprint[32]) {
    if (folder == nullptr || fingerprint == nullptr) return;
    const std::string path = psk_fp_path(folder, fingerprint, nullptr);
    if (!path.empty()) (void)::unlink(path.c_str());
}

}  // extern "C"
