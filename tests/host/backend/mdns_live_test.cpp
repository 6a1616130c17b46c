// The announcer on real sockets, inside network namespaces the test makes: a
// veth pair joins the announcer's namespace to a querier's, so nothing is
// multicast on the machine's own interfaces.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host/backend/mdns_packet.h"
#include "host/backend/mdns_service.h"

extern char** environ;

namespace tolm::host {
namespace {

constexpr int kSkip = 77;
constexpr int kNoAnnouncement = 1, kNoOnLinkAnswer = 2, kAnsweredOffLink = 4;
constexpr const char* kInstance = "Live Host";

std::string ip_binary() {
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (::access(path, X_OK) == 0) return path;
    return {};
}

bool run_ip(const std::vector<std::string>& args) {
    static const std::string ip = ip_binary();
    std::vector<char*> argv{const_cast<char*>(ip.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, ip.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool wait_byte(int fd, char expected) {
    pollfd p{fd, POLLIN, 0};
    char c = 0;
    return ::poll(&p, 1, 10000) == 1 && ::read(fd, &c, 1) == 1 && c == expected;
}

void send_byte(int fd, char c) {
    (void)!::write(fd, &c, 1);
}

in_addr addr(const char* text) {
    in_addr a{};
    ::inet_pton(AF_INET, text, &a);
    return a;
}

bool contains(const std::vector<std::uint8_t>& bytes, const std::string& text) {
    return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

// Waits up to `ms` for one datagram that names our instance.
bool receive_naming_instance(int fd, int ms) {
    const std::string label = sanitize_label(kInstance, "host");
    for (int waited = 0; waited < ms; waited += 100) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) continue;
        std::vector<std::uint8_t> buffer(9000);
        const auto n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) continue;
        buffer.resize(static_cast<std::size_t>(n));
        if (contains(buffer, label)) return true;
    }
    return false;
}

int udp_socket_from(const char* source) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = addr(source);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    const in_addr out = addr(source);
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out);
    return fd;
}

std::vector<std::uint8_t> service_query() {
    std::vector<std::uint8_t> q{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};  // one question
    put_name(q, "_tolm._udp.local");
    q.insert(q.end(), {0, 12, 0, 1});  // PTR, IN
    return q;
}

void send_query(int fd) {
    const auto q = service_query();
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(5353);
    group.sin_addr = addr("224.0.0.251");
    ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
}

// The querier's namespace: listens for the announcement, then asks from an
// on-link and from an off-link source address.
int run_querier(int from_announcer, int to_announcer) {
    if (::unshare(CLONE_NEWNET) != 0) return kSkip;
    send_byte(to_announcer, 'n');                    // namespace made
    if (!wait_byte(from_announcer, 'm')) return 20;  // veth end moved here
    if (!run_ip({"link", "set", "lo", "up"}) ||
        !run_ip({"addr", "add", "10.77.0.2/24", "dev", "mv1"}) ||
        !run_ip({"addr", "add", "192.0.2.9/32", "dev", "mv1"}) ||
        !run_ip({"link", "set", "mv1", "up"}) ||
        !run_ip({"route", "add", "224.0.0.0/4", "dev", "mv1"}))
        return 21;

    const int listener = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in port{};
    port.sin_family = AF_INET;
    port.sin_port = htons(5353);
    ::bind(listener, reinterpret_cast<sockaddr*>(&port), sizeof port);
    ip_mreq join{};
    join.imr_multiaddr = addr("224.0.0.251");
    join.imr_interface = addr("10.77.0.2");
    ::setsockopt(listener, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join);
    send_byte(to_announcer, 'l');  // listening: the announcer may start

    int result = 0;
    if (!receive_naming_instance(listener, 10000)) result |= kNoAnnouncement;

    const int on_link = udp_socket_from("10.77.0.2");
    bool answered = false;
    for (int round = 0; round < 10 && !answered; ++round) {
        send_query(on_link);
        answered = receive_naming_instance(on_link, 1000);
    }
    if (!answered) result |= kNoOnLinkAnswer;

    const int off_link = udp_socket_from("192.0.2.9");
    send_query(off_link);
    if (receive_naming_instance(off_link, 1500)) result |= kAnsweredOffLink;
    ::close(listener);
    ::close(on_link);
    ::close(off_link);
    return result;
}

// The announcer's namespace: makes the veth pair, hands one end to the
// querier and runs the announcer on the other until the querier is done.
int run_announcer() {
    if (ip_binary().empty() || ::unshare(CLONE_NEWNET) != 0) return kSkip;
    if (!run_ip({"link", "add", "mv0", "type", "veth", "peer", "name", "mv1"})) return kSkip;
    int to_querier[2], from_querier[2];
    if (::pipe(to_querier) != 0 || ::pipe(from_querier) != 0) return 10;
    const pid_t querier = ::fork();
    if (querier == 0) _exit(run_querier(to_querier[0], from_querier[1]));
    if (!wait_byte(from_querier[0], 'n') ||
        !run_ip({"link", "set", "mv1", "netns", std::to_string(querier)}) ||
        !run_ip({"link", "set", "lo", "up"}) ||
        !run_ip({"addr", "add", "10.77.0.1/24", "dev", "mv0"}) ||
        !run_ip({"link", "set", "mv0", "up"}) ||
        !run_ip({"route", "add", "224.0.0.0/4", "dev", "mv0"}) ||
        !run_ip({"route", "add", "192.0.2.9/32", "dev", "mv0"})) {
        ::kill(querier, SIGKILL);
        ::waitpid(querier, nullptr, 0);
        return 11;
    }
    send_byte(to_querier[1], 'm');
    MdnsService service;
    bool started = false;
    if (wait_byte(from_querier[0], 'l')) {
        MdnsServiceConfig config;
        config.instance_name = kInstance;
        config.host_id = "live-host-0001";
        config.port = 48000;
        std::string error;
        started = service.start(config, error);
    }
    int status = 0;
    ::waitpid(querier, &status, 0);
    service.stop();
    if (!started) return 12;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 13;
}

TEST(MdnsLive, AnnouncesAndAnswersOnlyOnLinkInsideANamespace) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(run_announcer());
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    const int code = WEXITSTATUS(status);
    if (code == kSkip)
        GTEST_SKIP() << "network namespaces or veth pairs are not permitted here (unshare/ip)";
    ASSERT_LT(code, 10) << "namespace set-up failed with " << code;
    EXPECT_FALSE(code & kNoAnnouncement) << "the start announcement did not arrive";
    EXPECT_FALSE(code & kNoOnLinkAnswer) << "an on-link query got no unicast answer";
    EXPECT_FALSE(code & kAnsweredOffLink) << "an off-link query was answered";
}

}  // namespace
}  // namespace tolm::host
