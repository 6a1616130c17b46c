#pragma once

// A scripted secure WebSocket server on 127.0.0.1 that plays an MQTT broker
// for what a real broker cannot be made to do (refused upgrades, text frames,
// silence, oversized frames, withheld acknowledgements).

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tolm::integration::testing {

using Bytes = std::vector<std::uint8_t>;

class FakeWssConnection {
  public:
    FakeWssConnection(SSL* ssl, int fd, int index, const std::atomic<bool>& stopping);

    int index() const { return index_; }
    const std::string& request() const { return request_; }
    std::string header(const std::string& name) const;

    // Reads the upgrade request; false when none came.
    bool read_request();
    void accept_upgrade();
    void refuse_upgrade(int status);

    // One unmasked server frame with the given first byte (FIN and opcode).
    bool send_frame(std::uint8_t first_byte, const Bytes& payload);
    bool send_mqtt(const Bytes& packet) { return send_frame(0x82, packet); }

    // The next MQTT packet the client sent, empty on time-out or close.
    Bytes next_packet(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // CONNECT → CONNACK, SUBSCRIBE → SUBACK; returns the CONNECT packet.
    Bytes handshake();
    // True once the client has closed the connection.
    bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  private:
    // Fills in_ from the socket; false on close, error or time-out.
    bool read_more(std::chrono::steady_clock::time_point deadline);
    bool write_all(const std::string& bytes);

    SSL* ssl_;
    int fd_;
    int index_;
    const std::atomic<bool>& stopping_;
    std::string request_;
    std::string raw_;  // TLS plaintext not yet parsed into frames
    Bytes mqtt_;       // unmasked binary payload not yet parsed into packets
    bool closed_ = false;
};

class FakeWssBroker {
  public:
    using Script = std::function<void(FakeWssConnection&)>;

    // Serves connections one after another, each with `script`.
    FakeWssBroker(const std::string& cert_file, const std::string& key_file, Script script);
    ~FakeWssBroker();

    std::uint16_t port() const { return port_; }
    int connections() const { return connections_.load(); }

  private:
    void serve();

    Script script_;
    SSL_CTX* ctx_ = nullptr;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// Polls `done` every 10 ms until it holds or `limit` passes.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace tolm::integration::testing
