#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/net/network_change_watch.h"
#include "platform/thread/thread_name.h"

namespace tolm::platform {
namespace {

// Only these message types are changes; the kernel may send others to the
// same groups (for example neighbour tables never reach us, but be strict).
bool is_change(std::uint16_t type) {
    return type == RTM_NEWLINK || type == RTM_DELLINK || type == RTM_NEWADDR || type == RTM_DELADDR;
}

class NetlinkRouteWatch final : public NetworkChangeWatch {
  public:
    NetlinkRouteWatch(int socket, int stop_event, NetworkChangeCallback callback)
        : socket_(socket), stop_event_(stop_event), callback_(std::move(callback)) {}

    ~NetlinkRouteWatch() override {
        const std::uint64_t one = 1;
        // The eventfd counter cannot overflow with one write; the result
        // needs no check beyond keeping the compiler quiet.
        [[maybe_unused]] const ssize_t written = ::write(stop_event_, &one, sizeof one);
        if (thread_.joinable()) thread_.join();
        ::close(socket_);
        ::close(stop_event_);
    }

    bool start() {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }

  private:
    void run() {
        set_current_thread_name("tolm-netwatch");
        std::array<pollfd, 2> fds{pollfd{socket_, POLLIN, 0}, pollfd{stop_event_, POLLIN, 0}};
        alignas(nlmsghdr) std::array<char, 16384> buffer{};
        for (;;) {
            fds[0].revents = 0;
            fds[1].revents = 0;
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            if ((fds[0].revents & POLLIN) == 0) {
                if (fds[0].revents != 0) return;  // socket error or hang-up
                continue;
            }
            const ssize_t n = ::recv(socket_, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n < 0) {
                // An overrun lost messages; something changed, so say so.
                if (errno == ENOBUFS) callback_();
                continue;
            }
            bool changed = false;
            int remaining = static_cast<int>(n);
            for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data());
                 NLMSG_OK(header, remaining); header = NLMSG_NEXT(header, remaining)) {
                if (is_change(header->nlmsg_type)) changed = true;
            }
            if (changed) callback_();
        }
    }

    int socket_;
    int stop_event_;
    NetworkChangeCallback callback_;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<NetworkChangeWatch> make_system_network_change_watch(
    NetworkChangeCallback callback) {
    if (!callback) return nullptr;
    const int sock = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (sock < 0) return nullptr;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(sock, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        ::close(sock);
        return nullptr;
    }
    const int stop_event = ::eventfd(0, EFD_CLOEXEC);
    if (stop_event < 0) {
        ::close(sock);
        return nullptr;
    }
    auto watch = std::make_unique<NetlinkRouteWatch>(sock, stop_event, std::move(callback));
    if (!watch->start()) return nullptr;  // the destructor closes both descriptors
    return watch;
}

}  // namespace tolm::platform
