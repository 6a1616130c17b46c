// A socket layer for the LAN announcer that records what it sends and hands
// queued datagrams to it, so tests never touch multicast.
#pragma once

#include <arpa/inet.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/backend/mdns_socket.h"

namespace tolm::host {

inline std::uint32_t ip(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return ntohl(a.s_addr);
}

// Records every send; hands queued datagrams to the announcer.
class FakeSockets final : public MdnsSocketLayer {
  public:
    struct Shared {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<MdnsDatagram> inbox;
        std::vector<std::vector<std::uint8_t>> multicast;
        struct Unicast {
            std::vector<std::uint8_t> bytes;
            std::uint32_t address;
            std::uint16_t port;
        };
        std::vector<Unicast> unicast;
        bool fail_multicast = false;
    };
    explicit FakeSockets(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

    bool send_multicast(const std::vector<std::uint8_t>& packet, std::string& error) override {
        std::lock_guard lock(s_->mutex);
        if (s_->fail_multicast) {
            error = "mDNS announcement send failed";
            return false;
        }
        s_->multicast.push_back(packet);
        return true;
    }
    bool open_listener() override { return true; }
    void close_listener() override {}
    std::optional<MdnsDatagram> receive(std::chrono::milliseconds timeout) override {
        std::unique_lock lock(s_->mutex);
        if (!s_->cv.wait_for(lock, timeout, [&] { return !s_->inbox.empty(); }))
            return std::nullopt;
        MdnsDatagram d = std::move(s_->inbox.front());
        s_->inbox.pop_front();
        return d;
    }
    void send_unicast(const std::vector<std::uint8_t>& packet, std::uint32_t address,
                      std::uint16_t port) override {
        std::lock_guard lock(s_->mutex);
        s_->unicast.push_back({packet, address, port});
        s_->cv.notify_all();
    }
    std::vector<MdnsLocalAddress> local_addresses() override {
        return {{ip("192.168.7.9"), ip("255.255.255.0"), true, false}};
    }

  private:
    std::shared_ptr<Shared> s_;
};

}  // namespace tolm::host
