#include "base/net_probe/wake_on_lan.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace tolm::platform {
namespace {

constexpr std::uint16_t kWakePorts[] = {9, 7};
constexpr auto kRepeatWindow = std::chrono::seconds(60);

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool parse_wake_mac(std::string_view text, std::uint8_t (&mac)[6]) {
    std::uint8_t bytes[6] = {};
    int digits = 0;
    for (char c : text) {
        if (c == ':' || c == '-' || c == '.') continue;
        const int value = hex_value(c);
        if (value < 0 || digits >= 12) return false;
        bytes[digits / 2] = static_cast<std::uint8_t>(bytes[digits / 2] << 4 | value);
        ++digits;
    }
    if (digits != 12) return false;
    std::copy(std::begin(bytes), std::end(bytes), std::begin(mac));
    return true;
}

namespace wake_detail {

MagicPacket magic_packet(const std::uint8_t (&mac)[6]) {
    MagicPacket packet{};
    std::fill(packet.begin(), packet.begin() + 6, 0xFF);
    for (int i = 0; i < 16; ++i) std::copy(mac, mac + 6, packet.begin() + 6 + i * 6);
    return packet;
}

std::vector<AdapterAddress> system_adapter_addresses() {
    std::vector<AdapterAddress> result;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return result;
    for (ifaddrs* at = list; at != nullptr; at = at->ifa_next) {
        if (at->ifa_addr == nullptr || at->ifa_addr->sa_family != AF_INET ||
            at->ifa_netmask == nullptr) {
            continue;
        }
        AdapterAddress entry;
        entry.up = (at->ifa_flags & IFF_UP) != 0;
        entry.loopback = (at->ifa_flags & IFF_LOOPBACK) != 0;
        entry.address = ntohl(reinterpret_cast<const sockaddr_in*>(at->ifa_addr)->sin_addr.s_addr);
        const std::uint32_t mask =
            ntohl(reinterpret_cast<const sockaddr_in*>(at->ifa_netmask)->sin_addr.s_addr);
        entry.prefix_length = __builtin_popcount(mask);
        result.push_back(entry);
    }
    ::freeifaddrs(list);
    return result;
}

std::vector<std::uint32_t> broadcast_destinations(const std::vector<AdapterAddress>& adapters) {
    std::vector<std::uint32_t> destinations{0xFFFFFFFFu};
    for (const AdapterAddress& adapter : adapters) {
        if (!adapter.up || adapter.loopback || adapter.prefix_length < 1 ||
            adapter.prefix_length > 31) {
            continue;
        }
        const std::uint32_t host_bits = 0xFFFFFFFFu >> adapter.prefix_length;
        destinations.push_back(adapter.address | host_bits);
    }
    return destinations;
}

bool send_magic_packets(const MagicPacket& packet, const std::vector<sockaddr_in>& destinations,
                        std::string& error) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = "socket failed";
        return false;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    bool any = false;
    for (const sockaddr_in& destination : destinations) {
        const ssize_t sent =
            ::sendto(fd, packet.data(), packet.size(), 0,
                     reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
        if (sent == static_cast<ssize_t>(packet.size())) any = true;
    }
    ::close(fd);
    if (!any) error = "no broadcast could be sent";
    return any;
}

bool WakeRequestFilter::accept(const std::string& request_id,
                               std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (!request_id.empty() && have_last_ && request_id == last_id_ &&
        now - last_at_ < kRepeatWindow) {
        return false;
    }
    have_last_ = true;
    last_id_ = request_id;
    last_at_ = now;
    return true;
}

void handle_wake_request(std::string_view payload, WakeRequestFilter& filter,
                         std::chrono::steady_clock::time_point now,
                         const std::function<void(const std::string& mac)>& send) {
    const nlohmann::json json = nlohmann::json::parse(payload, nullptr, false);
    if (!json.is_object()) return;
    std::string mac;
    std::string request_id;
    for (auto [key, out] : {std::pair{"mac", &mac}, std::pair{"requestId", &request_id}}) {
        const auto it = json.find(key);
        if (it == json.end()) continue;
        if (!it->is_string()) return;
        *out = it->get<std::string>();
    }
    if (!filter.accept(request_id, now)) return;
    send(mac);
}

}  // namespace wake_detail

bool send_wake_on_lan(std::string_view mac, std::string& error) {
    std::uint8_t bytes[6];
    if (!parse_wake_mac(mac, bytes)) {
        error = "invalid MAC address";
        return false;
    }
    std::vector<sockaddr_in> destinations;
    for (std::uint32_t address :
         wake_detail::broadcast_destinations(wake_detail::system_adapter_addresses())) {
        for (std::uint16_t port : kWakePorts) {
            sockaddr_in destination{};
            destination.sin_family = AF_INET;
            destination.sin_addr.s_addr = htonl(address);
            destination.sin_port = htons(port);
            destinations.push_back(destination);
        }
    }
    return wake_detail::send_magic_packets(wake_detail::magic_packet(bytes), destinations, error);
}

void handle_wake_request_payload(std::string_view payload) {
    static wake_detail::WakeRequestFilter filter;
    wake_detail::handle_wake_request(payload, filter, std::chrono::steady_clock::now(),
                                     [](const std::string& mac) {
                                         std::string ignored;
                                         send_wake_on_lan(mac, ignored);
                                     });
}

}  // namespace tolm::platform
