#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "integration/support/http_test_server.h"

namespace tolm::integration::testing {

// An Internet gateway on loopback: an SSDP daemon socket that lists it (so
// discovery never needs multicast), its device description and the WAN IP
// connection service's port-mapping actions over HTTP.
class FakeGateway {
  public:
    struct Entry {
        std::string client;
        std::string internal_port;
        std::string description;
        std::string enabled = "1";
        std::string lease;
    };

    FakeGateway();
    ~FakeGateway();

    const std::string& ssdp_socket() const { return socket_path_; }

    // Behaviour, changeable at any time.
    std::atomic<bool> connected{true};
    std::atomic<bool> is_igd{true};
    std::atomic<bool> permanent_leases_only{false};
    std::atomic<int> add_error{0};
    std::atomic<bool> hang_on_add{false};
    void set_wan_address(std::string address);
    // Answers read-backs with these instead of what was stored (empty: as stored).
    void set_readback(std::string description, std::string lease);

    void put(std::uint16_t port, Entry entry);
    std::map<std::uint16_t, Entry> entries() const;
    int discoveries() const { return discoveries_.load(); }
    int adds() const { return adds_.load(); }
    int deletes() const { return deletes_.load(); }
    int soap_requests() const { return soap_requests_.load(); }
    bool add_in_progress() const { return add_in_progress_.load(); }

  private:
    HttpTestResponse handle(const HttpTestRequest& request);
    HttpTestResponse soap(const std::string& action, const std::string& body);
    void ssdp_loop();

    std::string dir_;
    std::string socket_path_;
    int ssdp_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread ssdp_thread_;
    std::unique_ptr<HttpTestServer> http_;

    mutable std::mutex mutex_;
    std::string wan_ = "100.128.0.7";
    std::string readback_description_;
    std::string readback_lease_;
    std::map<std::uint16_t, Entry> entries_;
    std::atomic<int> discoveries_{0};
    std::atomic<int> adds_{0};
    std::atomic<int> deletes_{0};
    std::atomic<int> soap_requests_{0};
    std::atomic<bool> add_in_progress_{false};
};

}  // namespace tolm::integration::testing
