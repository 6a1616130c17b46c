#include "host/backend/host_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "app/settings/platform_policy/platform_settings_policy.h"
#include "integration/backend_http/backend_http.h"
#include "transport/stun/reachability.h"

namespace tolm::host {
namespace {

constexpr std::size_t kMaxKeptProbes = 3;
constexpr std::uint32_t kProbeTimeoutMs = 3000;
constexpr int kNoServerProbed = -5;

bool private_ipv4(std::uint32_t host_order) {
    const auto a = host_order >> 24, b = (host_order >> 16) & 0xFF;
    return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

struct RouteFacts {
    bool default_route = false;
    std::uint32_t metric = UINT32_MAX;
};

// Default routes and the lowest metric per interface, from the kernel's table.
std::map<std::string, RouteFacts> ipv4_route_facts() {
    std::map<std::string, RouteFacts> facts;
    std::ifstream in("/proc/net/route");
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name, destination, gateway, flags, refcnt, use;
        std::uint32_t metric = 0;
        if (!(fields >> name >> destination >> gateway >> flags >> refcnt >> use >> metric))
            continue;
        auto& entry = facts[name];
        if (destination == "00000000") entry.default_route = true;
        entry.metric = std::min(entry.metric, metric);
    }
    return facts;
}

}  // namespace

std::string local_hostname() {
    std::array<char, 256> buffer{};
    if (gethostname(buffer.data(), buffer.size() - 1) != 0) return {};
    std::string name(buffer.data());
    if (name.size() > 15) name.resize(15);
    return name;
}

std::string local_mac_address() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    std::string best;
    int best_rank = -1000;
    for (auto* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
        if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
        const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
        if (link->sll_halen < 6) continue;
        if (std::all_of(link->sll_addr, link->sll_addr + link->sll_halen,
                        [](unsigned char b) { return b == 0; }))
            continue;
        const std::string name = entry->ifa_name;
        int rank = 0;
        if (name.starts_with("en") || name.starts_with("eth") || name.starts_with("wl")) rank += 10;
        if (name.starts_with("tun") || name.starts_with("tap") || name.starts_with("veth") ||
            name.starts_with("docker") || name.starts_with("br-") || name.starts_with("virbr") ||
            name.find("virtual") != std::string::npos)
            rank -= 10;
        if (rank <= best_rank) continue;
        char text[18];
        std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", link->sll_addr[0],
                      link->sll_addr[1], link->sll_addr[2], link->sll_addr[3], link->sll_addr[4],
                      link->sll_addr[5]);
        best = text;
        best_rank = rank;
    }
    freeifaddrs(list);
    return best;
}

const char* platform_os_name() {
    return "windows";
}

bool host_remote_terminal_supported_on_current_platform() {
    return true;
}

std::vector<std::string> local_lan_ipv4_addresses() {
    struct Entry {
        std::string address;
        RouteFacts facts;
    };
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    const auto routes = ipv4_route_facts();
    std::vector<Entry> entries;
    for (auto* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_RUNNING) == 0 ||
            (entry->ifa_flags & IFF_LOOPBACK) != 0)
            continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        const auto host_order = ntohl(in->sin_addr.s_addr);
        if ((host_order >> 24) == 127 || !private_ipv4(host_order)) continue;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        if (std::any_of(entries.begin(), entries.end(),
                        [&](const Entry& e) { return e.address == text; }))
            continue;
        const auto found = routes.find(entry->ifa_name);
        entries.push_back({text, found == routes.end() ? RouteFacts{} : found->second});
    }
    freeifaddrs(list);
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.facts.default_route != b.facts.default_route) return a.facts.default_route;
        return a.facts.metric < b.facts.metric;
    });
    std::vector<std::string> out;
    for (auto& e : entries) out.push_back(std::move(e.address));
    return out;
}

std::string host_display_name(const HostConfig& config, const std::string& machine_name) {
    if (!host_name_is_automatic(config.name)) return config.name;
    return machine_name.empty() ? std::string("Pellaro Host") : machine_name;
}

namespace backend_endpoint_detail {
std::vector<std::string> lan_ipv4_for_listener(const std::vector<std::string>& addresses,
                                               const std::string& bind_address) {
    if (bind_address.empty() || bind_address == "::" || bind_address == "0.0.0.0") return addresses;
    if (std::find(addresses.begin(), addresses.end(), bind_address) != addresses.end())
        return {bind_address};
    return {};
}
}  // namespace backend_endpoint_detail

std::vector<std::string> local_lan_ipv4_addresses(const HostConfig& config) {
    return backend_endpoint_detail::lan_ipv4_for_listener(local_lan_ipv4_addresses(),
                                                          config.bind_address);
}

const std::vector<std::string>& builtin_public_stun_servers() {
    static const std::vector<std::string> servers{"stun.l.google.com", "global.stun.twilio.com"};
    return servers;
}

bool discover_public_endpoint_with(const HostConfig& config, BackendRegistration& registration,
                                   std::string& error,
                                   const std::vector<std::string>& public_servers,
                                   const StunProbe& probe) {
    if (config.stun_server.empty()) {
        error = "stun server is required for p2p host registration";
        return false;
    }
    std::vector<std::string> servers{config.stun_server};
    servers.insert(servers.end(), public_servers.begin(), public_servers.end());

    std::vector<TolmStunProbeResult> kept;
    int last_status = kNoServerProbed;
    const auto analyze = [&](TolmNatAnalysis& analysis) {
        return tolm_stun_analyze_probes(kept.data(), static_cast<std::uint8_t>(kept.size()), 0,
                                        config.listen_port, &analysis) == 0;
    };
    for (const auto& server : servers) {
        if (server.empty()) continue;
        TolmStunProbeRequest request{};
        request.server_host = server.c_str();
        request.local_bind_address =
            config.bind_address.empty() ? nullptr : config.bind_address.c_str();
        request.server_port = config.stun_port;
        request.local_port = config.listen_port;
        request.timeout_ms = kProbeTimeoutMs;
        TolmStunProbeResult result{};
        last_status = probe(request, result);
        if (kept.size() < kMaxKeptProbes) kept.push_back(result);
        if (last_status != 0) continue;

        TolmNatAnalysis analysis{};
        const bool analyzed = analyze(analysis);
        const TolmStunMappedAddress& mapped =
            analyzed && analysis.fastest.address != 0 ? analysis.fastest : result.mapped;
        registration.public_address = mapped.text;
        registration.public_port = mapped.port;
        registration.local_port = config.listen_port;
        registration.udp_punch_hole_available = true;
        registration.nat_type = tolm_nat_type_name(analysis.nat_type);
        registration.stun_probe_successes = analysis.answered;
        registration.stun_best_rtt_ms = analysis.lowest_ms;
        error.clear();
        return true;
    }
    error = "STUN failed to discover host public UDP endpoint: " + std::to_string(last_status);
    TolmNatAnalysis analysis{};
    if (analyze(analysis)) {
        registration.nat_type = tolm_nat_type_name(analysis.nat_type);
        registration.stun_probe_successes = analysis.answered;
        registration.stun_best_rtt_ms = analysis.lowest_ms;
    }
    return false;
}

StunProbe stun_probe_for(TolmBudSocket* transport_socket) {
    return [transport_socket](const TolmStunProbeRequest& request, TolmStunProbeResult& result) {
        return transport_socket != nullptr
                   ? tolm_platform_stun_probe_with_bud_socket(transport_socket, &request, &result)
                   : tolm_platform_stun_query_ipv4_probe(&request, &result);
    };
}

bool discover_public_endpoint(const HostConfig& config, BackendRegistration& registration,
                              std::string& error, TolmBudSocket* transport_socket) {
    return discover_public_endpoint_with(config, registration, error, builtin_public_stun_servers(),
                                         stun_probe_for(transport_socket));
}

bool discover_public_endpoint_with_bud_transport(const HostConfig& config,
                                                 BackendRegistration& registration,
                                                 std::string& error,
                                                 TolmBudSocket* transport_socket) {
    if (transport_socket == nullptr) {
        error = "BUD listener transport is required for live STUN refresh";
        return false;
    }
    return discover_public_endpoint(config, registration, error, transport_socket);
}

bool private_or_loopback_ipv4(std::string_view address) {
    if (address == "localhost") return true;
    for (std::string_view prefix : {"127.", "10.", "192.168."})
        if (address.starts_with(prefix)) return true;
    for (int second = 16; second <= 31; ++second)
        if (address.starts_with("172." + std::to_string(second) + ".")) return true;
    return false;
}

namespace {

void apply_endpoint_object(const nlohmann::json& object, BackendRegistration& registration) {
    // A present member wins even when it is empty.
    auto address = json_string_value(
        object, "publicAddress",
        json_string_value(object, "publicIP", json_string_value(object, "public_ip", "")));
    if (address.empty())
        address = json_string_value(object, "wanAddress",
                                    json_string_value(object, "externalAddress", ""));
    const std::int64_t port = json_int_value(
        object, "publicPort", json_int_value(object, "externalPort", registration.public_port));

    if (address.empty() || private_or_loopback_ipv4(address)) return;
    registration.public_address = address;
    if (port >= 1 && port <= 65535) registration.public_port = static_cast<std::uint16_t>(port);
    if (registration.public_port == 0) registration.public_port = registration.local_port;
    registration.udp_punch_hole_available = registration.public_port != 0;
}

}  // namespace

void apply_public_endpoint_from_response(const nlohmann::json& reply,
                                         BackendRegistration& registration) {
    if (!reply.is_object()) return;
    apply_endpoint_object(reply, registration);
    for (const char* member : {"computer", "host", "data"}) {
        const auto it = reply.find(member);
        if (it != reply.end() && it->is_object()) apply_endpoint_object(*it, registration);
    }
}

}  // namespace tolm::host
