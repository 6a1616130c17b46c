#include "integration/signaling/ws_connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

namespace tolm::integration {
namespace {

// A one-connection WebSocket server on 127.0.0.1 that runs a script.
class FakeWsServer {
  public:
    using Script = std::function<void(FakeWsServer&)>;

    explicit FakeWsServer(Script script) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listen_fd_, 1);
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this, script] {
            fd_ = ::accept(listen_fd_, nullptr, nullptr);
            if (fd_ < 0) return;
            std::string buffer;
            char c;
            while (buffer.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1)
                buffer += c;
            request_ = buffer;
            script(*this);
        });
    }
    ~FakeWsServer() {
        ::shutdown(listen_fd_, SHUT_RDWR);
        thread_.join();
        if (fd_ >= 0) ::close(fd_);
        ::close(listen_fd_);
    }

    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/mqtt"; }
    const std::string& request() const { return request_; }

    std::string header(const std::string& name) const {
        const auto at = request_.find(name + ": ");
        if (at == std::string::npos) return {};
        const auto start = at + name.size() + 2;
        return request_.substr(start, request_.find("\r\n", start) - start);
    }

    void send_raw(const std::string& bytes) {
        ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }

    void accept_upgrade(const std::string& protocol = "mqtt") {
        send_raw(
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " +
            ws_accept_key(header("Sec-WebSocket-Key")) + "\r\nSec-WebSocket-Protocol: " + protocol +
            "\r\n\r\n");
    }

    void send_frame(std::uint8_t first, const std::string& payload) {
        std::string out(1, static_cast<char>(first));
        if (payload.size() <= 125) {
            out += static_cast<char>(payload.size());
        } else {
            out += static_cast<char>(127);
            for (int shift = 56; shift >= 0; shift -= 8)
                out += static_cast<char>(payload.size() >> shift);
        }
        send_raw(out + payload);
    }

    // Reads one masked client frame and returns its opcode and unmasked payload.
    std::pair<int, std::string> read_frame() {
        std::uint8_t head[2];
        if (!read_exact(head, 2)) return {-1, {}};
        std::uint64_t size = head[1] & 0x7F;
        if (size == 126 || size == 127) {
            std::uint8_t ext[8];
            const int n = size == 126 ? 2 : 8;
            read_exact(ext, n);
            size = 0;
            for (int i = 0; i < n; ++i) size = (size << 8) | ext[i];
        }
        std::uint8_t mask[4] = {};
        const bool masked = (head[1] & 0x80) != 0;
        if (masked) read_exact(mask, 4);
        std::string payload(size, '\0');
        read_exact(reinterpret_cast<std::uint8_t*>(payload.data()), size);
        for (std::size_t i = 0; i < size; ++i)
            payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
        return {masked ? head[0] & 0x0F : -2, payload};
    }

  private:
    bool read_exact(std::uint8_t* out, std::size_t size) {
        std::size_t got = 0;
        while (got < size) {
            const ssize_t n = ::recv(fd_, out + got, size - got, 0);
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    }

    int listen_fd_ = -1;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::string request_;
    std::thread thread_;
};

WsConnectOptions mqtt_options() {
    WsConnectOptions options;
    options.user_agent = "Pellaro MQTT/1 libcurl-websocket";
    options.headers = {"Sec-WebSocket-Protocol: mqtt"};
    options.protocol = "mqtt";
    return options;
}

// Waits for the next frame; the connection is non-blocking.
WsConnection::Receive next_frame(WsConnection& ws, WsFrame& frame, std::string& error) {
    for (int i = 0; i < 200; ++i) {
        const auto result = ws.receive(frame, error);
        if (result != WsConnection::Receive::Nothing) return result;
        ws.wait_readable(std::chrono::milliseconds(50));
    }
    return WsConnection::Receive::Nothing;
}

TEST(WsConnectionTest, RefusedUpgradeReportsTheStatus) {
    FakeWsServer server([](FakeWsServer& s) {
        s.send_raw("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
    });
    WsConnection ws;
    std::string error;
    long status = 0;
    EXPECT_FALSE(ws.connect(server.url(), mqtt_options(), error, status));
    EXPECT_EQ(status, 401);
    EXPECT_FALSE(ws.is_open());
}

TEST(WsConnectionTest, BinaryFramesRoundTripMaskedWithTheHandshakeHeaders) {
    std::pair<int, std::string> got;
    FakeWsServer server([&](FakeWsServer& s) {
        s.accept_upgrade();
        got = s.read_frame();
        s.send_frame(0x82, got.second);
        s.send_frame(0x89, "hi");
        s.send_frame(0x88, std::string("\x03\xE8"
                                       "bye\n",
                                       6));
    });
    WsConnection ws;
    std::string error;
    long status = 0;
    ASSERT_TRUE(ws.connect(server.url(), mqtt_options(), error, status)) << error;
    EXPECT_EQ(server.header("User-Agent"), "Pellaro MQTT/1 libcurl-websocket");
    EXPECT_EQ(server.header("Sec-WebSocket-Protocol"), "mqtt");
    const std::vector<std::uint8_t> packet{0x10, 0x02, 0xAA, 0xBB};
    ASSERT_TRUE(ws.send_frame(WsOpcode::Binary, packet, error)) << error;
    WsFrame frame;
    ASSERT_EQ(next_frame(ws, frame, error), WsConnection::Receive::Frame) << error;
    EXPECT_EQ(frame.opcode, WsOpcode::Binary);
    EXPECT_EQ(frame.payload, packet);
    EXPECT_EQ(got.first, 0x2);  // masked binary
    ASSERT_EQ(next_frame(ws, frame, error), WsConnection::Receive::Frame);
    EXPECT_EQ(frame.opcode, WsOpcode::Ping);
    ASSERT_EQ(next_frame(ws, frame, error), WsConnection::Receive::Frame);
    EXPECT_EQ(frame.opcode, WsOpcode::Close);
    EXPECT_EQ(ws_close_info(frame.payload).reason, "bye ");
}

TEST(WsConnectionTest, OversizedFrameAndWrongProtocolFail) {
    FakeWsServer big([](FakeWsServer& s) {
        s.accept_upgrade();
        s.send_frame(0x82, std::string(kWsMaxMessage + 1, 'x'));
    });
    WsConnection ws;
    std::string error;
    long status = 0;
    ASSERT_TRUE(ws.connect(big.url(), mqtt_options(), error, status)) << error;
    WsFrame frame;
    EXPECT_EQ(next_frame(ws, frame, error), WsConnection::Receive::Error);

    FakeWsServer other([](FakeWsServer& s) { s.accept_upgrade("chat"); });
    WsConnection ws2;
    EXPECT_FALSE(ws2.connect(other.url(), mqtt_options(), error, status));
}

TEST(WsConnectionTest, PlainWebSocketOnlyToLoopback) {
    WsConnection ws;
    std::string error;
    long status = 0;
    EXPECT_FALSE(ws.connect("ws://192.0.2.1:9/mqtt", mqtt_options(), error, status));
    EXPECT_EQ(error, "plain ws:// is only allowed to loopback");
}

}  // namespace
}  // namespace tolm::integration
