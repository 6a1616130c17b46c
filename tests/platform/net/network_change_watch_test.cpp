#include "platform/net/network_change_watch.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace tolm::platform {
namespace {

constexpr int kNotPermitted = 77;
constexpr int kNoWatch = 78;
constexpr int kNoChangeSeen = 79;
constexpr int kChangeFailed = 80;

// Brings the namespace's loopback interface up: a link change, and the
// kernel adds 127.0.0.1 with it (an address change).
bool bring_loopback_up() {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(s, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    ok = ok && ::ioctl(s, SIOCSIFFLAGS, &request) == 0;
    ::close(s);
    return ok;
}

// Runs in a child process inside a user and network namespace of its own, so
// the change touches nothing outside the test.
int watch_inside_new_namespace() {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return kNotPermitted;
    std::atomic<int> changes{0};
    auto watch = make_system_network_change_watch([&] { changes.fetch_add(1); });
    if (!watch) return kNoWatch;
    if (!bring_loopback_up()) return kChangeFailed;
    // Bounded wait for the kernel's message (the notice is asynchronous).
    for (int i = 0; i < 1000 && changes.load() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const int seen = changes.load();
    watch.reset();
    return seen > 0 ? 0 : kNoChangeSeen;
}

TEST(NetworkChangeWatch, ReportsALinkChangeInsideANetworkNamespace) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(watch_inside_new_namespace());
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    const int code = WEXITSTATUS(status);
    if (code == kNotPermitted) {
        GTEST_SKIP() << "creating a user and network namespace is not permitted here "
                        "(unshare(CLONE_NEWUSER | CLONE_NEWNET) failed)";
    }
    EXPECT_NE(code, kNoWatch) << "no netlink route socket inside the namespace";
    EXPECT_NE(code, kChangeFailed) << "could not bring the namespace's loopback up";
    EXPECT_EQ(code, 0) << "the watch reported no change";
}

TEST(NetworkChangeWatch, NeedsACallback) {
    EXPECT_EQ(make_system_network_change_watch({}), nullptr);
}

}  // namespace
}  // namespace tolm::platform
