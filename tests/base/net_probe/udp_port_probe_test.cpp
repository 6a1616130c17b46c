#include "base/net_probe/udp_port_probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "base/debug_mode/debug_mode.h"
#include "base/log/event_log.h"

namespace tolm::platform {
namespace {

// A UDP socket bound to a port on all IPv4 addresses for the test's lifetime.
class HeldPort {
  public:
    explicit HeldPort(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(port);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~HeldPort() { ::close(fd_); }
    bool bound() const { return bound_; }

  private:
    int fd_;
    bool bound_ = false;
};

// Finds `count` consecutive ports that the test can hold, plus one free after them.
std::uint16_t free_run(int count, std::vector<std::unique_ptr<HeldPort>>& held) {
    for (std::uint16_t base = 20000 + static_cast<std::uint16_t>(::getpid() % 20000); base < 60000;
         base = static_cast<std::uint16_t>(base + 97)) {
        held.clear();
        bool ok = true;
        for (int i = 0; i < count && ok; ++i) {
            held.push_back(std::make_unique<HeldPort>(static_cast<std::uint16_t>(base + i)));
            ok = held.back()->bound();
        }
        if (ok && udp_port_available(static_cast<std::uint16_t>(base + count))) return base;
    }
    return 0;
}

TEST(UdpPortProbe, SkipsPortsHeldByOtherSockets) {
    std::vector<std::unique_ptr<HeldPort>> held;
    const std::uint16_t base = free_run(3, held);
    ASSERT_NE(base, 0);
    EXPECT_FALSE(udp_port_available(base));
    EXPECT_EQ(choose_available_udp_port(base, "test"), base + 3);
    EXPECT_EQ(choose_available_udp_port(static_cast<std::uint16_t>(base - 1), 1, "test"), base + 3);
    held.clear();
    EXPECT_TRUE(udp_port_available(base));
}

TEST(UdpPortProbe, PortZeroAndTheTopOfTheRange) {
    EXPECT_FALSE(udp_port_available(0));
    // Ports 0..63: port 0 is skipped, so a free one above it is chosen (or none).
    const std::uint16_t low = choose_available_udp_port(0, 0, "test");
    EXPECT_NE(low, 0) << "every port from 1 to 63 is taken?";
    // From 65500 only ports up to 65535 are tried.
    const std::uint16_t high = choose_available_udp_port(65500, "test");
    EXPECT_TRUE(high == 0 || high >= 65500);
    EXPECT_EQ(choose_available_udp_port(65535, 1, "test"), 0);
}

}  // namespace
}  // namespace tolm::platform

namespace tolm::platform {
namespace {

// The choice is logged only while debug mode is on.
TEST(UdpPortProbe, FallbackIsLoggedOnlyInDebugMode) {
    std::vector<std::unique_ptr<HeldPort>> held;
    const std::uint16_t base = free_run(1, held);
    ASSERT_NE(base, 0);
    const auto logged = [](const std::string& text) {
        std::lock_guard lock(debug_log_mutex());
        for (const std::string& line : debug_log_lines()) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    };
    const std::string line =
        "Selected fallback UDP port purpose=probe-test preferred=" + std::to_string(base) +
        " selected=" + std::to_string(base + 1);
    debug_trace_logging_state.fetch_and(~std::uint64_t{1});
    EXPECT_EQ(choose_available_udp_port(base, "probe-test"), base + 1);
    EXPECT_FALSE(logged(line));
    debug_trace_logging_state.fetch_or(1);
    EXPECT_EQ(choose_available_udp_port(base, "probe-test"), base + 1);
    debug_trace_logging_state.fetch_and(~std::uint64_t{1});
    EXPECT_TRUE(logged(line));
}

}  // namespace
}  // namespace tolm::platform
