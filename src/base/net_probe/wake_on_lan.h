#pragma once

#include <netinet/in.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tolm::platform {

// Six bytes from hexadecimal pairs; ":", "-" and "." anywhere are skipped.
bool parse_wake_mac(std::string_view text, std::uint8_t (&mac)[6]);

// Sends the magic packet for the address to every IPv4 broadcast address of
// this machine on UDP ports 9 and 7; true when at least one send worked.
bool send_wake_on_lan(std::string_view mac, std::string& error);

// Handles a backend "wake:request" payload ({"mac": ..., "requestId": ...});
// bad payloads and repeats within 60 seconds are dropped silently.
void handle_wake_request_payload(std::string_view payload);

namespace wake_detail {

using MagicPacket = std::array<std::uint8_t, 102>;
MagicPacket magic_packet(const std::uint8_t (&mac)[6]);

// One IPv4 address of a network adapter, as the system lists it.
struct AdapterAddress {
    bool up = false;
    bool loopback = false;
    std::uint32_t address = 0;  // host byte order
    int prefix_length = 0;
};
std::vector<AdapterAddress> system_adapter_addresses();

// 255.255.255.255, then the directed broadcast of every address of an adapter
// that is up and not loopback with a prefix of 1 to 31 bits (host order).
std::vector<std::uint32_t> broadcast_destinations(const std::vector<AdapterAddress>& adapters);

// Sends the packet to each destination in turn; false with `error` when none went out.
bool send_magic_packets(const MagicPacket& packet, const std::vector<sockaddr_in>& destinations,
                        std::string& error);

// Remembers the last accepted request identifier for 60 seconds.
class WakeRequestFilter {
  public:
    bool accept(const std::string& request_id, std::chrono::steady_clock::time_point now);

  private:
    std::mutex mutex_;
    bool have_last_ = false;
    std::string last_id_;
    std::chrono::steady_clock::time_point last_at_{};
};

// The payload handling with its filter, clock and sender given.
void handle_wake_request(std::string_view payload, WakeRequestFilter& filter,
                         std::chrono::steady_clock::time_point now,
                         const std::function<void(const std::string& mac)>& send);

}  // namespace wake_detail
}  // namespace tolm::platform
