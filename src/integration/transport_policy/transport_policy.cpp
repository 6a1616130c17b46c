#include "integration/transport_policy/transport_policy.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <fstream>
#include <set>

namespace tolm::integration {
namespace {

bool starts_with(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

bool parse_ipv4(const std::string& text, std::uint32_t& out) {
    in_addr addr{};
    if (::inet_pton(AF_INET, text.c_str(), &addr) != 1) return false;
    out = ntohl(addr.s_addr);
    return true;
}

bool is_loopback_v4(std::uint32_t address) {
    return (address >> 24) == 127;
}

std::uint32_t mask_of(std::uint32_t prefix) {
    return prefix >= 32 ? 0xFFFFFFFFu : prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix);
}

std::uint32_t prefix_of(const sockaddr* netmask) {
    if (netmask == nullptr) return 0;
    const auto mask = ntohl(reinterpret_cast<const sockaddr_in*>(netmask)->sin_addr.s_addr);
    return static_cast<std::uint32_t>(__builtin_popcount(mask));
}

std::vector<LocalIpv4Address> adapter_ipv4_addresses() {
    std::vector<LocalIpv4Address> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
        if ((it->ifa_flags & IFF_UP) == 0) continue;
        LocalIpv4Address entry;
        entry.address = ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
        entry.prefix = prefix_of(it->ifa_netmask);
        out.push_back(entry);
    }
    ::freeifaddrs(list);
    return out;
}

// Linux marks addresses still in duplicate-address detection as tentative;
// /proc lists the flags of every IPv6 address.
std::set<std::string> non_preferred_ipv6() {
    std::set<std::string> out;
    std::ifstream in("/proc/net/if_inet6");
    std::string hex, index, prefix, scope, flags, name;
    while (in >> hex >> index >> prefix >> scope >> flags >> name) {
        const unsigned long value = std::stoul(flags, nullptr, 16);
        // IFA_F_TENTATIVE 0x40, IFA_F_DADFAILED 0x08, IFA_F_DEPRECATED 0x20
        if ((value & (0x40 | 0x08 | 0x20)) != 0) out.insert(hex);
    }
    return out;
}

}  // namespace

bool is_private_or_loopback_address(const std::string& address) {
    if (address == "localhost" || address == "::1") return true;
    if (starts_with(address, "127.") || starts_with(address, "10.") ||
        starts_with(address, "192.168.")) {
        return true;
    }
    for (int second = 16; second <= 31; ++second) {
        if (starts_with(address, ("172." + std::to_string(second) + ".").c_str())) return true;
    }
    return false;
}

bool same_lan_with(const std::string& address, const std::vector<LocalIpv4Address>& adapters) {
    if (address == "localhost") return true;
    std::uint32_t target = 0;
    if (!parse_ipv4(address, target)) return false;
    if (is_loopback_v4(target)) return true;
    return std::any_of(adapters.begin(), adapters.end(), [&](const LocalIpv4Address& a) {
        if (is_loopback_v4(a.address) || a.prefix == 0) return false;
        const std::uint32_t mask = mask_of(a.prefix);
        return (a.address & mask) == (target & mask);
    });
}

std::vector<std::string> subnets_of(const std::vector<LocalIpv4Address>& adapters) {
    std::set<std::string> out;
    for (const auto& a : adapters) {
        if (is_loopback_v4(a.address) || a.prefix == 0) continue;
        const std::uint32_t prefix = std::min<std::uint32_t>(a.prefix, 32);
        in_addr net{};
        net.s_addr = htonl(a.address & mask_of(prefix));
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &net, text, sizeof text);
        out.insert(std::string(text) + "/" + std::to_string(prefix));
    }
    return {out.begin(), out.end()};
}

bool platform_is_same_lan_address(const std::string& address) {
    if (address == "localhost") return true;
    std::uint32_t target = 0;
    if (!parse_ipv4(address, target)) return false;
    if (is_loopback_v4(target)) return true;
    return same_lan_with(address, adapter_ipv4_addresses());
}

std::vector<std::string> platform_local_ipv4_subnets() {
    return subnets_of(adapter_ipv4_addresses());
}

std::vector<std::string> platform_local_global_ipv6_addresses() {
    std::set<std::string> out;
    const auto skipped = non_preferred_ipv6();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET6) continue;
        if ((it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_LOOPBACK) != 0) continue;
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
        if (in6->sin6_scope_id != 0 || (in6->sin6_addr.s6_addr[0] & 0xE0) != 0x20) continue;
        char hex[33] = {};
        for (int i = 0; i < 16; ++i) {
            std::snprintf(hex + 2 * i, 3, "%02x", in6->sin6_addr.s6_addr[i]);
        }
        if (skipped.count(hex) != 0) continue;
        char text[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        out.insert(text);
    }
    ::freeifaddrs(list);
    return {out.begin(), out.end()};
}

bool is_same_lan_address(const std::string& address) {
    return platform_is_same_lan_address(address);
}

std::vector<std::string> local_ipv4_subnets() {
    return platform_local_ipv4_subnets();
}

TransportPolicyDecision TransportPolicy::choose(const TransportPolicyInput& input) {
    TransportPolicyDecision decision;
    const bool direct = is_private_or_loopback_address(input.host.address) ||
                        input.host.nat_type == "open_internet";
    decision.connectable = direct ? true : input.allow_udp_hole_punching;
    decision.udp_hole_punching = direct ? false : input.allow_udp_hole_punching;
    decision.route = TransportRoute::P2p;
    decision.route_name = "p2p";
    decision.port = input.port;
    decision.endpoint = input.host.address + ":" + std::to_string(input.host.port);
    if (decision.udp_hole_punching) decision.endpoint += " via udp-punch-hole";
    return decision;
}

}  // namespace tolm::integration
