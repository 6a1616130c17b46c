#include "base/net_probe/udp_port_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/debug_mode/debug_mode.h"
#include "base/log/event_log.h"

namespace tolm::platform {
namespace {

constexpr std::uint32_t kProbeWindow = 64;

bool debug_on() {
    return (debug_trace_logging_state.load() & 1) != 0;
}

}  // namespace

bool udp_port_available(std::uint16_t port) {
    if (port == 0) return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (debug_on()) {
            event_log("UDP port probe socket failed port=" + std::to_string(port) +
                      " error=" + std::to_string(errno));
        }
        return false;
    }
    // Without SO_REUSEADDR or SO_REUSEPORT a Linux bind is already exclusive.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (!bound && debug_on()) {
        event_log("UDP port unavailable port=" + std::to_string(port) +
                  " error=" + std::to_string(errno));
    }
    ::close(fd);
    return bound;
}

std::uint16_t choose_available_udp_port(std::uint16_t preferred, std::uint32_t offset,
                                        std::string_view purpose) {
    const std::uint64_t start = static_cast<std::uint64_t>(preferred) + offset;
    for (std::uint32_t i = 0; i < kProbeWindow && start + i < 65536; ++i) {
        const auto port = static_cast<std::uint16_t>(start + i);
        if (!udp_port_available(port)) continue;
        if (debug_on()) {
            if (i == 0) {
                event_log("Selected UDP port purpose=" + std::string(purpose) +
                          " port=" + std::to_string(port));
            } else {
                event_log("Selected fallback UDP port purpose=" + std::string(purpose) +
                          " preferred=" + std::to_string(start) +
                          " selected=" + std::to_string(port));
            }
        }
        return port;
    }
    if (debug_on()) {
        event_log("No UDP port available for " + std::string(purpose) +
                  " starting=" + std::to_string(start));
    }
    return 0;
}

std::uint16_t choose_available_udp_port(std::uint16_t preferred, std::string_view purpose) {
    return choose_available_udp_port(preferred, 0, purpose);
}

}  // namespace tolm::platform
