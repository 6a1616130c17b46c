#include "base/net_probe/wake_on_lan.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tolm::platform {
namespace {

using namespace wake_detail;

TEST(WakeOnLan, MacAddressForms) {
    struct Case {
        const char* text;
        bool ok;
    };
    for (const Case& c : {Case{"00:11:22:aa:BB:cc", true}, Case{"00-11-22-AA-BB-CC", true},
                          Case{"0011.22aa.bbcc", true}, Case{"001122aabbcc", true},
                          Case{"0:0:1:1:2:2:a:a:b:b:c:c", true}, Case{"001122aabbc", false},
                          Case{"001122aabbccdd", false}, Case{"00:11:22:aa:bb:cg", false},
                          Case{"00 11 22 aa bb cc", false}, Case{"", false}}) {
        std::uint8_t mac[6] = {};
        EXPECT_EQ(parse_wake_mac(c.text, mac), c.ok) << c.text;
    }
    std::uint8_t mac[6];
    ASSERT_TRUE(parse_wake_mac("0:0:1:1:2:2:a:a:b:b:c:c", mac));
    EXPECT_EQ(mac[0], 0x00);
    EXPECT_EQ(mac[5], 0xcc);
    std::string error;
    EXPECT_FALSE(send_wake_on_lan("nonsense", error));
    EXPECT_EQ(error, "invalid MAC address");
}

TEST(WakeOnLan, DestinationsAreLimitedThenDirectedBroadcasts) {
    const std::vector<AdapterAddress> adapters = {
        {true, false, 0xC0A80114, 24},  // 192.168.1.20/24
        {true, true, 0x7F000001, 8},    // loopback
        {false, false, 0x0A000001, 8},  // down
        {true, false, 0x0A000005, 32},  // host route
        {true, false, 0xAC100001, 12},  // 172.16.0.1/12
    };
    const std::vector<std::uint32_t> expected = {0xFFFFFFFF, 0xC0A801FF, 0xAC1FFFFF};
    EXPECT_EQ(broadcast_destinations(adapters), expected);
}

// Magic packets sent to loopback ports that the test holds.
TEST(WakeOnLan, MagicPacketsReachEveryDestination) {
    int sockets[2];
    std::vector<sockaddr_in> destinations;
    for (int& fd : sockets) {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        destinations.push_back(address);
    }
    std::uint8_t mac[6];
    ASSERT_TRUE(parse_wake_mac("01:23:45:67:89:ab", mac));
    std::string error;
    ASSERT_TRUE(send_magic_packets(magic_packet(mac), destinations, error)) << error;
    for (int fd : sockets) {
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 5000), 1);
        std::uint8_t buffer[200];
        ASSERT_EQ(::recv(fd, buffer, sizeof buffer, 0), 102);
        for (int i = 0; i < 6; ++i) EXPECT_EQ(buffer[i], 0xFF);
        for (int i = 6; i < 102; ++i) EXPECT_EQ(buffer[i], mac[(i - 6) % 6]) << i;
        ::close(fd);
    }
}

TEST(WakeOnLan, RepeatedRequestsAreFilteredForSixtySeconds) {
    WakeRequestFilter filter;
    std::vector<std::string> sent;
    const auto send = [&](const std::string& mac) { sent.push_back(mac); };
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    handle_wake_request(R"({"mac":"aa","requestId":"r1"})", filter, t0, send);
    handle_wake_request(R"({"mac":"aa","requestId":"r1"})", filter, t0 + std::chrono::seconds(59),
                        send);
    handle_wake_request(R"({"mac":"bb","requestId":"r1"})", filter, t0 + std::chrono::seconds(60),
                        send);
    handle_wake_request(R"({"mac":"cc","requestId":"r2"})", filter, t0 + std::chrono::seconds(61),
                        send);
    handle_wake_request(R"({"mac":"dd"})", filter, t0 + std::chrono::seconds(62), send);
    handle_wake_request(R"({"mac":"ee"})", filter, t0 + std::chrono::seconds(62), send);
    for (const char* bad : {"not json", "[1]", R"({"mac":5})", R"({"mac":"ff","requestId":7})"}) {
        handle_wake_request(bad, filter, t0 + std::chrono::seconds(63), send);
    }
    const std::vector<std::string> expected = {"aa", "bb", "cc", "dd", "ee"};
    EXPECT_EQ(sent, expected);
}

}  // namespace
}  // namespace tolm::platform
