#include "transport/turn/turn_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "transport/codec/bytes.h"
#include "transport/turn/turn_framing.h"
#include "transport/turn/turn_messages.h"
#include "transport/turn/turn_test_seam.h"

namespace turn = tolm::transport::turn;
using turn::Attribute;
using turn::Bytes;
using turn::kChannel;
using turn::kMaxFrame;
using turn::kMaxPayload;

namespace {

constexpr uint64_t kMaxCredentialAheadS = 172800;
constexpr uint32_t kDefaultTimeoutMs = 5000;
constexpr uint32_t kMinTimeoutMs = 100;
constexpr uint32_t kMaxTimeoutMs = 15000;
constexpr uint32_t kAllocationLifetimeS = 600;
constexpr uint64_t kChannelRefreshMs = 240000;
constexpr size_t kStreamReadChunk = 8192;
constexpr size_t kMaxStreamBuffer = 33793;
constexpr size_t kMaxQueue = 64;
constexpr int kMaxFramesPerPass = 64;
constexpr uint64_t kStalledWriteMs = 250;
constexpr uint64_t kUdpRetryMs = 1000;
constexpr uint32_t kMaxUdpMaintenanceSends = 5;
constexpr int kPollSliceMs = 10;

uint64_t steady_ms() {
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

uint64_t unix_s() {
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

bool would_block(int err) {
    return err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS || err == EALREADY;
}

// One poll of the socket: 1 ready, 0 time-out, -1 error.
int wait_socket(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, timeout_ms);
    if (n < 0) return -1;
    if (n == 0) return 0;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return -1;
    return 1;
}

bool udp_buffers(int fd) {
    int rcv = 4194304;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof(rcv)) != 0) {
        rcv = 262144;
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof(rcv)) != 0) return false;
    }
    int snd = 262144;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, sizeof(snd)) != 0) return false;
    int got_rcv = 0, got_snd = 0;
    socklen_t len = sizeof(int);
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got_rcv, &len) != 0) return false;
    len = sizeof(int);
    if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &got_snd, &len) != 0) return false;
    return got_rcv >= 16896 && got_snd >= 16896;
}

bool peer_acceptable(const TolmBudEndpoint* peer) {
    if (peer == nullptr || peer->port == 0 || peer->family != TOLM_BUD_FAMILY_IPV4) return false;
    const uint8_t first = reinterpret_cast<const uint8_t*>(&peer->ipv4)[0];
    return first >= 1 && first <= 223;
}

Bytes channel_bind_attributes(const TolmBudEndpoint& peer) {
    Bytes attrs;
    turn::attr32(attrs, turn::kAttrChannelNumber, uint32_t{kChannel} << 16);
    turn::address_attr(attrs, turn::kAttrXorPeerAddress, peer);
    return attrs;
}

}  // namespace

struct TolmBudTurn {
    struct Pending {
        uint16_t method;
        Bytes attributes;
        Bytes request;
        uint64_t last_send;
        uint32_t sends;
    };

    TolmBudTurn(const TolmBudTurnConfig& c, uint32_t timeout)
        : transport(c.transport),
          credentials(c.user_name, c.password),
          credential_expiry_unix(c.credential_expiry),
          credential_expiry_steady(steady_ms() + (c.credential_expiry - unix_s()) * 1000),
          timeout_ms(timeout) {}

    ~TolmBudTurn() {
        if (ssl != nullptr) SSL_free(ssl);
        if (ssl_ctx != nullptr) SSL_CTX_free(ssl_ctx);
        if (fd >= 0) ::close(fd);
    }

    std::mutex mutex;
    std::atomic<bool> interrupt{false};
    int fd = -1;
    SSL_CTX* ssl_ctx = nullptr;
    SSL* ssl = nullptr;
    uint32_t transport;
    turn::Credentials credentials;
    bool failed_flag = false;
    bool peer_bound = false;
    uint64_t credential_expiry_unix;
    uint64_t credential_expiry_steady;
    uint64_t allocation_expiry = 0;
    uint64_t refresh_due = 0;
    uint64_t channel_refresh_due = 0;
    uint32_t timeout_ms;
    TolmBudEndpoint relayed{};
    TolmBudEndpoint peer{};
    Bytes rx;
    Bytes tx;
    size_t tx_written = 0;
    uint64_t tx_taken = 0;
    std::deque<Bytes> queue;
    std::vector<Pending> pending;

    bool stream() const { return transport != TOLM_BUD_TURN_UDP; }
    bool failed() const { return failed_flag || credentials.failed(); }

    bool usable() {
        const uint64_t now = steady_ms();
        if (failed() || unix_s() >= credential_expiry_unix || now >= credential_expiry_steady ||
            (allocation_expiry != 0 && now >= allocation_expiry)) {
            failed_flag = true;
            return false;
        }
        return true;
    }

    bool lifetime(const Bytes& m, const std::vector<Attribute>& list) {
        const Attribute* a = turn::find_single(list, turn::kAttrLifetime);
        if (a == nullptr || a->length != 4) return false;
        const uint32_t seconds = tolm::codec::get_u32be(m.data() + a->offset);
        if (seconds < 1 || seconds > 3600) return false;
        const uint64_t now = steady_ms();
        allocation_expiry = now + uint64_t{seconds} * 1000;
        refresh_due = now + uint64_t{seconds} * 500;
        return true;
    }

    // 1 wrote everything, 0 would block, -1 failed.
    int flush() {
        if (tx.empty()) return 1;
        if (steady_ms() - tx_taken > kStalledWriteMs) {
            failed_flag = true;
            return -1;
        }
        while (tx_written < tx.size()) {
            const size_t left = tx.size() - tx_written;
            if (ssl != nullptr) {
                size_t n = 0;
                if (SSL_write_ex(ssl, tx.data() + tx_written, left, &n) == 1) {
                    tx_written += n;
                    continue;
                }
                const int err = SSL_get_error(ssl, 0);
                if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return 0;
                failed_flag = true;
                return -1;
            }
            const ssize_t n = ::send(fd, tx.data() + tx_written, left, MSG_NOSIGNAL);
            if (n > 0) {
                tx_written += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && would_block(errno)) return 0;
            failed_flag = true;
            return -1;
        }
        tx.clear();
        tx_written = 0;
        return 1;
    }

    int write(const Bytes& frame) {
        if (frame.empty() || failed()) return -1;
        if (!stream()) {
            const ssize_t n = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
            if (n < 0 && would_block(errno)) return 0;
            return n == static_cast<ssize_t>(frame.size()) ? 1 : -1;
        }
        const int flushed = flush();
        if (flushed <= 0) return failed() ? -1 : 0;
        tx = frame;
        tx_written = 0;
        tx_taken = steady_ms();
        return flush() < 0 ? -1 : 1;
    }

    // 1 a frame, 0 nothing now, -1 an error.
    int frame(Bytes* out) {
        if (!stream()) {
            uint8_t buf[kMaxFrame];
            const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
            if (n < 0 && would_block(errno)) return 0;
            if (n <= 0) return -1;
            out->assign(buf, buf + n);
            return 1;
        }
        for (;;) {
            const int taken = turn::take_stream_frame(rx, out);
            if (taken != 0) return taken;
            if (rx.size() >= kMaxStreamBuffer) return -1;
            uint8_t buf[kStreamReadChunk];
            size_t got = 0;
            if (ssl != nullptr) {
                if (SSL_read_ex(ssl, buf, sizeof(buf), &got) != 1) {
                    const int err = SSL_get_error(ssl, 0);
                    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return 0;
                    return -1;
                }
            } else {
                const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
                if (n < 0 && would_block(errno)) return 0;
                if (n <= 0) return -1;
                got = static_cast<size_t>(n);
            }
            rx.insert(rx.end(), buf, buf + got);
        }
    }

    void enqueue(const uint8_t* data, size_t length) {
        if (length > 0 && queue.size() < kMaxQueue) queue.emplace_back(data, data + length);
    }

    // True when the frame is peer data (queued, or dropped when the queue is full).
    bool accept_data(const Bytes& f) {
        const uint8_t* data = nullptr;
        size_t length = 0;
        if (!peer_bound || !turn::peer_data(f, peer, &data, &length)) return false;
        enqueue(data, length);
        return true;
    }

    bool transaction(uint16_t method, const Bytes& attrs, bool authenticated, Bytes* response) {
        Bytes request = credentials.request(method, attrs, authenticated);
        if (request.empty()) return false;
        const uint64_t start = steady_ms();
        const uint16_t success = method | turn::kSuccessBit;
        const uint16_t error = method | turn::kErrorBits;
        uint64_t next_send = start;
        uint32_t writes = 0;
        bool sent_once = false;
        int challenges = 0;
        for (;;) {
            if (!usable()) return false;
            const uint64_t now = steady_ms();
            if (now >= start + timeout_ms || interrupt.load()) return false;
            if (now >= next_send && (!stream() || !sent_once)) {
                const int w = write(request);
                if (w < 0) return false;
                if (w > 0) {
                    ++writes;
                    sent_once = true;
                    next_send =
                        now + std::min<uint64_t>(250u << std::min<uint32_t>(writes, 3), 1500);
                }
            }
            if (flush() < 0) return false;
            Bytes f;
            const int got = frame(&f);
            if (got < 0) return false;
            if (got == 0) {
                wait_socket(fd, tx.empty() ? POLLIN : POLLOUT, kPollSliceMs);
                continue;
            }
            if (accept_data(f)) continue;
            std::vector<Attribute> list;
            if (!turn::attributes(f, &list) ||
                std::memcmp(f.data() + 8, request.data() + 8, 12) != 0) {
                continue;
            }
            const uint16_t type = turn::message_type(f);
            if (type == success) {
                if (authenticated && !credentials.integrity(f, list)) return false;
                *response = std::move(f);
                return true;
            }
            if (type != error) continue;
            const int code = turn::error_code(f, list);
            if (code < 0 || ++challenges > 2 || code != (authenticated ? 438 : 401) ||
                !credentials.challenge(f, list, !authenticated)) {
                return false;
            }
            authenticated = true;
            request = credentials.request(method, attrs, true);
            if (request.empty()) return false;
            sent_once = false;
            writes = 0;
            next_send = steady_ms();
        }
    }

    bool start_maintenance(uint16_t method, const Bytes& attrs) {
        Bytes request = credentials.request(method, attrs, true);
        if (request.empty()) return false;
        const int w = write(request);
        if (w > 0) {
            pending.push_back({method, attrs, std::move(request), steady_ms(), 1});
            return true;
        }
        return !failed();
    }

    bool has_pending(uint16_t method) const {
        return std::any_of(pending.begin(), pending.end(),
                           [method](const Pending& p) { return p.method == method; });
    }

    Bytes lifetime_attributes(uint32_t seconds) {
        Bytes attrs;
        turn::attr32(attrs, turn::kAttrLifetime, seconds);
        return attrs;
    }

    void answer(Pending& p, const Bytes& f, const std::vector<Attribute>& list, size_t index) {
        const uint16_t type = turn::message_type(f);
        if (type == (p.method | turn::kSuccessBit)) {
            if (!credentials.integrity(f, list)) {
                failed_flag = true;
                return;
            }
            if (p.method == turn::kMethodRefresh && !lifetime(f, list)) {
                failed_flag = true;
                return;
            }
            if (p.method == turn::kMethodChannelBind) {
                channel_refresh_due = steady_ms() + kChannelRefreshMs;
            }
            pending.erase(pending.begin() + static_cast<long>(index));
            return;
        }
        if (type == (p.method | turn::kErrorBits) && turn::error_code(f, list) == 438 &&
            p.sends <= 2 && credentials.challenge(f, list, false)) {
            p.request = credentials.request(p.method, p.attributes, true);
            p.sends++;
            p.last_send = steady_ms();
            if (p.request.empty() || write(p.request) <= 0) failed_flag = true;
            return;
        }
        failed_flag = true;
    }

    bool maintain() {
        if (!usable() || flush() < 0) return false;
        const uint64_t now = steady_ms();
        if (now >= refresh_due && !has_pending(turn::kMethodRefresh) &&
            !start_maintenance(turn::kMethodRefresh, lifetime_attributes(kAllocationLifetimeS))) {
            return false;
        }
        if (peer_bound && now >= channel_refresh_due && !has_pending(turn::kMethodChannelBind) &&
            !start_maintenance(turn::kMethodChannelBind, channel_bind_attributes(peer))) {
            return false;
        }
        const uint64_t retry = stream() ? timeout_ms : kUdpRetryMs;
        for (Pending& p : pending) {
            if (steady_ms() - p.last_send < retry) continue;
            if (stream() || p.sends >= kMaxUdpMaintenanceSends) {
                failed_flag = true;
                return false;
            }
            if (write(p.request) > 0) {
                p.sends++;
                p.last_send = steady_ms();
            }
        }
        for (int i = 0; i < kMaxFramesPerPass && !failed(); ++i) {
            Bytes f;
            const int got = frame(&f);
            if (got == 0) break;
            if (got < 0) {
                failed_flag = true;
                break;
            }
            if (accept_data(f)) continue;
            std::vector<Attribute> list;
            if (!turn::attributes(f, &list)) continue;
            for (size_t k = 0; k < pending.size(); ++k) {
                if (std::memcmp(pending[k].request.data() + 8, f.data() + 8, 12) == 0) {
                    answer(pending[k], f, list, k);
                    break;
                }
            }
        }
        return !failed();
    }

    bool connect_to(const char* host, uint16_t port) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = stream() ? SOCK_STREAM : SOCK_DGRAM;
        const std::string service = std::to_string(port);
        addrinfo* list = nullptr;
        if (getaddrinfo(host, service.c_str(), &hints, &list) != 0 || list == nullptr) return false;
        const uint64_t deadline = steady_ms() + timeout_ms;
        for (const addrinfo* ai = list; ai != nullptr && steady_ms() < deadline; ai = ai->ai_next) {
            const int s = ::socket(AF_INET, hints.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (s < 0) continue;
            if (!stream() && !udp_buffers(s)) {
                ::close(s);
                continue;
            }
            bool ok = ::connect(s, ai->ai_addr, ai->ai_addrlen) == 0;
            if (!ok && would_block(errno)) {
                const uint64_t remaining = deadline - std::min(deadline, steady_ms());
                int error = 0;
                socklen_t len = sizeof(error);
                ok = wait_socket(s, POLLOUT,
                                 static_cast<int>(std::min<uint64_t>(remaining, 15000))) == 1 &&
                     getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
            }
            if (ok) {
                fd = s;
                break;
            }
            ::close(s);
        }
        freeaddrinfo(list);
        return fd >= 0;
    }

    bool start_tls(const char* host, const char* ca_file) {
        ssl_ctx = SSL_CTX_new(TLS_client_method());
        if (ssl_ctx == nullptr || SSL_CTX_set_min_proto_version(ssl_ctx, TLS1_2_VERSION) != 1) {
            return false;
        }
        SSL_CTX_set_verify(ssl_ctx, SSL_VERIFY_PEER, nullptr);
        if (ca_file != nullptr && ca_file[0] != '\0') {
            if (SSL_CTX_load_verify_locations(ssl_ctx, ca_file, nullptr) != 1) return false;
        } else if (SSL_CTX_set_default_verify_paths(ssl_ctx) != 1) {
            return false;
        }
        ssl = SSL_new(ssl_ctx);
        if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1 || SSL_set1_host(ssl, host) != 1 ||
            SSL_set_tlsext_host_name(ssl, host) != 1) {
            return false;
        }
        SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        const uint64_t deadline = steady_ms() + timeout_ms;
        for (;;) {
            const int rc = SSL_connect(ssl);
            if (rc == 1) break;
            const int err = SSL_get_error(ssl, rc);
            const uint64_t now = steady_ms();
            if (now >= deadline) return false;
            short events = 0;
            if (err == SSL_ERROR_WANT_READ)
                events = POLLIN;
            else if (err == SSL_ERROR_WANT_WRITE)
                events = POLLOUT;
            else
                return false;
            if (wait_socket(fd, events,
                            static_cast<int>(std::min<uint64_t>(deadline - now, 15000))) != 1) {
                return false;
            }
        }
        X509* cert = SSL_get1_peer_certificate(ssl);
        const bool verified = cert != nullptr && SSL_get_verify_result(ssl) == X509_V_OK;
        X509_free(cert);
        return verified;
    }
};

extern "C" {

int tolm_bud_turn_open(const TolmBudTurnConfig* config, TolmBudTurn** out,
                       TolmBudEndpoint* relayed) {
    if (out != nullptr) *out = nullptr;
    if (relayed != nullptr) std::memset(relayed, 0, sizeof(*relayed));
    if (config == nullptr || out == nullptr || relayed == nullptr) return TOLM_BUD_ERR_INVALID;
    const auto length_in = [](const char* s, size_t lo, size_t hi) {
        if (s == nullptr) return false;
        const size_t n = std::strlen(s);
        return n >= lo && n <= hi;
    };
    const uint64_t now_unix = unix_s();
    if (!length_in(config->server_host, 1, 253) || config->server_port == 0 ||
        config->transport > TOLM_BUD_TURN_TLS || !length_in(config->user_name, 1, 1024) ||
        !length_in(config->password, 1, 4096) || config->credential_expiry <= now_unix ||
        config->credential_expiry - now_unix > kMaxCredentialAheadS) {
        return TOLM_BUD_ERR_INVALID;
    }
    const uint32_t timeout = config->timeout_ms == 0
                                 ? kDefaultTimeoutMs
                                 : std::clamp(config->timeout_ms, kMinTimeoutMs, kMaxTimeoutMs);
    TolmBudTurn* t = nullptr;
    try {
        t = new TolmBudTurn(*config, timeout);
    } catch (const std::bad_alloc&) {
        return TOLM_BUD_ERR_NO_MEMORY;
    }
    int rc = TOLM_BUD_ERR_SYSTEM;
    try {
        if (t->connect_to(config->server_host, config->server_port) &&
            (config->transport != TOLM_BUD_TURN_TLS ||
             t->start_tls(config->server_host, config->ca_file))) {
            Bytes attrs;
            turn::attr32(attrs, turn::kAttrRequestedTransport, 0x11000000u);
            turn::attr32(attrs, turn::kAttrLifetime, kAllocationLifetimeS);
            Bytes response;
            std::vector<Attribute> list;
            if (t->transaction(turn::kMethodAllocate, attrs, false, &response) &&
                t->credentials.key_ready() && turn::attributes(response, &list) &&
                t->credentials.integrity(response, list) &&
                turn::decode_address(response, list, turn::kAttrXorRelayedAddress, &t->relayed) &&
                t->lifetime(response, list)) {
                rc = TOLM_BUD_OK;
            }
        }
    } catch (const std::bad_alloc&) {
        rc = TOLM_BUD_ERR_NO_MEMORY;
    } catch (...) {
        rc = TOLM_BUD_ERR_SYSTEM;
    }
    if (rc != TOLM_BUD_OK) {
        delete t;
        return rc;
    }
    *out = t;
    *relayed = t->relayed;
    return TOLM_BUD_OK;
}

int tolm_bud_turn_set_peer(TolmBudTurn* t, const TolmBudEndpoint* peer) {
    if (t == nullptr || !peer_acceptable(peer)) return TOLM_BUD_ERR_INVALID;
    std::lock_guard lock(t->mutex);
    if (!t->usable()) return TOLM_BUD_ERR_SYSTEM;
    if (t->peer_bound) return TOLM_BUD_ERR_SYSTEM;
    Bytes response;
    if (!t->transaction(turn::kMethodChannelBind, channel_bind_attributes(*peer), true,
                        &response)) {
        t->failed_flag = true;
        return TOLM_BUD_ERR_SYSTEM;
    }
    t->peer = *peer;
    t->peer_bound = true;
    t->channel_refresh_due = steady_ms() + kChannelRefreshMs;
    return TOLM_BUD_OK;
}

int tolm_bud_turn_send(TolmBudTurn* t, const TolmBudEndpoint* destination, const void* data,
                       uint64_t length) {
    if (t == nullptr || destination == nullptr || data == nullptr || length < 1 ||
        length > kMaxPayload) {
        return TOLM_BUD_ERR_INVALID;
    }
    std::lock_guard lock(t->mutex);
    if (!t->peer_bound || !turn::same_ipv4_endpoint(*destination, t->peer))
        return TOLM_BUD_ERR_SYSTEM;
    if (!t->maintain()) return TOLM_BUD_ERR_SYSTEM;
    Bytes frame = {0x40, 0x00, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    const auto* bytes = static_cast<const uint8_t*>(data);
    frame.insert(frame.end(), bytes, bytes + length);
    if (t->stream()) {
        while (frame.size() % 4 != 0) frame.push_back(0);
    }
    const int w = t->write(frame);
    return w > 0 ? TOLM_BUD_OK : w == 0 ? TOLM_BUD_ERR_NOT_NOW : TOLM_BUD_ERR_SYSTEM;
}

int tolm_bud_turn_recv(TolmBudTurn* t, TolmBudEndpoint* sender, void* buffer, uint64_t capacity,
                       uint64_t* length) {
    if (t == nullptr || sender == nullptr || buffer == nullptr || length == nullptr) {
        return TOLM_BUD_ERR_INVALID;
    }
    *length = 0;
    std::lock_guard lock(t->mutex);
    if (!t->maintain()) return TOLM_BUD_ERR_SYSTEM;
    if (t->queue.empty()) return TOLM_BUD_ERR_NOT_NOW;
    Bytes front = std::move(t->queue.front());
    t->queue.pop_front();
    if (front.size() > capacity) return TOLM_BUD_ERR_TOO_SMALL;
    std::memcpy(buffer, front.data(), front.size());
    *length = front.size();
    *sender = t->peer;
    return TOLM_BUD_OK;
}

int tolm_bud_turn_wait_readable(TolmBudTurn* t, uint32_t timeout_ms) {
    if (t == nullptr) return TOLM_BUD_ERR_INVALID;
    const uint64_t deadline = steady_ms() + std::min<uint32_t>(timeout_ms, 1000);
    for (;;) {
        size_t queued = 0;
        {
            std::lock_guard lock(t->mutex);
            if (!t->maintain()) return TOLM_BUD_ERR_SYSTEM;
            queued = t->queue.size();
        }
        if (queued > 0) return TOLM_BUD_OK;
        if (t->interrupt.exchange(false)) return TOLM_BUD_ERR_NOT_NOW;
        const uint64_t now = steady_ms();
        if (now >= deadline) return TOLM_BUD_ERR_NOT_NOW;
        const int slice = static_cast<int>(std::min<uint64_t>(deadline - now, kPollSliceMs));
        if (wait_socket(t->fd, POLLIN, slice) < 0) return TOLM_BUD_ERR_SYSTEM;
    }
}

void tolm_bud_turn_interrupt_wait(TolmBudTurn* t) {
    if (t != nullptr) t->interrupt.store(true);
}

int tolm_bud_turn_local_port(TolmBudTurn* t, uint16_t* port) {
    if (t == nullptr || port == nullptr) return TOLM_BUD_ERR_INVALID;
    std::lock_guard lock(t->mutex);
    *port = ntohs(t->relayed.port);
    return t->usable() ? TOLM_BUD_OK : TOLM_BUD_ERR_SYSTEM;
}

void tolm_bud_turn_close(TolmBudTurn* t) {
    if (t == nullptr) return;
    {
        std::lock_guard lock(t->mutex);
        if (t->usable() && t->credentials.key_ready()) {
            const Bytes release =
                t->credentials.request(turn::kMethodRefresh, t->lifetime_attributes(0), true);
            if (!release.empty()) (void)t->write(release);
        }
    }
    delete t;
}

}  // extern "C"

namespace tolm::transport::turn {

void make_maintenance_due(TolmBudTurn* t) {
    std::lock_guard lock(t->mutex);
    t->refresh_due = 0;
    t->channel_refresh_due = 0;
}

size_t pending_maintenance(TolmBudTurn* t) {
    std::lock_guard lock(t->mutex);
    return t->pending.size();
}

}  // namespace tolm::transport::turn
