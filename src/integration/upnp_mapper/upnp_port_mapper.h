#pragma once

// Keeps one UDP port forwarded on the local Internet gateway through UPnP, so a
// peer outside can reach the transport's socket. Owners call map_udp once, then
// refresh_if_due on every round of their background work, and unmap and
// request_stop when they stop. Every network call can be cancelled by
// request_stop from another thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace tolm::integration {

struct UpnpMapping {
    std::uint16_t internal_port = 0;
    std::uint16_t external_port = 0;
    std::uint32_t lease_seconds = 0;  // 0: permanent
    std::string protocol = "UDP";
    // Shown on the gateway; also how the mapper recognises its own mappings.
    std::string description;
    bool allow_another_external_port = false;
    std::string local_address;  // IPv4 of the local listener
    bool bind_to_local_address = false;
};

// The local IPv4 address of the default route (nothing is sent), or empty.
std::string upnp_default_ipv4_route_address();

class UpnpPortMapper {
  public:
    using Clock = std::function<std::uint64_t()>;  // monotonic nanoseconds

    UpnpPortMapper();
    ~UpnpPortMapper();
    UpnpPortMapper(const UpnpPortMapper&) = delete;
    UpnpPortMapper& operator=(const UpnpPortMapper&) = delete;

    bool map_udp(const UpnpMapping& request, std::string& error);
    bool refresh_if_due(const UpnpMapping& request, std::string& error);
    bool refresh_if_due(std::string& error);
    void unmap();
    void request_stop();
    void reset_stop();

    std::string status() const;
    std::string external_wan_address() const;
    // The mapped external port while the mapping holds, else 0.
    std::uint16_t external_port() const;

    void set_clock(Clock clock);
    // Discovery asks this SSDP daemon socket (a local socket path) before
    // searching the network; none by default.
    void set_ssdp_daemon_socket(std::string path);

  private:
    struct RouterMapping;
    class ScopedUpnpIo;

    bool matches(const UpnpMapping& request) const;
    bool update_mapping(std::string& error);
    bool discover(const char* bind_address, std::string& error);
    int read_entry(std::uint16_t port, RouterMapping& entry) const;
    bool is_own(const RouterMapping& entry) const;
    bool fail(const std::string& message, bool forget_gateway, std::string& error);
    void unmap_locked();
    bool stopping() const { return stop_.load(); }
    std::uint64_t now() const;

    mutable std::recursive_mutex mutex_;
    UpnpMapping request_;
    std::uint16_t first_external_port_ = 0;
    std::string control_url_;
    std::string service_type_;
    std::string status_;
    std::string discovery_;
    std::string lan_address_;
    std::string wan_address_;
    int device_count_ = 0;
    bool mapped_ = false;
    bool active_ = false;
    std::atomic<bool> stop_{false};
    Clock clock_;
    std::uint64_t next_check_ = 0;
    std::uint64_t renew_by_ = 0;  // 0: add afresh on the next update
    std::uint64_t expiry_ = 0;
    std::string ssdp_daemon_socket_;
};

}  // namespace tolm::integration
