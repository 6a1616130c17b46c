#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolm::host {

// An IPv4 address of a local adapter with its netmask (host byte order).
struct MdnsLocalAddress {
    std::uint32_t address = 0;
    std::uint32_t netmask = 0;
    bool up = false;
    bool loopback = false;
};

// A datagram received on the mDNS port and who sent it (host byte order).
struct MdnsDatagram {
    std::vector<std::uint8_t> bytes;
    std::uint32_t sender_address = 0;
    std::uint16_t sender_port = 0;
};

// The network side of the announcer, so tests can run it without touching
// multicast on real interfaces.
class MdnsSocketLayer {
  public:
    virtual ~MdnsSocketLayer() = default;
    // Sends one packet to 224.0.0.251:5353 from a fresh socket.
    virtual bool send_multicast(const std::vector<std::uint8_t>& packet, std::string& error) = 0;
    // Binds port 5353 and joins the group; false leaves the announcer deaf.
    virtual bool open_listener() = 0;
    virtual void close_listener() = 0;
    // Waits up to `timeout` for one datagram on the listener.
    virtual std::optional<MdnsDatagram> receive(std::chrono::milliseconds timeout) = 0;
    virtual void send_unicast(const std::vector<std::uint8_t>& packet, std::uint32_t address,
                              std::uint16_t port) = 0;
    virtual std::vector<MdnsLocalAddress> local_addresses() = 0;
};

// The system's sockets and adapter list.
std::unique_ptr<MdnsSocketLayer> make_system_mdns_socket_layer();

// First address of an adapter that is up and not loopback, leaving out
// 127.x.x.x; empty when there is none.
std::string choose_announce_address(const std::vector<MdnsLocalAddress>& addresses);

// A sender is on the local link when it shares a subnet with one of our up
// adapters; replies go only to such senders so off-link hosts cannot use the
// announcer to probe or reflect traffic.
bool mdns_sender_on_link(std::uint32_t sender, const std::vector<MdnsLocalAddress>& addresses);

}  // namespace tolm::host
