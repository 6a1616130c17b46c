#include "integration/signaling/ws_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <thread>

#include "integration/backend_http/backend_http.h"
#include "integration/signaling/sigpipe_guard.h"

namespace tolm::integration {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMaxUpgradeReply = 16384;

struct ParsedUrl {
    bool tls = false;
    std::string host;
    std::string port;
    std::string target;
};

bool parse_ws_url(const std::string& url, ParsedUrl& out, std::string& error) {
    std::string rest;
    if (url.rfind("wss://", 0) == 0) {
        out.tls = true;
        rest = url.substr(6);
    } else if (url.rfind("ws://", 0) == 0) {
        rest = url.substr(5);
    } else {
        error = "unsupported WebSocket URL";
        return false;
    }
    const auto slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    out.target = slash == std::string::npos ? "/" : rest.substr(slash);
    if (authority.empty() || authority.find('@') != std::string::npos) {
        error = "invalid WebSocket URL";
        return false;
    }
    if (authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos) {
            error = "invalid WebSocket URL";
            return false;
        }
        out.host = authority.substr(1, close - 1);
        const std::string tail = authority.substr(close + 1);
        out.port = tail.empty() ? "" : tail.substr(1);
    } else {
        const auto colon = authority.find(':');
        out.host = authority.substr(0, colon);
        out.port = colon == std::string::npos ? "" : authority.substr(colon + 1);
    }
    if (out.port.empty()) out.port = out.tls ? "443" : "80";
    if (out.host.empty()) {
        error = "invalid WebSocket URL";
        return false;
    }
    return true;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string ssl_error_text() {
    const unsigned long code = ERR_get_error();
    if (code == 0) return "TLS failure";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return text;
}

// Host and port of a "host:port" or "[v6]:port" text.
bool parse_host_port(const std::string& text, std::string& host, std::string& port) {
    std::string rest;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return false;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string::npos) return false;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    return !host.empty() && !port.empty() &&
           port.find_first_not_of("0123456789") == std::string::npos && port.size() <= 5 &&
           std::stoi(port) > 0 && std::stoi(port) < 65536;
}

int connect_tcp(const ParsedUrl& url, std::chrono::milliseconds timeout, std::string& error) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    addrinfo* found = nullptr;
    if (::getaddrinfo(url.host.c_str(), url.port.c_str(), &hints, &found) != 0 ||
        found == nullptr) {
        error = "could not resolve " + url.host;
        return -1;
    }
    const auto deadline = Clock::now() + timeout;
    int fd = -1;
    for (addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
        fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                      ai->ai_protocol);
        if (fd < 0) continue;
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
            ::close(fd);
            fd = -1;
            continue;
        }
        pollfd pfd{fd, POLLOUT, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        int so_error = 0;
        socklen_t len = sizeof so_error;
        if (::poll(&pfd, 1, static_cast<int>(std::max<long>(left.count(), 0))) != 1 ||
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0 || so_error != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    if (fd < 0) {
        error = "could not connect to " + url.host + ":" + url.port;
        return -1;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

}  // namespace

struct WsConnection::Impl {
    int fd = -1;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    WsFrameReader reader;
    bool peer_closed = false;

    ~Impl() { reset(); }

    void reset() {
        if (ssl != nullptr) SSL_free(ssl);
        if (ctx != nullptr) SSL_CTX_free(ctx);
        if (fd >= 0) ::close(fd);
        ssl = nullptr;
        ctx = nullptr;
        fd = -1;
    }

    // Waits for the socket in the direction the last call asked for.
    bool wait(short events, Clock::time_point deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd pfd{fd, events, 0};
        return ::poll(&pfd, 1, static_cast<int>(left.count())) == 1;
    }

    // >0 bytes, 0 would block, -1 closed, -2 error.
    long write_some(const std::uint8_t* data, std::size_t size, short& want) {
        want = POLLOUT;
        if (ssl == nullptr) {
            const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n >= 0) return n;
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -2;
        }
        std::size_t written = 0;
        const SigpipeGuard guard;
        if (SSL_write_ex(ssl, data, size, &written) == 1) return static_cast<long>(written);
        const int reason = SSL_get_error(ssl, 0);
        if (reason == SSL_ERROR_WANT_WRITE) return 0;
        if (reason == SSL_ERROR_WANT_READ) {
            want = POLLIN;
            return 0;
        }
        return -2;
    }

    long read_some(std::uint8_t* data, std::size_t size) {
        if (ssl == nullptr) {
            const ssize_t n = ::recv(fd, data, size, 0);
            if (n > 0) return n;
            if (n == 0) return -1;
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -2;
        }
        std::size_t got = 0;
        const SigpipeGuard guard;  // a read may answer the peer (key update)
        if (SSL_read_ex(ssl, data, size, &got) == 1) return static_cast<long>(got);
        const int reason = SSL_get_error(ssl, 0);
        if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) return 0;
        if (reason == SSL_ERROR_ZERO_RETURN) return -1;
        return -2;
    }

    bool write_all(const std::uint8_t* data, std::size_t size, Clock::time_point deadline,
                   const std::atomic<bool>* stop, std::string& error) {
        std::size_t sent = 0;
        while (sent < size) {
            if (stop != nullptr && stop->load()) {
                error = "stopped";
                return false;
            }
            short want = POLLOUT;
            const long n = write_some(data + sent, size - sent, want);
            if (n < 0) {
                error = ssl != nullptr ? "send failed: " + ssl_error_text() : "send failed";
                return false;
            }
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            if (Clock::now() >= deadline) {
                error = "send timed out";
                return false;
            }
            // Short waits so a stop request is seen within about 10 ms.
            wait(want, std::min(deadline, Clock::now() + std::chrono::milliseconds(10)));
        }
        return true;
    }

    bool handshake_tls(const ParsedUrl& url, const WsConnectOptions& options,
                       Clock::time_point deadline, std::string& error) {
        ctx = SSL_CTX_new(TLS_client_method());
        if (ctx == nullptr) {
            error = "TLS context: " + ssl_error_text();
            return false;
        }
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_default_verify_paths(ctx);
        std::vector<std::string> files = options.ca_files;
        if (!options.ca_file.empty()) files.insert(files.begin(), options.ca_file);
        for (const auto& file : files) {
            if (SSL_CTX_load_verify_locations(ctx, file.c_str(), nullptr) != 1) {
                error = "cannot load CA bundle " + file;
                return false;
            }
        }
        ssl = SSL_new(ctx);
        if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
            error = "TLS session: " + ssl_error_text();
            return false;
        }
        // One read per arrival instead of one for each record's header and body.
        SSL_set_read_ahead(ssl, 1);
        // SNI only for names; an address is checked as an IP subject instead.
        in6_addr scratch{};
        const bool is_address = inet_pton(AF_INET, url.host.c_str(), &scratch) == 1 ||
                                inet_pton(AF_INET6, url.host.c_str(), &scratch) == 1;
        if (!is_address) SSL_set_tlsext_host_name(ssl, url.host.c_str());
        if (SSL_set1_host(ssl, url.host.c_str()) != 1) {
            error = "TLS host check: " + ssl_error_text();
            return false;
        }
        for (;;) {
            const SigpipeGuard guard;
            const int rc = SSL_connect(ssl);
            if (rc == 1) return true;
            const int reason = SSL_get_error(ssl, rc);
            short want = reason == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
            if ((reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE) ||
                !wait(want, deadline)) {
                const long verify = SSL_get_verify_result(ssl);
                error = verify != X509_V_OK ? std::string("TLS certificate: ") +
                                                  X509_verify_cert_error_string(verify)
                                            : "TLS handshake: " + ssl_error_text();
                return false;
            }
        }
    }

    bool upgrade(const ParsedUrl& url, const WsConnectOptions& options, Clock::time_point deadline,
                 std::string& error, long& http_status) {
        const std::string key = ws_new_client_key();
        std::string request =
            "GET " + url.target + " HTTP/1.1\r\nHost: " + url.host + ":" + url.port +
            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
            "\r\nSec-WebSocket-Version: 13\r\n";
        if (!options.user_agent.empty()) request += "User-Agent: " + options.user_agent + "\r\n";
        for (const auto& header : options.headers) request += header + "\r\n";
        request += "\r\n";
        if (!write_all(reinterpret_cast<const std::uint8_t*>(request.data()), request.size(),
                       deadline, nullptr, error)) {
            return false;
        }
        std::string reply;
        std::size_t end = std::string::npos;
        std::uint8_t chunk[1024];
        // Read only up to the end of the headers: frames may follow at once.
        while ((end = reply.find("\r\n\r\n")) == std::string::npos) {
            if (reply.size() > kMaxUpgradeReply) {
                error = "upgrade reply too large";
                return false;
            }
            const long n = read_some(chunk, 1);
            if (n > 0) {
                reply.append(reinterpret_cast<char*>(chunk), static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 || !wait(POLLIN, deadline)) {
                error = n < 0 ? "connection closed during upgrade" : "upgrade timed out";
                return false;
            }
        }
        const std::string head = reply.substr(0, end);
        const auto line_end = head.find("\r\n");
        const std::string status_line = head.substr(0, line_end);
        if (status_line.rfind("HTTP/1.1 ", 0) != 0 || status_line.size() < 12) {
            error = "invalid upgrade reply";
            return false;
        }
        http_status = std::strtol(status_line.c_str() + 9, nullptr, 10);
        if (http_status != 101) {
            error = "The requested URL returned error: " + std::to_string(http_status);
            return false;
        }
        std::string accept, upgrade_header, protocol;
        std::size_t pos = line_end;
        while (pos != std::string::npos && pos < head.size()) {
            const auto next = head.find("\r\n", pos + 2);
            const std::string line = head.substr(
                pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
            const auto colon = line.find(':');
            if (colon != std::string::npos) {
                const std::string name = lower(line.substr(0, colon));
                std::string value = line.substr(colon + 1);
                value.erase(0, value.find_first_not_of(" \t"));
                value.erase(value.find_last_not_of(" \t") + 1);
                if (name == "sec-websocket-accept") accept = value;
                if (name == "upgrade") upgrade_header = lower(value);
                if (name == "sec-websocket-protocol") protocol = value;
            }
            pos = next;
        }
        if (upgrade_header != "websocket" || accept != ws_accept_key(key)) {
            error = "invalid WebSocket handshake";
            return false;
        }
        if (!options.protocol.empty() && protocol != options.protocol) {
            error = "server did not accept protocol " + options.protocol;
            return false;
        }
        return true;
    }
};

WsConnection::WsConnection() : impl_(std::make_unique<Impl>()) {}
WsConnection::~WsConnection() = default;

bool WsConnection::connect(const std::string& url, const WsConnectOptions& options,
                           std::string& error, long& http_status) {
    http_status = 0;
    impl_->reset();
    impl_->reader = WsFrameReader();
    impl_->peer_closed = false;
    ParsedUrl parsed;
    if (!parse_ws_url(url, parsed, error)) return false;
    ParsedUrl target = parsed;
    if (!options.connect_to.empty() &&
        !parse_host_port(options.connect_to, target.host, target.port)) {
        error = "invalid connect-to address " + options.connect_to;
        return false;
    }
    const std::string target_host =
        target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
    if (!parsed.tls &&
        (!backend_url_is_loopback(url) || !backend_url_is_loopback("ws://" + target_host + "/"))) {
        error = "plain ws:// is only allowed to loopback";
        return false;
    }
    const auto deadline = Clock::now() + options.connect_timeout;
    impl_->fd = connect_tcp(target, options.connect_timeout, error);
    if (impl_->fd < 0) return false;
    const bool ok = (!parsed.tls || impl_->handshake_tls(parsed, options, deadline, error)) &&
                    impl_->upgrade(parsed, options, deadline, error, http_status);
    if (!ok) impl_->reset();
    return ok;
}

bool WsConnection::send_frame(WsOpcode opcode, std::span<const std::uint8_t> payload,
                              std::string& error, const std::atomic<bool>* stop,
                              std::chrono::milliseconds timeout) {
    if (impl_->fd < 0) {
        error = "not connected";
        return false;
    }
    if (stop != nullptr && stop->load()) {
        error = "stopped";
        return false;
    }
    const auto frame = ws_encode_client_frame(opcode, payload, ws_new_mask());
    return impl_->write_all(frame.data(), frame.size(), Clock::now() + timeout, stop, error);
}

WsConnection::Receive WsConnection::receive(WsFrame& frame, std::string& error) {
    if (impl_->fd < 0) {
        error = "not connected";
        return Receive::Error;
    }
    for (;;) {
        const auto parsed = impl_->reader.next(frame, error);
        if (parsed == WsFrameReader::Result::Frame) return Receive::Frame;
        if (parsed == WsFrameReader::Result::Error) return Receive::Error;
        if (impl_->peer_closed) return Receive::Closed;
        std::uint8_t chunk[8192];
        const long n = impl_->read_some(chunk, sizeof chunk);
        if (n == 0) return Receive::Nothing;
        if (n == -1) {
            impl_->peer_closed = true;
            continue;
        }
        if (n < 0) {
            error =
                impl_->ssl != nullptr ? "receive failed: " + ssl_error_text() : "receive failed";
            return Receive::Error;
        }
        impl_->reader.feed(std::span(chunk, static_cast<std::size_t>(n)));
    }
}

bool WsConnection::wait_readable(std::chrono::milliseconds timeout, int wake_fd, bool* woken) {
    if (woken != nullptr) *woken = false;
    if (impl_->fd < 0) return false;
    // With read-ahead, bytes OpenSSL still holds after receive() ran dry are only the
    // start of a record, which needs the socket: SSL_pending (decrypted bytes) is the test.
    if (impl_->reader.buffered() > 0 || (impl_->ssl != nullptr && SSL_pending(impl_->ssl) > 0)) {
        return true;
    }
    pollfd fds[2] = {{impl_->fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const nfds_t count = wake_fd >= 0 ? 2 : 1;
    const bool ready = ::poll(fds, count, static_cast<int>(std::max<long>(timeout.count(), 0))) > 0;
    if (woken != nullptr) *woken = ready && count == 2 && (fds[1].revents & POLLIN) != 0;
    return ready && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

void WsConnection::close() {
    impl_->reset();
}

bool WsConnection::is_open() const {
    return impl_->fd >= 0;
}

}  // namespace tolm::integration
