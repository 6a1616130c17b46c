#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

#include "transport/net/bud_sockaddr.h"
#include "transport/net/bud_socket.h"

namespace {

bool is_mapped_ipv4(const uint8_t* a) {
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(a, prefix, 12) == 0;
}

void set_ipv4(TolmBudEndpoint* out, const void* addr4, uint16_t port_net) {
    std::memcpy(&out->ipv4, addr4, 4);
    out->port = port_net;
    out->family = TOLM_BUD_FAMILY_IPV4;
}

void set_ipv6(TolmBudEndpoint* out, const uint8_t* addr6, uint32_t scope, uint16_t port_net) {
    std::memcpy(out->ipv6, addr6, 16);
    out->scope_id = scope;
    out->port = port_net;
    out->family = TOLM_BUD_FAMILY_IPV6;
}

bool all_zero(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) {
        if (b[i] != 0) return false;
    }
    return true;
}

}  // namespace

namespace tolm::transport::net {

int endpoint_from_sockaddr(const sockaddr_storage& ss, TolmBudEndpoint* out) {
    std::memset(out, 0, sizeof(*out));
    if (ss.ss_family == AF_INET) {
        const auto& sin = reinterpret_cast<const sockaddr_in&>(ss);
        set_ipv4(out, &sin.sin_addr, sin.sin_port);
        return TOLM_BUD_OK;
    }
    if (ss.ss_family == AF_INET6) {
        const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(ss);
        if (is_mapped_ipv4(sin6.sin6_addr.s6_addr)) {
            set_ipv4(out, sin6.sin6_addr.s6_addr + 12, sin6.sin6_port);
        } else {
            set_ipv6(out, sin6.sin6_addr.s6_addr, sin6.sin6_scope_id, sin6.sin6_port);
        }
        return TOLM_BUD_OK;
    }
    return TOLM_BUD_ERR_NOT_NOW;
}

int sockaddr_for_socket(int socket_family, bool dual_stack, const TolmBudEndpoint& dest,
                        sockaddr_storage* ss, socklen_t* len) {
    std::memset(ss, 0, sizeof(*ss));
    if (socket_family == AF_INET6) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(ss);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = dest.port;
        if (dest.family == TOLM_BUD_FAMILY_IPV6) {
            std::memcpy(sin6->sin6_addr.s6_addr, dest.ipv6, 16);
            sin6->sin6_scope_id = dest.scope_id;
        } else if (dest.family == TOLM_BUD_FAMILY_IPV4 && dual_stack) {
            sin6->sin6_addr.s6_addr[10] = 0xff;
            sin6->sin6_addr.s6_addr[11] = 0xff;
            std::memcpy(sin6->sin6_addr.s6_addr + 12, &dest.ipv4, 4);
        } else {
            return TOLM_BUD_ERR_NOT_NOW;
        }
        *len = sizeof(sockaddr_in6);
        return TOLM_BUD_OK;
    }
    if (socket_family == AF_INET && dest.family == TOLM_BUD_FAMILY_IPV4) {
        auto* sin = reinterpret_cast<sockaddr_in*>(ss);
        sin->sin_family = AF_INET;
        sin->sin_port = dest.port;
        std::memcpy(&sin->sin_addr, &dest.ipv4, 4);
        *len = sizeof(sockaddr_in);
        return TOLM_BUD_OK;
    }
    return TOLM_BUD_ERR_NOT_NOW;
}

}  // namespace tolm::transport::net

extern "C" {

int tolm_bud_endpoint_resolve(const char* text, uint16_t port, TolmBudEndpoint* out,
                              int family_hint) {
    if (text == nullptr || text[0] == '\0' || port == 0 || out == nullptr) {
        return TOLM_BUD_ERR_INVALID;
    }
    std::memset(out, 0, sizeof(*out));
    const uint16_t port_net = htons(port);
    if (family_hint != AF_INET6) {
        in_addr a4{};
        if (inet_pton(AF_INET, text, &a4) == 1) {
            set_ipv4(out, &a4, port_net);
            return TOLM_BUD_OK;
        }
    }
    if (family_hint != AF_INET) {
        in6_addr a6{};
        if (inet_pton(AF_INET6, text, &a6) == 1) {
            if (is_mapped_ipv4(a6.s6_addr)) {
                if (family_hint == AF_INET6) return TOLM_BUD_ERR_SYSTEM;
                set_ipv4(out, a6.s6_addr + 12, port_net);
            } else {
                set_ipv6(out, a6.s6_addr, 0, port_net);
            }
            return TOLM_BUD_OK;
        }
    }
    addrinfo hints{};
    hints.ai_family = family_hint == AF_INET || family_hint == AF_INET6 ? family_hint : AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    if (std::strchr(text, ':') != nullptr) hints.ai_flags |= AI_NUMERICHOST;
    char service[8];
    std::snprintf(service, sizeof(service), "%u", static_cast<unsigned>(port));
    addrinfo* list = nullptr;
    if (getaddrinfo(text, service, &hints, &list) != 0 || list == nullptr) {
        return TOLM_BUD_ERR_SYSTEM;
    }
    const addrinfo* first_v4 = nullptr;
    const addrinfo* first_v6 = nullptr;
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            if (family_hint != AF_INET6 && first_v4 == nullptr) first_v4 = ai;
        } else if (ai->ai_family == AF_INET6) {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
            if (is_mapped_ipv4(sin6->sin6_addr.s6_addr)) {
                if (family_hint != AF_INET6 && first_v4 == nullptr) first_v4 = ai;
            } else if (first_v6 == nullptr) {
                first_v6 = ai;
            }
        }
    }
    const addrinfo* chosen = family_hint == AF_INET6 ? first_v6 : (first_v4 ? first_v4 : first_v6);
    int rc = TOLM_BUD_ERR_SYSTEM;
    if (chosen != nullptr) {
        sockaddr_storage ss{};
        std::memcpy(&ss, chosen->ai_addr, chosen->ai_addrlen);
        rc = tolm::transport::net::endpoint_from_sockaddr(ss, out) == TOLM_BUD_OK
                 ? TOLM_BUD_OK
                 : TOLM_BUD_ERR_SYSTEM;
        out->port = port_net;
    }
    freeaddrinfo(list);
    return rc;
}

int tolm_bud_endpoint_from_ipv4(const char* text, uint16_t port, TolmBudEndpoint* out) {
    return tolm_bud_endpoint_resolve(text, port, out, AF_INET);
}

int tolm_bud_endpoint_from_ipv6(const char* text, uint16_t port, TolmBudEndpoint* out) {
    return tolm_bud_endpoint_resolve(text, port, out, AF_INET6);
}

int tolm_bud_endpoint_from_host(const char* text, uint16_t port, TolmBudEndpoint* out) {
    return tolm_bud_endpoint_resolve(text, port, out, AF_UNSPEC);
}

int tolm_bud_endpoint_to_host(const TolmBudEndpoint* endpoint, char* buffer, uint64_t size) {
    if (endpoint == nullptr || buffer == nullptr || size == 0) return TOLM_BUD_ERR_INVALID;
    char text[INET6_ADDRSTRLEN + 16] = {};
    if (endpoint->family == TOLM_BUD_FAMILY_IPV4) {
        inet_ntop(AF_INET, &endpoint->ipv4, text, sizeof(text));
    } else if (endpoint->family == TOLM_BUD_FAMILY_IPV6) {
        inet_ntop(AF_INET6, endpoint->ipv6, text, INET6_ADDRSTRLEN);
        if (endpoint->scope_id != 0) {
            const size_t used = std::strlen(text);
            std::snprintf(text + used, sizeof(text) - used, "%%%lu",
                          static_cast<unsigned long>(endpoint->scope_id));
        }
    } else {
        return TOLM_BUD_ERR_INVALID;
    }
    const size_t needed = std::strlen(text) + 1;
    if (needed > size) return TOLM_BUD_ERR_TOO_SMALL;
    std::memcpy(buffer, text, needed);
    return TOLM_BUD_OK;
}

bool tolm_bud_endpoint_is_valid(const TolmBudEndpoint* endpoint) {
    if (endpoint == nullptr || endpoint->port == 0) return false;
    if (endpoint->family == TOLM_BUD_FAMILY_IPV4) return endpoint->ipv4 != 0;
    if (endpoint->family == TOLM_BUD_FAMILY_IPV6) return !all_zero(endpoint->ipv6, 16);
    return false;
}

bool tolm_bud_endpoint_same_address(const TolmBudEndpoint* a, const TolmBudEndpoint* b) {
    if (a == nullptr || b == nullptr || a->family != b->family) return false;
    if (a->family == TOLM_BUD_FAMILY_IPV4) return a->ipv4 == b->ipv4;
    if (a->family == TOLM_BUD_FAMILY_IPV6) {
        return std::memcmp(a->ipv6, b->ipv6, 16) == 0 && a->scope_id == b->scope_id;
    }
    return false;
}

bool tolm_bud_endpoint_equal(const TolmBudEndpoint* a, const TolmBudEndpoint* b) {
    return tolm_bud_endpoint_same_address(a, b) && a->port == b->port;
}

uint32_t tolm_bud_endpoint_address_key(const TolmBudEndpoint* endpoint) {
    if (endpoint == nullptr) return 0;
    if (endpoint->family != TOLM_BUD_FAMILY_IPV6) return endpoint->ipv4;
    uint32_t hash = 2166136261u;
    for (uint8_t byte : endpoint->ipv6) {
        hash ^= byte;
        hash *= 16777619u;
    }
    if (hash == endpoint->scope_id) return 1;
    return (hash ^ endpoint->scope_id) * 16777619u;
}

}  // extern "C"
