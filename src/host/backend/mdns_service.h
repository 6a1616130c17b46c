#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "host/backend/mdns_packet.h"
#include "host/backend/mdns_socket.h"

namespace tolm::host {

// Announces the host as a DNS-SD service over multicast DNS: one announcement
// at start, unicast answers to on-link datagrams naming the service, a
// re-announcement every minute and a goodbye (TTL 0) at stop.
class MdnsService {
  public:
    MdnsService();
    explicit MdnsService(std::unique_ptr<MdnsSocketLayer> sockets);
    ~MdnsService();
    MdnsService(const MdnsService&) = delete;
    MdnsService& operator=(const MdnsService&) = delete;

    bool start(const MdnsServiceConfig& config, std::string& error);
    void stop();
    bool running() const { return running_; }
    bool send_announcement(std::uint32_t ttl, std::string& error);

    const std::string& instance_fqdn() const { return instance_fqdn_; }
    const std::string& host_fqdn() const { return host_fqdn_; }

  private:
    std::vector<std::uint8_t> packet(std::uint32_t ttl);
    void run();

    std::unique_ptr<MdnsSocketLayer> sockets_;
    MdnsServiceConfig config_;
    std::string instance_fqdn_;
    std::string host_fqdn_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
    bool stop_requested_ = false;
    std::atomic<bool> running_{false};
};

}  // namespace tolm::host
