#include "transport/net/bud_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <utility>

#include "transport/net/bud_sockaddr.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

using tolm::transport::net::endpoint_from_sockaddr;
using tolm::transport::net::sockaddr_for_socket;

struct TolmBudSocket {
    std::atomic<int32_t> refs{1};
    int fd = -1;
    int family = AF_INET;
    bool dual_stack = false;
    bool carrier = false;
    TolmBudSocketAdapter adapter{};
    void* adapter_context = nullptr;
    uint16_t adapter_port = 0;
    // Interrupts a wait on the socket; -1 when it could not be made (waits then poll).
    int interrupt_fd = -1;
    // Set once the stack refuses a segmented send; never cleared.
    std::atomic<bool> segmentation_disabled{false};
    bool has_bound_source = false;
    in_addr bound_source{};
    struct {
        std::atomic<uint64_t> batch_calls{0}, datagrams_requested{0}, datagrams_sent{0},
            segmented_attempts{0}, segmented_sends{0}, segmented_fallbacks{0}, writable_waits{0},
            deadline_hits{0}, partial_batches{0}, max_batch_us{0}, unconfirmed_datagrams{0},
            unconfirmed_bytes{0};
    } stats;
};

namespace {

constexpr uint64_t kCarrierMaxDatagram = 16384;
constexpr int kDefaultRcvBuf = 8 * 1024 * 1024;
constexpr int kDefaultSndBuf = 256 * 1024;
constexpr uint64_t kDefaultBatchWindowUs = 3000;
constexpr int kSendTries = 9;
constexpr int kMaxBatchWaits = 8;
constexpr uint64_t kMinWaitBudgetUs = 1000;
constexpr int kMaxRun = 16;
constexpr uint64_t kMaxSegment = 32767;
constexpr uint64_t kMaxSegmentedBytes = 65535;
constexpr uint32_t kMaxRecvBatch = 64;

}  // namespace

namespace tolm::transport::net {

int buffer_size_from_env(const char* name, int fallback) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return fallback;
    char* end = nullptr;
    errno = 0;
    const unsigned long kib = std::strtoul(value, &end, 10);
    if (errno != 0 || end == value || *end != '\0' || value[0] == '-') return fallback;
    if (kib < 1 || kib > 65536) return fallback;
    return static_cast<int>(kib * 1024);
}

}  // namespace tolm::transport::net

namespace {

using tolm::transport::net::buffer_size_from_env;

void raise_max(std::atomic<uint64_t>& slot, uint64_t value) {
    uint64_t current = slot.load(std::memory_order_relaxed);
    while (value > current &&
           !slot.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
    }
}

void free_record(TolmBudSocket* s) {
    if (s->carrier) {
        s->adapter.close(s->adapter_context);
    } else {
        if (s->fd >= 0) ::close(s->fd);
        s->fd = -1;
    }
    if (s->interrupt_fd >= 0) ::close(s->interrupt_fd);
    delete s;
}

bool would_block(int err) {
    return err == EAGAIN || err == EWOULDBLOCK;
}

// Sets a socket buffer size. Linux silently caps SO_RCVBUF/SO_SNDBUF at the system's
// maximum (often far below the 8 MiB a video burst needs); when it did, the size is
// forced where the process may (failure is ignored, as for the plain option).
void set_buffer(int fd, int option, int force_option, int size) {
    (void)setsockopt(fd, SOL_SOCKET, option, &size, sizeof(size));
    int got = 0;
    socklen_t len = sizeof(got);
    // Linux reports twice the size it was given (the doubled room covers its bookkeeping).
    if (getsockopt(fd, SOL_SOCKET, option, &got, &len) == 0 && got / 2 < size) {
        (void)setsockopt(fd, SOL_SOCKET, force_option, &size, sizeof(size));
    }
}

// sendto with the writable wait between tries; the common retry of the single sends.
int send_retrying(int fd, const msghdr& msg, uint64_t total) {
    for (int attempt = 0; attempt < kSendTries; ++attempt) {
        const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n >= 0) {
            return static_cast<uint64_t>(n) == total ? TOLM_BUD_OK : TOLM_BUD_ERR_SYSTEM;
        }
        const int err = errno;
        if (err == ECONNREFUSED || err == ECONNRESET) return TOLM_BUD_ERR_NOT_NOW;
        if (!would_block(err)) return TOLM_BUD_ERR_SYSTEM;
        tolm_bud_socket_wait_writable(fd);
    }
    return TOLM_BUD_ERR_NOT_NOW;
}

}  // namespace

extern "C" {

uint64_t tolm_bud_socket_now_us(void) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

int tolm_bud_bind_ipv4(int handle, const char* address, uint16_t port) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    if (address != nullptr && address[0] != '\0') {
        if (inet_pton(AF_INET, address, &sin.sin_addr) != 1) return TOLM_BUD_ERR_INVALID;
    }
    if (::bind(handle, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) {
        return TOLM_BUD_ERR_SYSTEM;
    }
    return TOLM_BUD_OK;
}

int tolm_bud_bind_ipv6(int handle, const char* address, uint16_t port) {
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(port);
    if (address != nullptr && address[0] != '\0') {
        TolmBudEndpoint ep{};
        // The resolver wants a non-zero port; only address and scope are taken.
        if (tolm_bud_endpoint_resolve(address, 1, &ep, AF_INET6) != TOLM_BUD_OK) {
            return TOLM_BUD_ERR_INVALID;
        }
        std::memcpy(sin6.sin6_addr.s6_addr, ep.ipv6, 16);
        sin6.sin6_scope_id = ep.scope_id;
    }
    if (::bind(handle, reinterpret_cast<sockaddr*>(&sin6), sizeof(sin6)) != 0) {
        return TOLM_BUD_ERR_SYSTEM;
    }
    return TOLM_BUD_OK;
}

int tolm_bud_socket_open_udp_family(const char* bind_address, uint16_t port, TolmBudSocket** out,
                                    int family, int dual_stack) {
    if (out == nullptr) return TOLM_BUD_ERR_INVALID;
    *out = nullptr;
    if (family != AF_INET && family != AF_INET6) return TOLM_BUD_ERR_INVALID;
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return TOLM_BUD_ERR_SYSTEM;
    auto fail = [fd](int rc) {
        ::close(fd);
        return rc;
    };
    if (family == AF_INET6) {
        const int v6only = dual_stack ? 0 : 1;
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only)) != 0) {
            return fail(TOLM_BUD_ERR_SYSTEM);
        }
    }
    // Linux sockets are exclusive unless SO_REUSEADDR/SO_REUSEPORT is set, which we never do.
    const int rcv = buffer_size_from_env("TOLM_BUD_RCVBUF_KB", kDefaultRcvBuf);
    const int snd = buffer_size_from_env("TOLM_BUD_SNDBUF_KB", kDefaultSndBuf);
    set_buffer(fd, SO_RCVBUF, SO_RCVBUFFORCE, rcv);
    set_buffer(fd, SO_SNDBUF, SO_SNDBUFFORCE, snd);
    const int bound = family == AF_INET6 ? tolm_bud_bind_ipv6(fd, bind_address, port)
                                         : tolm_bud_bind_ipv4(fd, bind_address, port);
    if (bound != TOLM_BUD_OK) return fail(bound);
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(TOLM_BUD_ERR_SYSTEM);
    auto* s = new (std::nothrow) TolmBudSocket();
    if (s == nullptr) return fail(TOLM_BUD_ERR_NO_MEMORY);
    s->fd = fd;
    s->family = family;
    s->dual_stack = family == AF_INET6 && dual_stack != 0;
    s->interrupt_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    in_addr source{};
    if (bind_address != nullptr && bind_address[0] != '\0' &&
        inet_pton(AF_INET, bind_address, &source) == 1 && source.s_addr != 0) {
        s->has_bound_source = true;
        s->bound_source = source;
    }
    *out = s;
    return TOLM_BUD_OK;
}

int tolm_bud_socket_open_udp(const char* bind_address, uint16_t port, TolmBudSocket** out) {
    const bool any = bind_address == nullptr || bind_address[0] == '\0' ||
                     std::strcmp(bind_address, "0.0.0.0") == 0 ||
                     std::strcmp(bind_address, "::") == 0;
    if (any) {
        const int rc = tolm_bud_socket_open_udp_family(nullptr, port, out, AF_INET6, 1);
        if (rc != TOLM_BUD_ERR_SYSTEM) return rc;
        return tolm_bud_socket_open_udp_family(nullptr, port, out, AF_INET, 0);
    }
    const int family = std::strchr(bind_address, ':') != nullptr ? AF_INET6 : AF_INET;
    return tolm_bud_socket_open_udp_family(bind_address, port, out, family, 0);
}

int tolm_bud_socket_open_udp_ipv4(const char* bind_address, uint16_t port, TolmBudSocket** out) {
    return tolm_bud_socket_open_udp_family(bind_address, port, out, AF_INET, 0);
}

int tolm_bud_socket_open_adapter(const TolmBudSocketAdapter* adapter, void* context,
                                 uint16_t local_port, TolmBudSocket** out) {
    if (out == nullptr) return TOLM_BUD_ERR_INVALID;
    *out = nullptr;
    if (adapter == nullptr || context == nullptr || local_port == 0 || adapter->send == nullptr ||
        adapter->receive == nullptr || adapter->wait == nullptr || adapter->interrupt == nullptr ||
        adapter->close == nullptr) {
        return TOLM_BUD_ERR_INVALID;
    }
    auto* s = new (std::nothrow) TolmBudSocket();
    if (s == nullptr) return TOLM_BUD_ERR_NO_MEMORY;
    s->carrier = true;
    s->adapter = *adapter;
    s->adapter_context = context;
    s->adapter_port = local_port;
    *out = s;
    return TOLM_BUD_OK;
}

TolmBudSocket* tolm_bud_socket_retain(TolmBudSocket* socket) {
    if (socket != nullptr) socket->refs.fetch_add(1, std::memory_order_relaxed);
    return socket;
}

void tolm_bud_socket_close(TolmBudSocket* socket) {
    if (socket == nullptr) return;
    if (socket->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) free_record(socket);
}

void tolm_bud_socket_owner_free(TolmBudSocket** slot) {
    if (slot == nullptr || *slot == nullptr) return;
    free_record(*slot);
    *slot = nullptr;
}

bool tolm_bud_socket_supports_ipv6(const TolmBudSocket* socket) {
    return socket != nullptr && !socket->carrier && socket->family == AF_INET6;
}

bool tolm_bud_socket_is_carrier(const TolmBudSocket* socket) {
    return socket != nullptr && socket->carrier;
}

int tolm_bud_socket_local_port(const TolmBudSocket* socket, uint16_t* out) {
    if (socket == nullptr || out == nullptr) return TOLM_BUD_ERR_INVALID;
    if (socket->carrier) {
        *out = socket->adapter_port;
        return TOLM_BUD_OK;
    }
    if (socket->fd < 0) return TOLM_BUD_ERR_INVALID;
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    if (getsockname(socket->fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        return TOLM_BUD_ERR_SYSTEM;
    }
    uint16_t port_net = 0;
    if (ss.ss_family == AF_INET && len >= sizeof(sockaddr_in)) {
        port_net = reinterpret_cast<sockaddr_in&>(ss).sin_port;
    } else if (ss.ss_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
        port_net = reinterpret_cast<sockaddr_in6&>(ss).sin6_port;
    } else {
        return TOLM_BUD_ERR_NOT_NOW;
    }
    if (port_net == 0) return TOLM_BUD_ERR_SYSTEM;
    *out = ntohs(port_net);
    return TOLM_BUD_OK;
}

int tolm_bud_socket_send(TolmBudSocket* socket, const TolmBudEndpoint* destination,
                         const void* data, uint64_t length) {
    if (socket == nullptr) return TOLM_BUD_ERR_INVALID;
    if (socket->carrier) {
        if (destination == nullptr || data == nullptr || length == 0 ||
            length > kCarrierMaxDatagram) {
            return TOLM_BUD_ERR_INVALID;
        }
        return socket->adapter.send(socket->adapter_context, destination, data, length);
    }
    if (length == 0 || data == nullptr || destination == nullptr || socket->fd < 0) {
        return TOLM_BUD_ERR_INVALID;
    }
    TolmBudSendPart part{data, length};
    return tolm_bud_socket_send_parts(socket, destination, &part, 1);
}

int tolm_bud_socket_send_with_ttl(TolmBudSocket* socket, const TolmBudEndpoint* destination,
                                  const void* data, uint64_t length, uint32_t ttl) {
    if (socket == nullptr || destination == nullptr) return TOLM_BUD_ERR_INVALID;
    if (socket->carrier) return TOLM_BUD_ERR_NOT_NOW;
    if ((ttl & 0xffu) == 0) return TOLM_BUD_ERR_INVALID;
    const bool v6 = destination->family == TOLM_BUD_FAMILY_IPV6;
    // A dual-stack IPv6 socket carries IPv4 peers, and Linux reads the IPv4 TTL there too.
    const int level = v6 ? IPPROTO_IPV6 : IPPROTO_IP;
    const int name = v6 ? IPV6_UNICAST_HOPS : IP_TTL;
    int previous = 0;
    socklen_t len = sizeof(previous);
    if (getsockopt(socket->fd, level, name, &previous, &len) != 0 || previous <= 0) {
        return TOLM_BUD_ERR_NOT_NOW;
    }
    const int value = static_cast<int>(ttl & 0xffu);
    if (setsockopt(socket->fd, level, name, &value, sizeof(value)) != 0) {
        return TOLM_BUD_ERR_NOT_NOW;
    }
    const int rc = tolm_bud_socket_send(socket, destination, data, length);
    (void)setsockopt(socket->fd, level, name, &previous, sizeof(previous));
    return rc;
}

int tolm_bud_socket_send_parts(TolmBudSocket* socket, const TolmBudEndpoint* destination,
                               const TolmBudSendPart* parts, uint32_t count) {
    if (socket == nullptr || destination == nullptr || parts == nullptr || count < 1 || count > 8) {
        return TOLM_BUD_ERR_INVALID;
    }
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (parts[i].length != 0 && parts[i].data == nullptr) return TOLM_BUD_ERR_INVALID;
        if (parts[i].length > UINT64_MAX - total) return TOLM_BUD_ERR_INVALID;
        total += parts[i].length;
    }
    if (total == 0) return TOLM_BUD_ERR_INVALID;
    if (socket->carrier) {
        if (total > kCarrierMaxDatagram) return TOLM_BUD_ERR_TOO_SMALL;
        uint8_t gather[kCarrierMaxDatagram];
        uint64_t used = 0;
        for (uint32_t i = 0; i < count; ++i) {
            if (parts[i].length == 0) continue;
            std::memcpy(gather + used, parts[i].data, parts[i].length);
            used += parts[i].length;
        }
        return socket->adapter.send(socket->adapter_context, destination, gather, used);
    }
    if (socket->fd < 0) return TOLM_BUD_ERR_INVALID;
    sockaddr_storage ss{};
    socklen_t sslen = 0;
    if (sockaddr_for_socket(socket->family, socket->dual_stack, *destination, &ss, &sslen) !=
        TOLM_BUD_OK) {
        return TOLM_BUD_ERR_NOT_NOW;
    }
    iovec iov[8];
    size_t used = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (parts[i].length == 0) continue;
        if (parts[i].length > UINT32_MAX) return TOLM_BUD_ERR_TOO_SMALL;
        iov[used].iov_base = const_cast<void*>(parts[i].data);
        iov[used].iov_len = parts[i].length;
        ++used;
    }
    msghdr msg{};
    msg.msg_name = &ss;
    msg.msg_namelen = sslen;
    msg.msg_iov = iov;
    msg.msg_iovlen = used;
    return send_retrying(socket->fd, msg, total);
}

int tolm_bud_socket_wait_writable(int handle) {
    if (handle < 0) return TOLM_BUD_ERR_INVALID;
    // One poll bounded to about a millisecond: the system's own timer replaces
    // the sliced sleep loop.
    pollfd p{handle, POLLOUT, 0};
    const timespec limit{0, 1000 * 1000};
    const int n = ppoll(&p, 1, &limit, nullptr);
    if (n > 0) return TOLM_BUD_OK;
    return n == 0 ? TOLM_BUD_ERR_NOT_NOW : TOLM_BUD_ERR_SYSTEM;
}

int tolm_bud_socket_adapter_send_batch(TolmBudSocket* socket, const TolmBudEndpoint* destination,
                                       const void* const* datagrams, const uint64_t* lengths,
                                       uint64_t count, uint64_t* sent, uint64_t deadline_us,
                                       TolmBudBatchTrace* trace) {
    if (sent != nullptr) *sent = 0;
    if (socket == nullptr || !socket->carrier || destination == nullptr || datagrams == nullptr ||
        lengths == nullptr) {
        return TOLM_BUD_ERR_INVALID;
    }
    for (uint64_t i = 0; i < count; ++i) {
        if (datagrams[i] == nullptr || lengths[i] < 1 || lengths[i] > kCarrierMaxDatagram) {
            return TOLM_BUD_ERR_INVALID;
        }
    }
    const uint64_t start = tolm_bud_socket_now_us();
    socket->stats.batch_calls.fetch_add(1, std::memory_order_relaxed);
    socket->stats.datagrams_requested.fetch_add(count, std::memory_order_relaxed);
    int rc = TOLM_BUD_OK;
    uint64_t done = 0;
    for (; done < count; ++done) {
        if (deadline_us != 0 && tolm_bud_socket_now_us() >= deadline_us) {
            socket->stats.deadline_hits.fetch_add(1, std::memory_order_relaxed);
            rc = TOLM_BUD_ERR_NOT_NOW;
            break;
        }
        rc = socket->adapter.send(socket->adapter_context, destination, datagrams[done],
                                  lengths[done]);
        if (rc != TOLM_BUD_OK) break;
        if (trace != nullptr && trace->clock != nullptr && done < TOLM_BUD_TRACE_SLOTS) {
            trace->timestamps[done] = trace->clock();
        }
    }
    if (sent != nullptr) *sent = done;
    socket->stats.datagrams_sent.fetch_add(done, std::memory_order_relaxed);
    if (done != count) socket->stats.partial_batches.fetch_add(1, std::memory_order_relaxed);
    raise_max(socket->stats.max_batch_us, tolm_bud_socket_now_us() - start);
    return rc;
}

int tolm_bud_socket_send_batch_until_traced_ex(TolmBudSocket* socket,
                                               const TolmBudEndpoint* destination,
                                               const void* const* datagrams,
                                               const uint64_t* lengths, uint64_t count,
                                               uint64_t* sent, uint64_t deadline_us,
                                               uint64_t* unconfirmed, TolmBudBatchTrace* trace) {
    if (socket == nullptr) return TOLM_BUD_ERR_INVALID;
    if (trace != nullptr) {
        std::memset(trace->timestamps, 0, sizeof(trace->timestamps));
        trace->carrier = socket->carrier ? 1 : 0;
    }
    if (unconfirmed != nullptr) *unconfirmed = 0;
    if (socket->carrier) {
        return tolm_bud_socket_adapter_send_batch(socket, destination, datagrams, lengths, count,
                                                  sent, deadline_us, trace);
    }
    if (deadline_us == 0) {
        return tolm_bud_socket_send_batch(socket, destination, datagrams, lengths, count, sent);
    }
    if (sent != nullptr) *sent = 0;
    if (destination == nullptr || datagrams == nullptr || lengths == nullptr || socket->fd < 0) {
        return TOLM_BUD_ERR_INVALID;
    }
    for (uint64_t i = 0; i < count; ++i) {
        if (datagrams[i] == nullptr || lengths[i] < 1 || lengths[i] > 2147483647u) {
            return TOLM_BUD_ERR_INVALID;
        }
    }
    auto& st = socket->stats;
    const uint64_t start = tolm_bud_socket_now_us();
    st.batch_calls.fetch_add(1, std::memory_order_relaxed);
    st.datagrams_requested.fetch_add(count, std::memory_order_relaxed);
    sockaddr_storage ss{};
    socklen_t sslen = 0;
    if (sockaddr_for_socket(socket->family, socket->dual_stack, *destination, &ss, &sslen) !=
        TOLM_BUD_OK) {
        return TOLM_BUD_ERR_NOT_NOW;
    }
    auto stamp = [trace](uint64_t first, uint64_t n) {
        if (trace == nullptr || trace->clock == nullptr) return;
        const uint64_t now = trace->clock();
        for (uint64_t i = first; i < first + n && i < TOLM_BUD_TRACE_SLOTS; ++i) {
            trace->timestamps[i] = now;
        }
    };
    int rc = TOLM_BUD_OK;
    uint64_t pos = 0;
    uint64_t pending_unconfirmed = 0;
    int waits = 0;
    while (pos < count) {
        if (tolm_bud_socket_now_us() >= deadline_us) {
            st.deadline_hits.fetch_add(1, std::memory_order_relaxed);
            rc = TOLM_BUD_ERR_NOT_NOW;
            break;
        }
        const uint64_t len = lengths[pos];
        uint64_t run = 1;
        while (run < kMaxRun && pos + run < count && lengths[pos + run] == len &&
               (run + 1) * len <= kMaxSegmentedBytes) {
            ++run;
        }
        const bool segment = run >= 2 && len <= kMaxSegment && unconfirmed != nullptr &&
                             !socket->segmentation_disabled.load(std::memory_order_relaxed);
        if (segment) {
            st.segmented_attempts.fetch_add(1, std::memory_order_relaxed);
            iovec iov[kMaxRun];
            for (uint64_t i = 0; i < run; ++i) {
                iov[i].iov_base = const_cast<void*>(datagrams[pos + i]);
                iov[i].iov_len = len;
            }
            alignas(cmsghdr)
                uint8_t control[CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(uint16_t))] = {};
            msghdr msg{};
            msg.msg_name = &ss;
            msg.msg_namelen = sslen;
            msg.msg_iov = iov;
            msg.msg_iovlen = run;
            msg.msg_control = control;
            size_t control_len = 0;
            cmsghdr* cm = reinterpret_cast<cmsghdr*>(control);
            if (socket->has_bound_source && socket->family == AF_INET) {
                cm->cmsg_level = IPPROTO_IP;
                cm->cmsg_type = IP_PKTINFO;
                cm->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
                in_pktinfo info{};
                info.ipi_ifindex = 0;
                info.ipi_spec_dst = socket->bound_source;
                std::memcpy(CMSG_DATA(cm), &info, sizeof(info));
                control_len += CMSG_SPACE(sizeof(in_pktinfo));
                cm = reinterpret_cast<cmsghdr*>(control + control_len);
            }
            cm->cmsg_level = SOL_UDP;
            cm->cmsg_type = UDP_SEGMENT;
            cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            const uint16_t segment_size = static_cast<uint16_t>(len);
            std::memcpy(CMSG_DATA(cm), &segment_size, sizeof(segment_size));
            control_len += CMSG_SPACE(sizeof(uint16_t));
            msg.msg_controllen = control_len;
            const ssize_t n = ::sendmsg(socket->fd, &msg, MSG_NOSIGNAL);
            if (n >= 0 && static_cast<uint64_t>(n) == run * len) {
                stamp(pos, run);
                st.segmented_sends.fetch_add(1, std::memory_order_relaxed);
                pos += run;
                continue;
            }
            if (n >= 0) {
                pending_unconfirmed = run;
                rc = TOLM_BUD_ERR_SYSTEM;
                break;
            }
            const int err = errno;
            if (err == EINVAL || err == ENOTSOCK || err == ENOPROTOOPT || err == EOPNOTSUPP ||
                err == EIO) {
                // EIO: the device cannot offload segmentation; single sends still work.
                st.segmented_fallbacks.fetch_add(1, std::memory_order_relaxed);
                socket->segmentation_disabled.store(true, std::memory_order_relaxed);
                if (tolm_bud_socket_now_us() >= deadline_us) {
                    st.deadline_hits.fetch_add(1, std::memory_order_relaxed);
                    rc = TOLM_BUD_ERR_NOT_NOW;
                    break;
                }
            } else if (would_block(err) || err == ENOBUFS) {
                rc = TOLM_BUD_ERR_NOT_NOW;
                break;
            } else {
                rc = TOLM_BUD_ERR_SYSTEM;
                break;
            }
        }
        const ssize_t n = ::sendto(socket->fd, datagrams[pos], len, MSG_NOSIGNAL,
                                   reinterpret_cast<const sockaddr*>(&ss), sslen);
        if (n >= 0) {
            if (static_cast<uint64_t>(n) != len) {
                pending_unconfirmed = 1;
                rc = TOLM_BUD_ERR_SYSTEM;
                break;
            }
            stamp(pos, 1);
            ++pos;
            continue;
        }
        if (!would_block(errno)) {
            rc = TOLM_BUD_ERR_SYSTEM;
            break;
        }
        const uint64_t now = tolm_bud_socket_now_us();
        if (now >= deadline_us || deadline_us - now < kMinWaitBudgetUs || waits >= kMaxBatchWaits) {
            st.deadline_hits.fetch_add(1, std::memory_order_relaxed);
            rc = TOLM_BUD_ERR_NOT_NOW;
            break;
        }
        ++waits;
        st.writable_waits.fetch_add(1, std::memory_order_relaxed);
        tolm_bud_socket_wait_writable(socket->fd);
    }
    if (sent != nullptr) *sent = pos;
    st.datagrams_sent.fetch_add(pos, std::memory_order_relaxed);
    if (pending_unconfirmed != 0) {
        if (unconfirmed != nullptr) *unconfirmed = pending_unconfirmed;
        uint64_t bytes = 0;
        for (uint64_t i = pos; i < pos + pending_unconfirmed && i < count; ++i) bytes += lengths[i];
        st.unconfirmed_datagrams.fetch_add(pending_unconfirmed, std::memory_order_relaxed);
        st.unconfirmed_bytes.fetch_add(bytes, std::memory_order_relaxed);
    }
    if (pos > 0 && pos < count) st.partial_batches.fetch_add(1, std::memory_order_relaxed);
    raise_max(st.max_batch_us, tolm_bud_socket_now_us() - start);
    return rc;
}

int tolm_bud_socket_send_batch_until_ex(TolmBudSocket* socket, const TolmBudEndpoint* destination,
                                        const void* const* datagrams, const uint64_t* lengths,
                                        uint64_t count, uint64_t* sent, uint64_t deadline_us,
                                        uint64_t* unconfirmed) {
    return tolm_bud_socket_send_batch_until_traced_ex(
        socket, destination, datagrams, lengths, count, sent, deadline_us, unconfirmed, nullptr);
}

int tolm_bud_socket_send_batch_until(TolmBudSocket* socket, const TolmBudEndpoint* destination,
                                     const void* const* datagrams, const uint64_t* lengths,
                                     uint64_t count, uint64_t* sent, uint64_t deadline_us) {
    return tolm_bud_socket_send_batch_until_traced_ex(socket, destination, datagrams, lengths,
                                                      count, sent, deadline_us, nullptr, nullptr);
}

int tolm_bud_socket_send_batch(TolmBudSocket* socket, const TolmBudEndpoint* destination,
                               const void* const* datagrams, const uint64_t* lengths,
                               uint64_t count, uint64_t* sent) {
    return tolm_bud_socket_send_batch_until_traced_ex(
        socket, destination, datagrams, lengths, count, sent,
        tolm_bud_socket_now_us() + kDefaultBatchWindowUs, nullptr, nullptr);
}

int tolm_bud_socket_batch_stats(const TolmBudSocket* socket, TolmBudSocketBatchStats* out) {
    if (socket == nullptr || out == nullptr) return TOLM_BUD_ERR_INVALID;
    const auto& st = socket->stats;
    out->batch_calls = st.batch_calls.load();
    out->datagrams_requested = st.datagrams_requested.load();
    out->datagrams_sent = st.datagrams_sent.load();
    out->segmented_attempts = st.segmented_attempts.load();
    out->segmented_sends = st.segmented_sends.load();
    out->segmented_fallbacks = st.segmented_fallbacks.load();
    out->writable_waits = st.writable_waits.load();
    out->deadline_hits = st.deadline_hits.load();
    out->partial_batches = st.partial_batches.load();
    out->max_batch_us = st.max_batch_us.load();
    out->unconfirmed_datagrams = st.unconfirmed_datagrams.load();
    out->unconfirmed_bytes = st.unconfirmed_bytes.load();
    return TOLM_BUD_OK;
}

int tolm_bud_socket_recv(TolmBudSocket* socket, TolmBudEndpoint* source, void* buffer,
                         uint64_t capacity, uint64_t* length) {
    if (socket == nullptr) return TOLM_BUD_ERR_INVALID;
    if (socket->carrier) {
        if (source != nullptr) std::memset(source, 0, sizeof(*source));
        if (length != nullptr) *length = 0;
        return socket->adapter.receive(socket->adapter_context, source, buffer, capacity, length);
    }
    if (buffer == nullptr || length == nullptr || socket->fd < 0) return TOLM_BUD_ERR_INVALID;
    sockaddr_storage ss{};
    socklen_t sslen = sizeof(ss);
    // MSG_TRUNC reports the real size, so an over-long datagram is an error as it
    // would be elsewhere, never a silently cut one.
    const ssize_t n = ::recvfrom(socket->fd, buffer, capacity, MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&ss), &sslen);
    if (n < 0) {
        const int err = errno;
        if (would_block(err) || err == ECONNREFUSED || err == ECONNRESET) {
            return TOLM_BUD_ERR_NOT_NOW;
        }
        return TOLM_BUD_ERR_SYSTEM;
    }
    if (static_cast<uint64_t>(n) > capacity) return TOLM_BUD_ERR_SYSTEM;
    TolmBudEndpoint from{};
    if (endpoint_from_sockaddr(ss, &from) != TOLM_BUD_OK) return TOLM_BUD_ERR_NOT_NOW;
    if (source != nullptr) *source = from;
    *length = static_cast<uint64_t>(n);
    return TOLM_BUD_OK;
}

int tolm_bud_socket_recv_batch(TolmBudSocket* socket, TolmBudRecvSlot* slots, uint32_t count,
                               uint32_t* received) {
    if (socket == nullptr || slots == nullptr || received == nullptr || count == 0) {
        return TOLM_BUD_ERR_INVALID;
    }
    *received = 0;
    if (socket->carrier) {
        const int rc = tolm_bud_socket_recv(socket, &slots[0].source, slots[0].buffer,
                                            slots[0].capacity, &slots[0].length);
        if (rc == TOLM_BUD_OK) *received = 1;
        return rc;
    }
    if (socket->fd < 0) return TOLM_BUD_ERR_INVALID;
    count = count < kMaxRecvBatch ? count : kMaxRecvBatch;
    sockaddr_storage addresses[kMaxRecvBatch];
    iovec iov[kMaxRecvBatch];
    mmsghdr messages[kMaxRecvBatch];
    for (uint32_t i = 0; i < count; ++i) {
        iov[i] = {slots[i].buffer, slots[i].capacity};
        messages[i] = {};
        messages[i].msg_hdr.msg_name = &addresses[i];
        messages[i].msg_hdr.msg_namelen = sizeof(addresses[i]);
        messages[i].msg_hdr.msg_iov = &iov[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    for (;;) {
        const int n = ::recvmmsg(socket->fd, messages, count, MSG_DONTWAIT, nullptr);
        if (n < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            if (would_block(err) || err == ECONNREFUSED || err == ECONNRESET) {
                return TOLM_BUD_ERR_NOT_NOW;
            }
            return TOLM_BUD_ERR_SYSTEM;
        }
        uint32_t kept = 0;
        for (int i = 0; i < n; ++i) {
            // A cut datagram would be an error for a single receive; here it is skipped.
            if ((messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) continue;
            TolmBudEndpoint from{};
            if (endpoint_from_sockaddr(addresses[i], &from) != TOLM_BUD_OK) continue;
            if (kept != static_cast<uint32_t>(i)) {  // the slots trade buffers, no copy
                std::swap(slots[kept].buffer, slots[i].buffer);
                std::swap(slots[kept].capacity, slots[i].capacity);
            }
            slots[kept].source = from;
            slots[kept].length = messages[i].msg_len;
            ++kept;
        }
        if (kept == 0 && n == static_cast<int>(count)) continue;  // all skipped: read on
        *received = kept;
        return kept != 0 ? TOLM_BUD_OK : TOLM_BUD_ERR_NOT_NOW;
    }
}

int tolm_bud_socket_wait_readable(TolmBudSocket* socket, uint32_t milliseconds) {
    if (socket == nullptr) return TOLM_BUD_ERR_INVALID;
    if (socket->carrier) return socket->adapter.wait(socket->adapter_context, milliseconds);
    if (socket->fd < 0) return TOLM_BUD_ERR_INVALID;
    if (socket->interrupt_fd < 0) {
        pollfd p{socket->fd, POLLIN, 0};
        const int n = ::poll(&p, 1, milliseconds == 0 ? 0 : 1);
        if (n > 0) return (p.revents & (POLLERR | POLLNVAL)) ? TOLM_BUD_ERR_SYSTEM : TOLM_BUD_OK;
        return n == 0 ? TOLM_BUD_ERR_NOT_NOW : TOLM_BUD_ERR_SYSTEM;
    }
    pollfd p[2] = {{socket->interrupt_fd, POLLIN, 0}, {socket->fd, POLLIN, 0}};
    int n = 0;
    if (milliseconds == TOLM_BUD_WAIT_INFINITE) {
        do {
            n = ::ppoll(p, 2, nullptr, nullptr);
        } while (n < 0 && errno == EINTR);
    } else {
        const timespec limit{static_cast<time_t>(milliseconds / 1000),
                             static_cast<long>(milliseconds % 1000) * 1000000L};
        n = ::ppoll(p, 2, &limit, nullptr);
    }
    if (n == 0) return TOLM_BUD_ERR_NOT_NOW;
    if (n < 0) return errno == EINTR ? TOLM_BUD_ERR_NOT_NOW : TOLM_BUD_ERR_SYSTEM;
    if (p[0].revents & POLLIN) {
        // Reading the counter resets it, like an auto-reset event.
        uint64_t value = 0;
        (void)!::read(socket->interrupt_fd, &value, sizeof(value));
        return TOLM_BUD_OK;
    }
    if (p[1].revents & POLLIN) return TOLM_BUD_OK;
    return TOLM_BUD_ERR_SYSTEM;
}

void tolm_bud_socket_interrupt_wait(TolmBudSocket* socket) {
    if (socket == nullptr) return;
    if (socket->carrier) {
        socket->adapter.interrupt(socket->adapter_context);
        return;
    }
    if (socket->interrupt_fd >= 0) {
        const uint64_t one = 1;
        (void)!::write(socket->interrupt_fd, &one, sizeof(one));
    }
}

}  // extern "C"
