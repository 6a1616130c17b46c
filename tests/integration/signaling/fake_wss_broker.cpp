#include "fake_wss_broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "integration/signaling/sigpipe_guard.h"
#include "integration/signaling/ws_frame.h"
#include "transport/codec/mqtt/mqtt.h"

namespace tolm::integration::testing {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

FakeWssConnection::FakeWssConnection(SSL* ssl, int fd, int index, const std::atomic<bool>& stopping)
    : ssl_(ssl), fd_(fd), index_(index), stopping_(stopping) {}

std::string FakeWssConnection::header(const std::string& name) const {
    const auto at = request_.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    const auto start = at + name.size() + 4;
    return request_.substr(start, request_.find("\r\n", start) - start);
}

bool FakeWssConnection::read_more(Clock::time_point deadline) {
    char chunk[16384];
    while (!closed_ && !stopping_.load()) {
        if (SSL_pending(ssl_) == 0) {
            pollfd pfd{fd_, POLLIN, 0};
            if (::poll(&pfd, 1, 20) == 0) {
                if (Clock::now() >= deadline) return false;
                continue;
            }
        }
        const int n = SSL_read(ssl_, chunk, sizeof chunk);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        raw_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    return false;
}

bool FakeWssConnection::write_all(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const SigpipeGuard guard;
        const int n = SSL_write(ssl_, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool FakeWssConnection::read_request() {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (raw_.find("\r\n\r\n") == std::string::npos) {
        if (!read_more(deadline)) return false;
    }
    const auto end = raw_.find("\r\n\r\n") + 4;
    request_ = raw_.substr(0, end);
    raw_.erase(0, end);
    return true;
}

void FakeWssConnection::accept_upgrade() {
    write_all(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        ws_accept_key(header("Sec-WebSocket-Key")) + "\r\nSec-WebSocket-Protocol: mqtt\r\n\r\n");
}

void FakeWssConnection::refuse_upgrade(int status) {
    write_all("HTTP/1.1 " + std::to_string(status) +
              " Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

bool FakeWssConnection::send_frame(std::uint8_t first_byte, const Bytes& payload) {
    std::string out(1, static_cast<char>(first_byte));
    if (payload.size() <= 125) {
        out += static_cast<char>(payload.size());
    } else if (payload.size() <= 65535) {
        out += static_cast<char>(126);
        out += static_cast<char>(payload.size() >> 8);
        out += static_cast<char>(payload.size() & 0xFF);
    } else {
        out += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8)
            out += static_cast<char>((payload.size() >> shift) & 0xFF);
    }
    out.append(payload.begin(), payload.end());
    return write_all(out);
}

Bytes FakeWssConnection::next_packet(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        TolmMqttFrame frame{};
        if (tolm_mqtt_read_frame(mqtt_.data(), mqtt_.size(), &frame) == 1) {
            Bytes packet(mqtt_.begin(), mqtt_.begin() + static_cast<long>(frame.total_size));
            mqtt_.erase(mqtt_.begin(), mqtt_.begin() + static_cast<long>(frame.total_size));
            return packet;
        }
        // One masked client frame from raw_.
        if (raw_.size() >= 2) {
            const auto* b = reinterpret_cast<const std::uint8_t*>(raw_.data());
            std::size_t length = b[1] & 0x7F;
            std::size_t at = 2;
            if (length == 126 && raw_.size() >= 4) {
                length = (std::size_t{b[2]} << 8) | b[3];
                at = 4;
            } else if (length == 127 && raw_.size() >= 10) {
                length = 0;
                for (int i = 0; i < 8; ++i) length = (length << 8) | b[2 + i];
                at = 10;
            }
            const bool header_complete = (b[1] & 0x7F) < 126 || at > 2;
            if (header_complete && raw_.size() >= at + 4 + length) {
                const std::uint8_t* mask = b + at;
                if ((b[0] & 0x0F) == 0x2 || (b[0] & 0x0F) == 0x0) {
                    for (std::size_t i = 0; i < length; ++i)
                        mqtt_.push_back(b[at + 4 + i] ^ mask[i % 4]);
                }
                raw_.erase(0, at + 4 + length);
                continue;
            }
        }
        if (!read_more(deadline)) return {};
    }
}

Bytes FakeWssConnection::handshake() {
    if (!read_request()) return {};
    accept_upgrade();
    Bytes connect = next_packet();
    if (connect.empty() || connect[0] != 0x10) return {};
    send_mqtt({0x20, 0x02, 0x00, 0x00});
    const Bytes subscribe = next_packet();
    if (subscribe.empty() || subscribe[0] != 0x82) return {};
    send_mqtt({0x90, 0x03, 0x00, 0x01, 0x01});
    return connect;
}

bool FakeWssConnection::wait_closed(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!closed_) {
        raw_.clear();
        if (!read_more(deadline) && !closed_) return false;
    }
    return true;
}

FakeWssBroker::FakeWssBroker(const std::string& cert_file, const std::string& key_file,
                             Script script)
    : script_(std::move(script)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, cert_file.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, key_file.c_str(), SSL_FILETYPE_PEM);
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
}

FakeWssBroker::~FakeWssBroker() {
    stopping_.store(true);
    thread_.join();
    ::close(listen_fd_);
    SSL_CTX_free(ctx_);
}

void FakeWssBroker::serve() {
    while (!stopping_.load()) {
        pollfd pfd{listen_fd_, POLLIN, 0};
        if (::poll(&pfd, 1, 20) <= 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            FakeWssConnection connection(ssl, fd, connections_.load(), stopping_);
            connections_.fetch_add(1);
            script_(connection);
            const SigpipeGuard guard;
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        ::close(fd);
    }
}

}  // namespace tolm::integration::testing
