#include "transport/upnp/upnp_hooks.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <thread>

// Two functions of the UPnP library that reach the network only through the hooks
// (the whole exchange, reply parsing included, is tested with the port mapper).
extern "C" int connecthostport(const char* host, unsigned short port, unsigned int scope_id);
extern "C" int soapPostSubmit(int fd, const char* url, const char* host, unsigned short port,
                              const char* action, const char* body, const char* httpversion);

namespace {

bool is_blocking(int fd) {
    return (fcntl(fd, F_GETFL, 0) & O_NONBLOCK) == 0;
}

// A loopback TCP listener that serves one fixed HTTP answer per connection.
class TinyHttpServer {
  public:
    explicit TinyHttpServer(std::string body) : body_(std::move(body)) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(sin);
        bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len);
        port_ = ntohs(sin.sin_port);
        listen(fd_, 4);
        thread_ = std::thread([this] { serve(); });
    }
    ~TinyHttpServer() {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    uint16_t port() const { return port_; }
    std::string last_peer() const { return last_peer_; }

  private:
    void serve() {
        while (!stop_) {
            sockaddr_in peer{};
            socklen_t len = sizeof(peer);
            const int c = accept(fd_, reinterpret_cast<sockaddr*>(&peer), &len);
            if (c < 0) return;
            char ip[32];
            inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof(ip));
            last_peer_ = ip;
            char buf[2048];
            (void)!read(c, buf, sizeof(buf));
            const std::string reply =
                "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                "\r\nConnection: close\r\n\r\n" + body_;
            (void)!write(c, reply.data(), reply.size());
            close(c);
        }
    }
    std::string body_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::string last_peer_;
    std::thread thread_;
};

int count_checks(void* argument) {
    static_cast<std::atomic<int>*>(argument)->fetch_add(1);
    return 0;
}

int always_cancel(void*) {
    return 1;
}

// Installs a context for the scope, restoring the previous one.
struct ScopedContext {
    explicit ScopedContext(TolmUpnpIoContext* c) : previous(tolm_upnp_io_set_context(c)) {}
    ~ScopedContext() { tolm_upnp_io_set_context(previous); }
    TolmUpnpIoContext* previous;
};

sockaddr_in loopback(uint16_t port) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(port);
    return sin;
}

}  // namespace

TEST(UpnpHooks, TheLibraryRunsThroughTheHooks) {
    TinyHttpServer server("<ok/>");
    std::atomic<int> checks{0};
    TolmUpnpIoContext context{count_checks, &checks, tolm_upnp_io_now_ms() + 5000, "127.0.0.1"};
    ScopedContext scope(&context);
    // The library's own connect (through its name resolution) and SOAP send.
    const int fd = connecthostport("localhost", server.port(), 0);
    ASSERT_GE(fd, 0);
    const int resolving_and_connecting = checks.load();
    EXPECT_GT(resolving_and_connecting, 1);
    EXPECT_GT(soapPostSubmit(fd, "/ctl", "127.0.0.1", server.port(),
                             "urn:schemas-upnp-org:service:WANIPConnection:1#GetStatusInfo",
                             "<s:Envelope/>", "1.1"),
              0);
    EXPECT_GT(checks.load(), resolving_and_connecting);
    char reply[512];
    const int n = receivedata(fd, reply, sizeof(reply), 2000, nullptr);
    ASSERT_GT(n, 0);
    EXPECT_NE(std::string(reply, n).find("200 OK"), std::string::npos);
    EXPECT_EQ(server.last_peer(), "127.0.0.1");
    close(fd);
}

TEST(UpnpHooks, CancellationStopsEveryHook) {
    TolmUpnpIoContext context{always_cancel, nullptr, 0, nullptr};
    ScopedContext scope(&context);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in to = loopback(9);
    errno = 0;
    EXPECT_EQ(tolm_upnp_connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)), -1);
    EXPECT_EQ(errno, EINTR);
    EXPECT_EQ(tolm_upnp_send(fd, "x", 1, 0), -1);
    EXPECT_EQ(errno, EINTR);
    char buf[8];
    EXPECT_EQ(receivedata(fd, buf, sizeof(buf), 1000, nullptr), -1);
    EXPECT_EQ(errno, EINTR);
    EXPECT_TRUE(is_blocking(fd));
    addrinfo* list = nullptr;
    EXPECT_EQ(tolm_upnp_getaddrinfo("localhost", "80", nullptr, &list), EAI_AGAIN);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(tolm_upnp_getaddrinfo("localhost", "80", nullptr, nullptr), EAI_FAIL);
    close(fd);
}

TEST(UpnpHooks, BindAddressRules) {
    TinyHttpServer server("ok");
    struct Case {
        const char* bind;
        int family;
        int expected_errno;
    } cases[] = {{"0.0.0.0", AF_INET, EAFNOSUPPORT},
                 {"not-an-address", AF_INET, EAFNOSUPPORT},
                 {"127.0.0.1", AF_INET6, EAFNOSUPPORT},
                 {"127.0.0.1", AF_INET, 0}};
    for (const auto& c : cases) {
        TolmUpnpIoContext context{nullptr, nullptr, 0, c.bind};
        ScopedContext scope(&context);
        const int fd = socket(c.family, SOCK_STREAM, 0);
        int rc = 0;
        errno = 0;
        if (c.family == AF_INET) {
            const sockaddr_in to = loopback(server.port());
            rc = tolm_upnp_connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        } else {
            sockaddr_in6 to{};
            to.sin6_family = AF_INET6;
            to.sin6_addr = in6addr_loopback;
            to.sin6_port = htons(server.port());
            rc = tolm_upnp_connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        }
        if (c.expected_errno != 0) {
            EXPECT_EQ(rc, -1) << c.bind;
            EXPECT_EQ(errno, c.expected_errno) << c.bind;
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(tolm_upnp_send(fd, "GET / HTTP/1.0\r\n\r\n", 18, 0), 18);
            char buf[256];
            EXPECT_GT(receivedata(fd, buf, sizeof(buf), 2000, nullptr), 0);
        }
        EXPECT_TRUE(is_blocking(fd)) << c.bind;
        close(fd);
    }
}

TEST(UpnpHooks, ReceiveStopsAtItsTimeoutOrTheDeadline) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sin = loopback(0);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
    char buf[16];
    errno = 0;
    EXPECT_EQ(receivedata(fd, buf, sizeof(buf), 100, nullptr), 0);  // own time-out: 0
    {
        TolmUpnpIoContext context{nullptr, nullptr, tolm_upnp_io_now_ms() + 100, nullptr};
        ScopedContext scope(&context);
        EXPECT_EQ(receivedata(fd, buf, sizeof(buf), 3000, nullptr), -1);  // deadline: EINTR
        EXPECT_EQ(errno, EINTR);
    }
    // A datagram waiting is received, with scope 0 for an IPv4 sender.
    socklen_t len = sizeof(sin);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    const int tx = socket(AF_INET, SOCK_DGRAM, 0);
    sendto(tx, "ssdp", 4, 0, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
    unsigned int scope_id = 99;
    EXPECT_EQ(receivedata(fd, buf, sizeof(buf), 2000, &scope_id), 4);
    EXPECT_EQ(scope_id, 0u);
    EXPECT_TRUE(is_blocking(fd));
    close(tx);
    close(fd);
}

TEST(UpnpHooks, NameResolution) {
    addrinfo* list = nullptr;
    // Without a context: a plain resolution.
    ASSERT_EQ(tolm_upnp_getaddrinfo("127.0.0.1", "80", nullptr, &list), 0);
    freeaddrinfo(list);
    TolmUpnpIoContext context{nullptr, nullptr, tolm_upnp_io_now_ms() + 5000, nullptr};
    ScopedContext scope(&context);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // A numeric host resolves at once; a name goes through a resolver thread.
    ASSERT_EQ(tolm_upnp_getaddrinfo("192.168.1.1", "1900", &hints, &list), 0);
    ASSERT_NE(list, nullptr);
    freeaddrinfo(list);
    list = nullptr;
    ASSERT_EQ(tolm_upnp_getaddrinfo("localhost", "80", &hints, &list), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr.s_addr,
              htonl(INADDR_LOOPBACK));
    freeaddrinfo(list);
}

namespace {

TEST(UpnpStrtolTest, ReadsOnlyAsFarAsTheNumber) {
    const struct {
        const char* text;
        int base;
        long value;
        std::size_t consumed;
    } cases[] = {
        {"1234\r\nX", 10, 1234, 4}, {"  -42x", 10, -42, 5}, {"+7", 10, 7, 2},
        {"0x1F;", 16, 31, 4},       {"0x1F", 0, 31, 4},     {"017", 0, 15, 3},
        {"zz", 36, 1295, 2},        {"abc", 10, 0, 0},      {"-", 10, 0, 0},
        {"0x", 16, 0, 1},
    };
    for (const auto& c : cases) {
        char* end = nullptr;
        errno = 0;
        EXPECT_EQ(tolm_upnp_strtol(c.text, &end, c.base), c.value) << c.text;
        EXPECT_EQ(static_cast<std::size_t>(end - c.text), c.consumed) << c.text;
        EXPECT_EQ(errno, 0) << c.text;
    }
    char* end = nullptr;
    EXPECT_EQ(tolm_upnp_strtol("99999999999999999999", &end, 10), LONG_MAX);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(tolm_upnp_strtol("-99999999999999999999", &end, 10), LONG_MIN);
    // A header value in a buffer with no terminator after it.
    const char header[] = {'2', '0', '0', '\r'};
    EXPECT_EQ(tolm_upnp_strtol(header, &end, 10), 200);
    EXPECT_EQ(end, header + 3);
}

}  // namespace
