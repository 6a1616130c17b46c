#pragma once

// TURN message layer: requests, attribute walking, XOR addresses and the long-term
// credential mechanism with message integrity (classic HMAC-SHA1 or SHA-256).

#include <cstdint>
#include <string>
#include <vector>

#include "transport/net/bud_socket.h"

namespace tolm::transport::turn {

using Bytes = std::vector<uint8_t>;

enum : uint16_t {
    kMethodAllocate = 0x0003,
    kMethodRefresh = 0x0004,
    kMethodChannelBind = 0x0009,
    kDataIndication = 0x0017,
    kSuccessBit = 0x0100,
    kErrorBits = 0x0110,

    kAttrUsername = 0x0006,
    kAttrMessageIntegrity = 0x0008,
    kAttrErrorCode = 0x0009,
    kAttrChannelNumber = 0x000C,
    kAttrLifetime = 0x000D,
    kAttrXorPeerAddress = 0x0012,
    kAttrData = 0x0013,
    kAttrRealm = 0x0014,
    kAttrNonce = 0x0015,
    kAttrXorRelayedAddress = 0x0016,
    kAttrRequestedTransport = 0x0019,
    kAttrMessageIntegritySha256 = 0x001C,
    kAttrPasswordAlgorithm = 0x001D,
    kAttrUserhash = 0x001E,
    kAttrPasswordAlgorithms = 0x8002,
    kAttrFingerprint = 0x8028,
};

inline constexpr uint32_t kMagicCookie = 0x2112A442u;

struct Attribute {
    uint16_t type;
    uint64_t offset;
    uint64_t length;
};

void put32(Bytes& out, uint32_t value);
void attr(Bytes& out, uint16_t type, const void* value, size_t length);
void attr32(Bytes& out, uint16_t type, uint32_t value);
void address_attr(Bytes& out, uint16_t type, const TolmBudEndpoint& endpoint);

// Checks the header and lists the attributes; false for a malformed message.
bool attributes(const Bytes& message, std::vector<Attribute>* out);
// The attribute of this type when it occurs exactly once.
const Attribute* find_single(const std::vector<Attribute>& list, uint16_t type);
bool decode_address(const Bytes& message, const std::vector<Attribute>& list, uint16_t type,
                    TolmBudEndpoint* out);
// The error code of an error response; -1 when ERROR-CODE is missing or short.
int error_code(const Bytes& message, const std::vector<Attribute>& list);
uint16_t message_type(const Bytes& message);

// The long-term credential state of one client.
class Credentials {
  public:
    Credentials(std::string user, std::string password);
    ~Credentials();
    Credentials(const Credentials&) = delete;
    Credentials& operator=(const Credentials&) = delete;

    // The encoded request; empty (and failed() set) when the random source or a digest fails.
    Bytes request(uint16_t method, const Bytes& attribute_bytes, bool authenticated);
    bool integrity(const Bytes& message, const std::vector<Attribute>& list) const;
    bool challenge(const Bytes& message, const std::vector<Attribute>& list, bool first);
    bool derive_key();

    bool key_ready() const { return key_ready_; }
    bool failed() const { return failed_; }
    bool sha256_mode() const { return sha256_mode_; }
    bool user_hash() const { return user_hash_; }
    size_t key_length() const { return key_length_; }
    const std::string& realm() const { return realm_; }
    const std::string& nonce() const { return nonce_; }

  private:
    bool hmac(const uint8_t* data, size_t length, uint8_t* out, size_t* out_length) const;

    std::string user_;
    std::string password_;
    std::string realm_;
    std::string nonce_;
    uint8_t key_[32] = {};
    size_t key_length_ = 16;
    bool sha256_mode_ = false;
    bool user_hash_ = false;
    uint16_t password_algorithm_ = 1;
    Bytes password_algorithms_;
    bool key_ready_ = false;
    bool failed_ = false;
};

}  // namespace tolm::transport::turn
