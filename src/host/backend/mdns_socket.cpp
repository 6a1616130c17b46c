#include "host/backend/mdns_socket.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tolm::host {
namespace {

constexpr char kGroup[] = "224.0.0.251";
constexpr std::uint16_t kPort = 5353;

// Closes its socket on destruction; an invalid socket is left alone.
class ScopedMdnsSocket {
  public:
    explicit ScopedMdnsSocket(int fd = -1) : fd_(fd) {}
    ~ScopedMdnsSocket() { reset(); }
    ScopedMdnsSocket(const ScopedMdnsSocket&) = delete;
    ScopedMdnsSocket& operator=(const ScopedMdnsSocket&) = delete;
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

sockaddr_in group_address() {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    inet_pton(AF_INET, kGroup, &to.sin_addr);
    return to;
}

class SystemMdnsSocketLayer final : public MdnsSocketLayer {
  public:
    bool send_multicast(const std::vector<std::uint8_t>& packet, std::string& error) override {
        ScopedMdnsSocket s(::socket(AF_INET, SOCK_DGRAM, 0));
        if (s.get() < 0) {
            error = "mDNS socket creation failed";
            return false;
        }
        const unsigned char loop = 1;
        const unsigned char ttl = 255;
        setsockopt(s.get(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
        setsockopt(s.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
        const sockaddr_in to = group_address();
        const ssize_t sent = ::sendto(s.get(), packet.data(), packet.size(), 0,
                                      reinterpret_cast<const sockaddr*>(&to), sizeof to);
        if (sent < 0 || static_cast<std::size_t>(sent) != packet.size()) {
            error = "mDNS announcement send failed";
            return false;
        }
        return true;
    }

    bool open_listener() override {
        ScopedMdnsSocket s(::socket(AF_INET, SOCK_DGRAM, 0));
        if (s.get() < 0) return false;
        const int on = 1;
        setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        timeval tv{1, 0};
        setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(kPort);
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return false;
        ip_mreq join{};
        join.imr_multiaddr = group_address().sin_addr;
        join.imr_interface.s_addr = htonl(INADDR_ANY);
        setsockopt(s.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join);
        listener_.reset(s.release());
        return true;
    }

    void close_listener() override { listener_.reset(); }

    std::optional<MdnsDatagram> receive(std::chrono::milliseconds timeout) override {
        if (listener_.get() < 0) return std::nullopt;
        timeval tv{static_cast<time_t>(timeout.count() / 1000),
                   static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
        setsockopt(listener_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        MdnsDatagram d;
        d.bytes.resize(1500);
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = ::recvfrom(listener_.get(), d.bytes.data(), d.bytes.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n <= 0 || from.sin_family != AF_INET) return std::nullopt;
        d.bytes.resize(static_cast<std::size_t>(n));
        d.sender_address = ntohl(from.sin_addr.s_addr);
        d.sender_port = ntohs(from.sin_port);
        return d;
    }

    void send_unicast(const std::vector<std::uint8_t>& packet, std::uint32_t address,
                      std::uint16_t port) override {
        if (listener_.get() < 0) return;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(address);
        ::sendto(listener_.get(), packet.data(), packet.size(), 0,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    std::vector<MdnsLocalAddress> local_addresses() override {
        std::vector<MdnsLocalAddress> out;
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) != 0) return out;
        for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
            if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
            MdnsLocalAddress a;
            a.address = ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
            if (it->ifa_netmask != nullptr) {
                a.netmask =
                    ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_netmask)->sin_addr.s_addr);
            }
            a.up = (it->ifa_flags & IFF_UP) != 0;
            a.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
            out.push_back(a);
        }
        freeifaddrs(list);
        return out;
    }

  private:
    ScopedMdnsSocket listener_;
};

}  // namespace

std::unique_ptr<MdnsSocketLayer> make_system_mdns_socket_layer() {
    return std::make_unique<SystemMdnsSocketLayer>();
}

std::string choose_announce_address(const std::vector<MdnsLocalAddress>& addresses) {
    for (const auto& a : addresses) {
        if (!a.up || a.loopback || (a.address >> 24) == 127) continue;
        in_addr in{};
        in.s_addr = htonl(a.address);
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &in, text, sizeof text) != nullptr) return text;
    }
    return {};
}

bool mdns_sender_on_link(std::uint32_t sender, const std::vector<MdnsLocalAddress>& addresses) {
    if (sender == 0) return false;
    for (const auto& a : addresses) {
        if (!a.up || a.netmask == 0) continue;
        if ((sender & a.netmask) == (a.address & a.netmask)) return true;
    }
    return false;
}

}  // namespace tolm::host
