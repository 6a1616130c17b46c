#pragma once

#include <cstdint>
#include <string_view>

namespace tolm::platform {

// True when a UDP socket could be bound to the port on every IPv4 address
// for this process alone. Port 0 is never available.
bool udp_port_available(std::uint16_t port);

// The first available port of the 64 from preferred + offset upward (stopping
// at 65535), or 0 when all are taken. `purpose` only names the caller in the
// debug log.
std::uint16_t choose_available_udp_port(std::uint16_t preferred, std::uint32_t offset,
                                        std::string_view purpose);
std::uint16_t choose_available_udp_port(std::uint16_t preferred, std::string_view purpose);

}  // namespace tolm::platform
