#include "transport/stun/stun.h"

#include <arpa/inet.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>

#include "transport/codec/bytes.h"

using tolm::codec::get_u16be;
using tolm::codec::get_u32be;
using tolm::codec::get_u64be;
using tolm::codec::put_u16be;
using tolm::codec::put_u32be;
using tolm::codec::put_u64be;

namespace {

constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint16_t kMappedAddress = 0x0001;
constexpr uint16_t kXorMappedAddress = 0x0020;
constexpr uint16_t kPunchAttribute = 0xC001;
constexpr uint8_t kPunchTag[4] = {'T', 'P', 'C', 'P'};
constexpr uint16_t kPortMask = 0x2112;

void write_header(uint8_t* out, uint16_t type, uint16_t length, const uint8_t id[12]) {
    put_u16be(out, type);
    put_u16be(out + 2, length);
    put_u32be(out + 4, TOLM_STUN_MAGIC_COOKIE);
    std::memcpy(out + 8, id, 12);
}

// Header tests shared by the decoders; -1 for another type or cookie, -3 for a bad length.
int check_header(const uint8_t* d, uint64_t length, uint16_t type) {
    if (d == nullptr || length < TOLM_STUN_HEADER_SIZE || get_u16be(d) != type ||
        get_u32be(d + 4) != TOLM_STUN_MAGIC_COOKIE) {
        return TOLM_BUD_ERR_INVALID;
    }
    const uint16_t body = get_u16be(d + 2);
    if (body % 4 != 0 || TOLM_STUN_HEADER_SIZE + uint64_t{body} > length) {
        return TOLM_BUD_ERR_TOO_SMALL;
    }
    return TOLM_BUD_OK;
}

// Walks the attributes; visit returns true to stop. -3 for an attribute that overruns.
template <typename Visit>
int walk_attributes(const uint8_t* d, Visit visit) {
    const uint64_t end = TOLM_STUN_HEADER_SIZE + uint64_t{get_u16be(d + 2)};
    uint64_t at = TOLM_STUN_HEADER_SIZE;
    while (end - at >= 4) {
        const uint16_t type = get_u16be(d + at);
        const uint16_t len = get_u16be(d + at + 2);
        const uint64_t padded = (uint64_t{len} + 3) & ~uint64_t{3};
        if (padded > end - at - 4) return TOLM_BUD_ERR_TOO_SMALL;
        if (visit(type, len, d + at + 4)) return TOLM_BUD_OK;
        at += 4 + padded;
    }
    return TOLM_BUD_OK;
}

void fill_text(TolmStunMappedAddress* out) {
    const auto* b = reinterpret_cast<const uint8_t*>(&out->address);
    std::snprintf(out->text, sizeof(out->text), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

int response_header(const uint8_t* expected_id, const uint8_t* d, uint64_t length) {
    if (expected_id == nullptr) return TOLM_BUD_ERR_INVALID;
    const int rc = check_header(d, length, kBindingSuccess);
    if (rc == TOLM_BUD_ERR_INVALID) return rc;
    if (std::memcmp(d + 8, expected_id, 12) != 0) return TOLM_BUD_ERR_INVALID;
    if (rc != TOLM_BUD_OK) return rc;
    if (get_u16be(d + 2) == 0) return TOLM_BUD_ERR_NOT_NOW;
    return TOLM_BUD_OK;
}

}  // namespace

namespace tolm::transport::stun {

bool make_transaction_id(uint8_t out[12]) {
    return RAND_bytes(out, 12) == 1;
}

}  // namespace tolm::transport::stun

extern "C" {

int tolm_stun_encode_binding_request(const uint8_t transaction_id[12], uint8_t* buffer,
                                     uint64_t capacity, uint64_t* length) {
    return tolm_stun_encode_binding_request_ex(transaction_id, nullptr, buffer, capacity, length);
}

int tolm_stun_encode_binding_request_ex(const uint8_t transaction_id[12],
                                        const TolmPunchAttribute* punch, uint8_t* buffer,
                                        uint64_t capacity, uint64_t* length) {
    const uint64_t size = punch ? TOLM_STUN_PUNCH_REQUEST_SIZE : TOLM_STUN_HEADER_SIZE;
    if (length != nullptr) *length = size;
    if (transaction_id == nullptr || buffer == nullptr || length == nullptr) {
        return TOLM_BUD_ERR_INVALID;
    }
    if (capacity < size) return TOLM_BUD_ERR_TOO_SMALL;
    write_header(buffer, kBindingRequest, punch ? 24 : 0, transaction_id);
    if (punch != nullptr) {
        uint8_t* a = buffer + 20;
        put_u16be(a, kPunchAttribute);
        put_u16be(a + 2, 20);
        std::memcpy(a + 4, kPunchTag, 4);
        a[8] = 1;
        a[9] = static_cast<uint8_t>((punch->flag_a ? 2 : 0) | (punch->flag_b ? 1 : 0));
        a[10] = punch->kind;
        a[11] = 0;
        put_u32be(a + 12, punch->punch_id);
        put_u64be(a + 16, punch->punch_token);
    }
    return TOLM_BUD_OK;
}

int tolm_stun_decode_binding_request(const uint8_t* datagram, uint64_t length,
                                     TolmStunBindingRequestInfo* info) {
    if (info == nullptr) return TOLM_BUD_ERR_INVALID;
    const int rc = check_header(datagram, length, kBindingRequest);
    if (rc != TOLM_BUD_OK) return rc;
    std::memset(info, 0, sizeof(*info));
    std::memcpy(info->transaction_id, datagram + 8, 12);
    return walk_attributes(datagram, [info](uint16_t type, uint16_t len, const uint8_t* v) {
        if (type == kPunchAttribute && len >= 20 && std::memcmp(v, kPunchTag, 4) == 0 &&
            v[4] == 1) {
            info->flag_a = (v[5] >> 1) & 1;
            info->flag_b = v[5] & 1;
            info->kind = v[6];
            info->punch_id = get_u32be(v + 8);
            info->punch_token = get_u64be(v + 12);
            info->attribute_present = 1;
        }
        return false;
    });
}

int tolm_stun_encode_binding_success_response(const TolmStunBindingRequestInfo* request,
                                              uint32_t address, uint16_t port, uint8_t* buffer,
                                              uint64_t capacity, uint64_t* length) {
    if (length != nullptr) *length = TOLM_STUN_RESPONSE_IPV4_SIZE;
    if (request == nullptr || buffer == nullptr || length == nullptr) return TOLM_BUD_ERR_INVALID;
    if (capacity < TOLM_STUN_RESPONSE_IPV4_SIZE) return TOLM_BUD_ERR_TOO_SMALL;
    write_header(buffer, kBindingSuccess, 12, request->transaction_id);
    uint8_t* a = buffer + 20;
    put_u16be(a, kXorMappedAddress);
    put_u16be(a + 2, 8);
    a[4] = 0;
    a[5] = 0x01;
    put_u16be(a + 6, port ^ kPortMask);
    uint8_t addr[4];
    std::memcpy(addr, &address, 4);
    put_u32be(a + 8, get_u32be(addr) ^ TOLM_STUN_MAGIC_COOKIE);
    return TOLM_BUD_OK;
}

int tolm_stun_encode_binding_success_response_ipv6(const TolmStunBindingRequestInfo* request,
                                                   const uint8_t address[16], uint16_t port,
                                                   uint8_t* buffer, uint64_t capacity,
                                                   uint64_t* length) {
    if (length != nullptr) *length = TOLM_STUN_RESPONSE_IPV6_SIZE;
    if (request == nullptr || address == nullptr || buffer == nullptr || length == nullptr) {
        return TOLM_BUD_ERR_INVALID;
    }
    if (capacity < TOLM_STUN_RESPONSE_IPV6_SIZE) return TOLM_BUD_ERR_TOO_SMALL;
    write_header(buffer, kBindingSuccess, 24, request->transaction_id);
    uint8_t* a = buffer + 20;
    put_u16be(a, kXorMappedAddress);
    put_u16be(a + 2, 20);
    a[4] = 0;
    a[5] = 0x02;
    put_u16be(a + 6, port ^ kPortMask);
    // The mask is the cookie followed by the transaction id: bytes 4..19 of the header.
    for (int i = 0; i < 16; ++i) a[8 + i] = address[i] ^ buffer[4 + i];
    return TOLM_BUD_OK;
}

int tolm_stun_encode_binding_success_for_bud_endpoint(const TolmStunBindingRequestInfo* request,
                                                      const TolmBudEndpoint* endpoint,
                                                      uint8_t buffer[44], uint64_t* length) {
    if (endpoint == nullptr || !tolm_bud_endpoint_is_valid(endpoint)) return TOLM_BUD_ERR_INVALID;
    if (endpoint->family == TOLM_BUD_FAMILY_IPV6) {
        return tolm_stun_encode_binding_success_response_ipv6(
            request, endpoint->ipv6, ntohs(endpoint->port), buffer, 44, length);
    }
    return tolm_stun_encode_binding_success_response(request, endpoint->ipv4, ntohs(endpoint->port),
                                                     buffer, 44, length);
}

int tolm_stun_decode_binding_response(const uint8_t expected_transaction_id[12],
                                      const uint8_t* datagram, uint64_t length,
                                      TolmStunMappedAddress* out) {
    if (out == nullptr) return TOLM_BUD_ERR_INVALID;
    int rc = response_header(expected_transaction_id, datagram, length);
    if (rc != TOLM_BUD_OK) return rc;
    bool have_xor = false, have_plain = false, foreign_xor = false;
    uint32_t address = 0;
    uint16_t port = 0;
    rc = walk_attributes(datagram, [&](uint16_t type, uint16_t len, const uint8_t* v) {
        if (type == kXorMappedAddress) {
            if (len != 8 || v[1] != 0x01) {
                foreign_xor = true;
                return true;
            }
            port = get_u16be(v + 2) ^ kPortMask;
            address = htonl(get_u32be(v + 4) ^ TOLM_STUN_MAGIC_COOKIE);
            have_xor = true;
            return true;
        }
        if (type == kMappedAddress && len == 8 && v[1] == 0x01) {
            port = get_u16be(v + 2);
            address = htonl(get_u32be(v + 4));
            have_plain = true;
        }
        return false;
    });
    if (rc != TOLM_BUD_OK) return rc;
    if (foreign_xor) return TOLM_BUD_ERR_INVALID;
    if (!have_xor && !have_plain) return TOLM_BUD_ERR_NOT_NOW;
    std::memset(out, 0, sizeof(*out));
    out->address = address;
    out->port = port;
    fill_text(out);
    return TOLM_BUD_OK;
}

int tolm_stun_decode_binding_response_ipv6(const uint8_t expected_transaction_id[12],
                                           const uint8_t* datagram, uint64_t length,
                                           uint8_t address[16], uint16_t* port) {
    if (address == nullptr || port == nullptr) return TOLM_BUD_ERR_INVALID;
    int rc = response_header(expected_transaction_id, datagram, length);
    if (rc != TOLM_BUD_OK) return rc;
    bool found = false;
    uint8_t addr[16];
    uint16_t p = 0;
    rc = walk_attributes(datagram, [&](uint16_t type, uint16_t len, const uint8_t* v) {
        if (len != 20 || v[1] != 0x02) return false;
        if (type == kXorMappedAddress) {
            p = get_u16be(v + 2) ^ kPortMask;
            for (int i = 0; i < 16; ++i) addr[i] = v[4 + i] ^ datagram[4 + i];
            found = true;
            return true;
        }
        if (type == kMappedAddress) {
            p = get_u16be(v + 2);
            std::memcpy(addr, v + 4, 16);
            found = true;
        }
        return false;
    });
    if (rc != TOLM_BUD_OK) return rc;
    if (!found) return TOLM_BUD_ERR_NOT_NOW;
    std::memcpy(address, addr, 16);
    *port = p;
    return TOLM_BUD_OK;
}

int tolm_stun_decode_binding_response_for_bud_endpoint(const uint8_t expected_transaction_id[12],
                                                       const uint8_t* datagram, uint64_t length,
                                                       TolmBudEndpoint* out) {
    if (out == nullptr) return TOLM_BUD_ERR_INVALID;
    TolmStunMappedAddress v4{};
    const int rc4 =
        tolm_stun_decode_binding_response(expected_transaction_id, datagram, length, &v4);
    if (rc4 == TOLM_BUD_OK) {
        std::memset(out, 0, sizeof(*out));
        out->family = TOLM_BUD_FAMILY_IPV4;
        out->ipv4 = v4.address;
        out->port = htons(v4.port);
        return TOLM_BUD_OK;
    }
    uint8_t addr[16];
    uint16_t port = 0;
    if (tolm_stun_decode_binding_response_ipv6(expected_transaction_id, datagram, length, addr,
                                               &port) == TOLM_BUD_OK) {
        std::memset(out, 0, sizeof(*out));
        out->family = TOLM_BUD_FAMILY_IPV6;
        std::memcpy(out->ipv6, addr, 16);
        out->port = htons(port);
        return TOLM_BUD_OK;
    }
    return rc4;
}

bool tolm_stun_is_binding_success_response(const uint8_t* datagram, uint64_t length) {
    return check_header(datagram, length, kBindingSuccess) == TOLM_BUD_OK;
}

bool tolm_stun_endpoint_to_string(const TolmStunMappedAddress* mapped, char* buffer,
                                  uint64_t size) {
    if (mapped == nullptr || buffer == nullptr || size == 0) return false;
    const int n =
        std::snprintf(buffer, size, "%s:%u", mapped->text, static_cast<unsigned>(mapped->port));
    return n >= 0 && static_cast<uint64_t>(n) < size;
}

int tolm_stun_analyze_probes(const TolmStunProbeResult* probes, uint8_t count,
                             uint32_t local_address, uint16_t local_port, TolmNatAnalysis* out) {
    if (out == nullptr || (probes == nullptr && count != 0)) return TOLM_BUD_ERR_INVALID;
    std::memset(out, 0, sizeof(*out));
    out->nat_type = TOLM_NAT_BLOCKED;
    if (count == 0) return TOLM_BUD_OK;
    const TolmStunProbeResult* reference = nullptr;
    uint32_t sum = 0;
    for (uint8_t i = 0; i < count; ++i) {
        const TolmStunProbeResult& p = probes[i];
        if (!p.answered || p.mapped.address == 0 || p.mapped.port == 0) continue;
        if (reference == nullptr) {
            reference = &p;
            out->fastest = p.mapped;
            out->lowest_ms = p.elapsed_ms;
            out->same_address = 1;
            out->same_port = 1;
        } else {
            if (p.mapped.address != reference->mapped.address) out->same_address = 0;
            if (p.mapped.port != reference->mapped.port) out->same_port = 0;
            if (p.elapsed_ms < out->lowest_ms || out->lowest_ms == 0) {
                out->lowest_ms = p.elapsed_ms;
                out->fastest = p.mapped;
            }
        }
        out->answered++;
        sum += p.elapsed_ms;
    }
    if (out->answered == 0) return TOLM_BUD_OK;
    out->average_ms = static_cast<uint16_t>(sum / out->answered);
    if (out->answered == 1) {
        out->nat_type = TOLM_NAT_UNKNOWN;
        out->same_address = 0;
        out->same_port = 0;
    } else if (local_address != 0 && local_port != 0 &&
               local_address == reference->mapped.address && local_port == reference->mapped.port) {
        out->nat_type = TOLM_NAT_OPEN_INTERNET;
    } else if (!out->same_address || !out->same_port) {
        out->nat_type = TOLM_NAT_SYMMETRIC;
    } else if (local_port != 0 && local_port == reference->mapped.port) {
        out->nat_type = TOLM_NAT_PORT_PRESERVING;
    } else {
        out->nat_type = TOLM_NAT_STABLE_MAPPED;
    }
    return TOLM_BUD_OK;
}

const char* tolm_nat_type_name(uint32_t nat_type) {
    switch (nat_type) {
        case TOLM_NAT_BLOCKED:
            return "blocked";
        case TOLM_NAT_OPEN_INTERNET:
            return "open_internet";
        case TOLM_NAT_PORT_PRESERVING:
            return "port_preserving";
        case TOLM_NAT_STABLE_MAPPED:
            return "stable_mapped";
        case TOLM_NAT_SYMMETRIC:
            return "symmetric";
        default:
            return "unknown";
    }
}

}  // extern "C"
