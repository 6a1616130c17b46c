#include "transport/turn/turn_messages.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>

#include "transport/codec/bytes.h"

namespace tolm::transport::turn {

using tolm::codec::get_u16be;
using tolm::codec::get_u32be;

namespace {

constexpr char kNonceCookie[] = "obMatJos2";
constexpr size_t kNonceCookieLength = 9;
constexpr size_t kMaxRealm = 1024;
constexpr size_t kMaxNonce = 4096;
constexpr size_t kMaxAlgorithms = 1024;

void set_length(Bytes& m, size_t length) {
    m[2] = static_cast<uint8_t>(length >> 8);
    m[3] = static_cast<uint8_t>(length);
}

std::string text_of(const Bytes& m, const Attribute& a) {
    return std::string(reinterpret_cast<const char*>(m.data() + a.offset), a.length);
}

bool digest(const EVP_MD* md, const std::string& text, uint8_t* out, size_t expected) {
    unsigned int len = 0;
    return EVP_Digest(text.data(), text.size(), out, &len, md, nullptr) == 1 && len == expected;
}

}  // namespace

void put32(Bytes& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(value >> shift));
}

void attr(Bytes& out, uint16_t type, const void* value, size_t length) {
    out.push_back(static_cast<uint8_t>(type >> 8));
    out.push_back(static_cast<uint8_t>(type));
    out.push_back(static_cast<uint8_t>(length >> 8));
    out.push_back(static_cast<uint8_t>(length));
    const auto* v = static_cast<const uint8_t*>(value);
    if (length > 0) out.insert(out.end(), v, v + length);
    while (out.size() % 4 != 0) out.push_back(0);
}

void attr32(Bytes& out, uint16_t type, uint32_t value) {
    uint8_t v[4];
    tolm::codec::put_u32be(v, value);
    attr(out, type, v, 4);
}

void address_attr(Bytes& out, uint16_t type, const TolmBudEndpoint& endpoint) {
    uint8_t v[8] = {0, 0x01};
    uint8_t addr[4], port[2];
    std::memcpy(addr, &endpoint.ipv4, 4);
    std::memcpy(port, &endpoint.port, 2);
    tolm::codec::put_u16be(v + 2, get_u16be(port) ^ 0x2112);
    tolm::codec::put_u32be(v + 4, get_u32be(addr) ^ kMagicCookie);
    attr(out, type, v, 8);
}

bool attributes(const Bytes& m, std::vector<Attribute>* out) {
    out->clear();
    if (m.size() < 20 || m[0] > 0x3F || get_u32be(m.data() + 4) != kMagicCookie ||
        m.size() % 4 != 0 || get_u16be(m.data() + 2) + 20u != m.size()) {
        return false;
    }
    size_t at = 20;
    while (at < m.size()) {
        if (m.size() - at < 4) return false;
        const uint16_t type = get_u16be(m.data() + at);
        const uint64_t length = get_u16be(m.data() + at + 2);
        const uint64_t padded = (length + 3) & ~uint64_t{3};
        if (padded > m.size() - at - 4) return false;
        out->push_back({type, at + 4, length});
        at += 4 + padded;
    }
    return at == m.size();
}

const Attribute* find_single(const std::vector<Attribute>& list, uint16_t type) {
    const Attribute* found = nullptr;
    for (const Attribute& a : list) {
        if (a.type != type) continue;
        if (found != nullptr) return nullptr;
        found = &a;
    }
    return found;
}

bool decode_address(const Bytes& m, const std::vector<Attribute>& list, uint16_t type,
                    TolmBudEndpoint* out) {
    const Attribute* a = find_single(list, type);
    if (a == nullptr || a->length != 8) return false;
    const uint8_t* v = m.data() + a->offset;
    if (v[0] != 0 || v[1] != 1) return false;
    const uint16_t port = get_u16be(v + 2) ^ 0x2112;
    const uint32_t address = get_u32be(v + 4) ^ kMagicCookie;
    const uint8_t first = static_cast<uint8_t>(address >> 24);
    if (port == 0 || first < 1 || first > 223) return false;
    std::memset(out, 0, sizeof(*out));
    out->family = TOLM_BUD_FAMILY_IPV4;
    uint8_t addr[4];
    tolm::codec::put_u32be(addr, address);
    std::memcpy(&out->ipv4, addr, 4);
    uint8_t p[2];
    tolm::codec::put_u16be(p, port);
    std::memcpy(&out->port, p, 2);
    return true;
}

int error_code(const Bytes& m, const std::vector<Attribute>& list) {
    const Attribute* a = find_single(list, kAttrErrorCode);
    if (a == nullptr || a->length < 4) return -1;
    const uint8_t* v = m.data() + a->offset;
    return (v[2] & 7) * 100 + v[3];
}

uint16_t message_type(const Bytes& m) {
    return m.size() >= 2 ? get_u16be(m.data()) : 0;
}

Credentials::Credentials(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)) {}

Credentials::~Credentials() {
    OPENSSL_cleanse(password_.data(), password_.size());
    OPENSSL_cleanse(key_, sizeof(key_));
}

bool Credentials::hmac(const uint8_t* data, size_t length, uint8_t* out, size_t* out_length) const {
    unsigned int len = 0;
    const EVP_MD* md = sha256_mode_ ? EVP_sha256() : EVP_sha1();
    if (HMAC(md, key_, static_cast<int>(key_length_), data, length, out, &len) == nullptr) {
        return false;
    }
    *out_length = len;
    return len == (sha256_mode_ ? 32u : 20u);
}

Bytes Credentials::request(uint16_t method, const Bytes& attribute_bytes, bool authenticated) {
    Bytes m = {static_cast<uint8_t>(method >> 8), static_cast<uint8_t>(method), 0, 0};
    put32(m, kMagicCookie);
    m.resize(20);
    if (RAND_bytes(m.data() + 8, 12) != 1) {
        failed_ = true;
        return {};
    }
    m.insert(m.end(), attribute_bytes.begin(), attribute_bytes.end());
    if (authenticated) {
        if (user_hash_) {
            uint8_t hash[32];
            if (!digest(EVP_sha256(), user_ + ":" + realm_, hash, 32)) {
                failed_ = true;
                return {};
            }
            attr(m, kAttrUserhash, hash, 32);
        } else {
            attr(m, kAttrUsername, user_.data(), user_.size());
        }
        attr(m, kAttrRealm, realm_.data(), realm_.size());
        attr(m, kAttrNonce, nonce_.data(), nonce_.size());
        if (!password_algorithms_.empty()) {
            attr(m, kAttrPasswordAlgorithms, password_algorithms_.data(),
                 password_algorithms_.size());
            uint8_t chosen[4] = {static_cast<uint8_t>(password_algorithm_ >> 8),
                                 static_cast<uint8_t>(password_algorithm_), 0, 0};
            attr(m, kAttrPasswordAlgorithm, chosen, 4);
        }
        const size_t mac_size = sha256_mode_ ? 32 : 20;
        set_length(m, m.size() - 20 + 4 + mac_size);
        uint8_t mac[32];
        size_t mac_length = 0;
        if (!hmac(m.data(), m.size(), mac, &mac_length)) {
            failed_ = true;
            return {};
        }
        attr(m, sha256_mode_ ? kAttrMessageIntegritySha256 : kAttrMessageIntegrity, mac,
             mac_length);
    }
    set_length(m, m.size() - 20);
    return m;
}

namespace {

// Verifies one integrity attribute type under a key and mode.
bool verify_with(const Bytes& m, const std::vector<Attribute>& list, uint16_t type,
                 const uint8_t* key, size_t key_length) {
    const Attribute* a = find_single(list, type);
    const size_t mac_size = type == kAttrMessageIntegritySha256 ? 32 : 20;
    if (a == nullptr || a->length != mac_size || a->offset < 24) return false;
    for (const Attribute& other : list) {
        if (other.offset > a->offset && !(other.type == kAttrFingerprint && other.length == 4)) {
            return false;
        }
    }
    Bytes copy(m.begin(), m.begin() + static_cast<long>(a->offset - 4));
    set_length(copy, a->offset + a->length - 20);
    uint8_t mac[32];
    unsigned int len = 0;
    const EVP_MD* md = mac_size == 32 ? EVP_sha256() : EVP_sha1();
    if (HMAC(md, key, static_cast<int>(key_length), copy.data(), copy.size(), mac, &len) ==
            nullptr ||
        len != mac_size) {
        return false;
    }
    return CRYPTO_memcmp(mac, m.data() + a->offset, mac_size) == 0;
}

}  // namespace

bool Credentials::integrity(const Bytes& m, const std::vector<Attribute>& list) const {
    if (list.empty() || !key_ready_) return false;
    return verify_with(m, list, sha256_mode_ ? kAttrMessageIntegritySha256 : kAttrMessageIntegrity,
                       key_, key_length_);
}

bool Credentials::challenge(const Bytes& m, const std::vector<Attribute>& list, bool first) {
    const Attribute* realm = find_single(list, kAttrRealm);
    const Attribute* nonce = find_single(list, kAttrNonce);
    if (realm == nullptr || nonce == nullptr || realm->length < 1 || realm->length > kMaxRealm ||
        nonce->length < 1 || nonce->length > kMaxNonce) {
        return false;
    }
    const std::string realm_text = text_of(m, *realm);
    const std::string nonce_text = text_of(m, *nonce);
    if (!first) {
        if (realm_text != realm_) return false;
        const Attribute* classic = find_single(list, kAttrMessageIntegrity);
        const Attribute* modern = find_single(list, kAttrMessageIntegritySha256);
        const uint16_t type = classic  ? kAttrMessageIntegrity
                              : modern ? kAttrMessageIntegritySha256
                                       : 0;
        if (type != 0 && (!key_ready_ || !verify_with(m, list, type, key_, key_length_))) {
            return false;
        }
    }
    uint8_t features = 0;
    if (nonce_text.compare(0, kNonceCookieLength, kNonceCookie) == 0) {
        if (nonce_text.size() <= 12) return false;
        uint8_t decoded[4] = {};
        if (EVP_DecodeBlock(decoded, reinterpret_cast<const uint8_t*>(nonce_text.data()) + 9, 4) !=
            3) {
            return false;
        }
        features = decoded[0];
    }
    const Attribute* algorithms = find_single(list, kAttrPasswordAlgorithms);
    if ((features & 0x80) && algorithms == nullptr) return false;
    if (!first && algorithms == nullptr && !password_algorithms_.empty()) return false;
    if (algorithms != nullptr) {
        if (algorithms->length < 1 || algorithms->length > kMaxAlgorithms) return false;
        const uint8_t* v = m.data() + algorithms->offset;
        uint64_t at = 0;
        int chosen = -1;
        while (at < algorithms->length) {
            if (algorithms->length - at < 4) return false;
            const uint16_t algorithm = get_u16be(v + at);
            const uint64_t params = get_u16be(v + at + 2);
            const uint64_t padded = (params + 3) & ~uint64_t{3};
            if (padded > algorithms->length - at - 4) return false;
            if (chosen < 0 && params == 0 && (algorithm == 1 || algorithm == 2)) chosen = algorithm;
            at += 4 + padded;
        }
        if (chosen < 0) return false;
        password_algorithms_.assign(v, v + algorithms->length);
        password_algorithm_ = static_cast<uint16_t>(chosen);
        sha256_mode_ = true;
    }
    user_hash_ = (features & 0x40) != 0;
    realm_ = realm_text;
    nonce_ = nonce_text;
    return derive_key();
}

bool Credentials::derive_key() {
    std::string text = user_ + ":" + realm_ + ":" + password_;
    const bool sha256 = password_algorithm_ == 2;
    const size_t length = sha256 ? 32 : 16;
    key_ready_ = digest(sha256 ? EVP_sha256() : EVP_md5(), text, key_, length);
    key_length_ = length;
    OPENSSL_cleanse(text.data(), text.size());
    return key_ready_;
}

}  // namespace tolm::transport::turn
