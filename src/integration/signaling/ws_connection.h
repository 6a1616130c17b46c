#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "integration/signaling/ws_frame.h"

namespace tolm::integration {

struct WsConnectOptions {
    std::string user_agent;
    std::vector<std::string> headers;  // extra request header lines, "Name: value"
    std::string protocol;              // Sec-WebSocket-Protocol the server must pick; may be empty
    std::chrono::milliseconds connect_timeout{5000};
    std::string ca_file;                // extra trust anchors; the system store is always used
    std::vector<std::string> ca_files;  // more of them
    // "host:port" or "[v6]:port" the TCP socket connects to instead of the URL's
    // host; the TLS name and the Host header stay those of the URL.
    std::string connect_to;
};

// A client WebSocket over TLS (wss://) or, for loopback only, plain TCP
// (ws://). Used from one thread; the socket is non-blocking after connect.
class WsConnection {
  public:
    WsConnection();
    ~WsConnection();
    WsConnection(const WsConnection&) = delete;
    WsConnection& operator=(const WsConnection&) = delete;

    // Opens the connection and performs the upgrade. On failure `error` says why
    // and `http_status` holds the server's status when it answered (0 otherwise).
    bool connect(const std::string& url, const WsConnectOptions& options, std::string& error,
                 long& http_status);

    // Sends one whole frame within `timeout`, retrying every 10 ms while the
    // socket would block; gives up at once when `stop` becomes true.
    bool send_frame(WsOpcode opcode, std::span<const std::uint8_t> payload, std::string& error,
                    const std::atomic<bool>* stop = nullptr,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

    enum class Receive { Nothing, Frame, Closed, Error };
    // Returns the next complete frame when one is available without blocking.
    Receive receive(WsFrame& frame, std::string& error);

    // Waits up to `timeout` for the socket to become readable or, when given,
    // `wake_fd` to become readable; true when the socket has data. `woken`, when
    // given, tells whether `wake_fd` was readable, so it is read only then.
    bool wait_readable(std::chrono::milliseconds timeout, int wake_fd = -1, bool* woken = nullptr);

    void close();
    bool is_open() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tolm::integration
