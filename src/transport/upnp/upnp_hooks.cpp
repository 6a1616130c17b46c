#include "transport/upnp/upnp_hooks.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include "base/executor/task_executor.h"

namespace {

constexpr uint64_t kSliceMs = 50;
constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();
constexpr int kMaxResolverThreads = 2;

thread_local TolmUpnpIoContext* t_context = nullptr;
std::atomic<int> g_resolvers{0};

// True when the thread's context says stop.
bool should_stop() {
    const TolmUpnpIoContext* c = t_context;
    if (c == nullptr) return false;
    if (c->cancelled != nullptr && c->cancelled(c->argument) != 0) return true;
    return c->deadline_ms != 0 && tolm_upnp_io_now_ms() >= c->deadline_ms;
}

uint64_t context_deadline() {
    const TolmUpnpIoContext* c = t_context;
    return c != nullptr && c->deadline_ms != 0 ? c->deadline_ms : kNoLimit;
}

// Switches a socket to non-blocking mode and back at scope end, keeping errno.
class NonBlockingSocket {
  public:
    explicit NonBlockingSocket(int fd) : fd_(fd) {
        flags_ = fcntl(fd, F_GETFL, 0);
        ok_ = flags_ >= 0 && fcntl(fd, F_SETFL, flags_ | O_NONBLOCK) == 0;
    }
    ~NonBlockingSocket() { (void)restore(); }
    bool ok() const { return ok_; }
    bool restore() {
        if (!ok_ || restored_) return true;
        restored_ = true;
        const int saved = errno;
        const bool back = fcntl(fd_, F_SETFL, flags_ & ~O_NONBLOCK) == 0;
        errno = saved;
        return back;
    }

  private:
    int fd_;
    int flags_ = -1;
    bool ok_ = false;
    bool restored_ = false;
};

bool in_progress(int err) {
    return err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS || err == EALREADY ||
           err == EINTR;
}

// 1 ready, 0 time-out, -1 error or stop (errno set).
int wait_ready(int fd, bool for_writing, uint64_t until) {
    for (bool first = true;; first = false) {
        if (should_stop()) {
            errno = EINTR;
            return -1;
        }
        const uint64_t now = tolm_upnp_io_now_ms();
        if (!first && now >= until) return 0;
        const uint64_t slice = now >= until ? 0 : std::min(until - now, kSliceMs);
        pollfd p{fd, static_cast<short>(for_writing ? POLLOUT : POLLIN), 0};
        const int n = ::poll(&p, 1, static_cast<int>(slice));
        if (n > 0) return n;
        if (n < 0 && errno != EINTR) return -1;
    }
}

struct ResolveState {
    std::string host;
    std::string service;
    addrinfo hints{};
    bool has_hints = false;
    std::mutex mutex;
    std::condition_variable done_signal;
    addrinfo* result = nullptr;
    int error = EAI_AGAIN;
    bool done = false;
    ~ResolveState() {
        if (result != nullptr) freeaddrinfo(result);
    }
};

bool reserve_resolver() {
    int running = g_resolvers.load();
    while (running < kMaxResolverThreads) {
        if (g_resolvers.compare_exchange_weak(running, running + 1)) return true;
    }
    return false;
}

}  // namespace

extern "C" {

TolmUpnpIoContext* tolm_upnp_io_set_context(TolmUpnpIoContext* context) {
    TolmUpnpIoContext* previous = t_context;
    t_context = context;
    return previous;
}

uint64_t tolm_upnp_io_now_ms(void) {
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

int tolm_upnp_connect(int fd, const struct sockaddr* address, socklen_t length) {
    const TolmUpnpIoContext* c = t_context;
    if (c != nullptr) {
        if (should_stop()) {
            errno = EINTR;
            return -1;
        }
        // A local (Unix) socket, such as an SSDP daemon's, has no source address to pick.
        if (c->bind_address != nullptr && (address == nullptr || address->sa_family != AF_UNIX)) {
            const in_addr_t source = inet_addr(c->bind_address);
            if (address == nullptr || length < sizeof(sockaddr_in) ||
                address->sa_family != AF_INET || source == INADDR_ANY || source == INADDR_NONE) {
                errno = EAFNOSUPPORT;
                return -1;
            }
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = source;
            if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) return -1;
        }
    }
    NonBlockingSocket nb(fd);
    if (!nb.ok()) return -1;
    if (::connect(fd, address, length) == 0) return nb.restore() ? 0 : -1;
    if (!in_progress(errno)) return -1;
    const int ready = wait_ready(fd, true, context_deadline());
    if (ready == 0) errno = ETIMEDOUT;
    if (ready <= 0) return -1;
    int error = 0;
    socklen_t len = sizeof(error);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return -1;
    if (error != 0) {
        errno = error;
        return -1;
    }
    return nb.restore() ? 0 : -1;
}

ssize_t tolm_upnp_send(int fd, const void* buffer, size_t size, int flags) {
    if (static_cast<ssize_t>(size) < 0 || (buffer == nullptr && size > 0)) {
        errno = EINVAL;
        return -1;
    }
    NonBlockingSocket nb(fd);
    if (!nb.ok()) return -1;
    size_t sent = 0;
    while (sent < size) {
        if (should_stop()) {
            errno = EINTR;
            return -1;
        }
        const ssize_t n =
            ::send(fd, static_cast<const char*>(buffer) + sent, size - sent, flags | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n == 0 || !in_progress(errno)) return -1;
        const int ready = wait_ready(fd, true, context_deadline());
        if (ready == 0) errno = ETIMEDOUT;
        if (ready <= 0) return -1;
    }
    return nb.restore() ? static_cast<ssize_t>(size) : -1;
}

int receivedata(int fd, char* data, int length, int timeout_ms, unsigned int* scope_id) {
    NonBlockingSocket nb(fd);
    if (!nb.ok()) return -1;
    uint64_t until = tolm_upnp_io_now_ms() + static_cast<uint64_t>(std::max(timeout_ms, 0));
    until = std::min(until, context_deadline());
    sockaddr_storage from{};
    socklen_t from_length = sizeof(from);
    ssize_t n = -1;
    for (;;) {
        const int ready = wait_ready(fd, false, until);
        if (ready == 0) return 0;
        if (ready < 0) return -1;
        if (should_stop()) {
            errno = EINTR;
            return -1;
        }
        from_length = sizeof(from);
        n = ::recvfrom(fd, data, static_cast<size_t>(std::max(length, 0)), 0,
                       reinterpret_cast<sockaddr*>(&from), &from_length);
        if (n >= 0) break;
        if (!in_progress(errno)) return -1;
    }
    if (scope_id != nullptr) {
        *scope_id = from.ss_family == AF_INET6
                        ? reinterpret_cast<const sockaddr_in6&>(from).sin6_scope_id
                        : 0;
    }
    return static_cast<int>(n);
}

long tolm_upnp_strtol(const char* text, char** end, int base) {
    const char* p = text;
    if (end != nullptr) *end = const_cast<char*>(text);
    if (p == nullptr || base < 0 || base == 1 || base > 36) {
        errno = EINVAL;
        return 0;
    }
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    auto digit = [](char ch) {
        if (ch >= '0' && ch <= '9') return ch - '0';
        if (ch >= 'a' && ch <= 'z') return ch - 'a' + 10;
        if (ch >= 'A' && ch <= 'Z') return ch - 'A' + 10;
        return 99;
    };
    if ((base == 0 || base == 16) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') &&
        digit(p[2]) < 16) {
        p += 2;
        base = 16;
    } else if (base == 0) {
        base = p[0] == '0' ? 8 : 10;
    }
    const unsigned long limit =
        negative ? static_cast<unsigned long>(std::numeric_limits<long>::max()) + 1
                 : static_cast<unsigned long>(std::numeric_limits<long>::max());
    unsigned long value = 0;
    bool any = false, overflow = false;
    for (int d; (d = digit(*p)) < base; ++p) {
        any = true;
        if (value > (limit - static_cast<unsigned long>(d)) / static_cast<unsigned long>(base)) {
            overflow = true;
        } else {
            value = value * static_cast<unsigned long>(base) + static_cast<unsigned long>(d);
        }
    }
    if (!any) return 0;
    if (end != nullptr) *end = const_cast<char*>(p);
    if (overflow) {
        errno = ERANGE;
        return negative ? std::numeric_limits<long>::min() : std::numeric_limits<long>::max();
    }
    return negative ? static_cast<long>(0UL - value) : static_cast<long>(value);
}

int tolm_upnp_getaddrinfo(const char* host, const char* service, const struct addrinfo* hints,
                          struct addrinfo** result) {
    if (result == nullptr) return EAI_FAIL;
    *result = nullptr;
    if (t_context == nullptr) return ::getaddrinfo(host, service, hints, result);
    if (should_stop()) return EAI_AGAIN;
    addrinfo numeric = hints != nullptr ? *hints : addrinfo{};
    numeric.ai_flags |= AI_NUMERICHOST;
    if (::getaddrinfo(host, service, &numeric, result) == 0) return 0;
    *result = nullptr;

    auto state = std::make_shared<ResolveState>();
    state->host = host != nullptr ? host : "";
    state->service = service != nullptr ? service : "";
    if (hints != nullptr) {
        state->hints = *hints;
        state->hints.ai_canonname = nullptr;
        state->hints.ai_addr = nullptr;
        state->hints.ai_next = nullptr;
        state->has_hints = true;
    }
    if (!reserve_resolver()) return EAI_AGAIN;
    try {
        tolm::base::start_detached_thread([state] {
            addrinfo* list = nullptr;
            const int error =
                ::getaddrinfo(state->host.empty() ? nullptr : state->host.c_str(),
                              state->service.empty() ? nullptr : state->service.c_str(),
                              state->has_hints ? &state->hints : nullptr, &list);
            {
                std::lock_guard lock(state->mutex);
                state->result = error == 0 ? list : nullptr;
                state->error = error;
                state->done = true;
            }
            state->done_signal.notify_all();
            g_resolvers.fetch_sub(1);
        });
    } catch (...) {
        g_resolvers.fetch_sub(1);
        return EAI_AGAIN;
    }
    std::unique_lock lock(state->mutex);
    while (!state->done) {
        if (should_stop()) return EAI_AGAIN;  // the thread finishes alone; the state frees its list
        state->done_signal.wait_for(lock, std::chrono::milliseconds(kSliceMs));
    }
    if (state->error != 0) return state->error;
    *result = state->result;
    state->result = nullptr;
    return 0;
}

}  // extern "C"
