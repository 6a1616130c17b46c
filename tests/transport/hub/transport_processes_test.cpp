// Host and client transports in two processes, and over a lossy link made with
// tc netem inside a network namespace the test creates.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hub_test_support.h"

extern char** environ;

namespace {

using namespace tolm::test;

constexpr int kSkipExit = 77;

std::string hex(const uint8_t* data, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

uint32_t kind_for_lane(uint32_t lane) {
    return lane == TOLM_BUD_STREAM_LANE_INPUT_RELIABLE ? TOLM_STREAM_KIND_INPUT
           : lane == TOLM_BUD_STREAM_LANE_BULK         ? TOLM_STREAM_KIND_BULK
                                                       : TOLM_STREAM_KIND_CONTROL;
}

// A host that sends every message back on the lane it came on, until its client
// closes.
struct EchoHost {
    TolmBudTransport* transport = nullptr;
    std::atomic<bool> done{false};

    static TolmBudTransportPeerCallbacks callbacks() {
        TolmBudTransportPeerCallbacks c{};
        c.on_stream_data_peer = [](void* ctx, uint32_t index, uint64_t incarnation, uint32_t lane,
                                   const uint8_t* data, uint64_t length, int) {
            auto* h = static_cast<EchoHost*>(ctx);
            tolm_bud_transport_send_stream_to_peer(h->transport, index, incarnation,
                                                   kind_for_lane(lane), data, length);
        };
        c.on_datagram_peer = [](void* ctx, uint32_t index, uint64_t incarnation,
                                const uint8_t* data, uint64_t length) {
            auto* h = static_cast<EchoHost*>(ctx);
            tolm_bud_transport_send_datagram_to_peer(h->transport, index, incarnation, data,
                                                     length);
        };
        c.on_closed_peer = [](void* ctx, uint32_t, uint64_t, uint32_t) {
            static_cast<EchoHost*>(ctx)->done = true;
        };
        return c;
    }
};

// Runs in the child: prints the host key and port, then echoes until the client
// closes (bounded).
int run_echo_host() {
    Identity identity;
    EchoHost host;
    TolmBudTransportConfig c{};
    c.server_mode = 1;
    c.context = &host;
    c.identity = reinterpret_cast<const uint8_t*>(&identity.key);
    c.bind_address = "127.0.0.1";
    const TolmBudTransportPeerCallbacks callbacks = EchoHost::callbacks();
    if (tolm_bud_transport_create_with_peer_callbacks(&c, &callbacks, &host.transport) != 0) {
        return 2;
    }
    if (tolm_bud_transport_callbacks(host.transport).listen(host.transport, 0) != 0) return 3;
    std::printf("\nKEY %s\nPORT %u\n", hex(identity.key.public_key, 32).c_str(),
                tolm_bud_transport_local_port(host.transport));
    std::fflush(stdout);
    for (int i = 0; i < 6000 && !host.done; ++i) usleep(10000);
    const bool done = host.done;
    tolm_bud_transport_destroy(host.transport);
    return done ? 0 : 4;
}

// Sends on every lane from the client and waits for each echo.
void exchange_every_lane(TolmBudTransport* client, Recorder& events, int messages) {
    for (uint32_t kind :
         {TOLM_STREAM_KIND_CONTROL, TOLM_STREAM_KIND_INPUT, TOLM_STREAM_KIND_BULK}) {
        const uint32_t lane = kind == TOLM_STREAM_KIND_INPUT  ? TOLM_BUD_STREAM_LANE_INPUT_RELIABLE
                              : kind == TOLM_STREAM_KIND_BULK ? TOLM_BUD_STREAM_LANE_BULK
                                                              : TOLM_BUD_STREAM_LANE_CONTROL;
        std::vector<std::vector<uint8_t>> sent;
        for (int i = 0; i < messages; ++i) {
            sent.push_back(payload(9, "lane " + std::to_string(kind) + " #" + std::to_string(i)));
            ASSERT_EQ(tolm_bud_transport_send_stream_to_peer(client, 0, 0, kind, sent.back().data(),
                                                             sent.back().size()),
                      0);
        }
        // Reliable lanes deliver everything, in order.
        ASSERT_TRUE(events.wait(
            [&] {
                size_t n = 0;
                for (auto& r : events.received) n += r.stream == 1 && r.lane == lane ? 1 : 0;
                return n >= sent.size();
            },
            60));
        std::vector<std::vector<uint8_t>> got;
        for (auto& r : events.received) {
            if (r.stream == 1 && r.lane == lane) got.push_back(r.data);
        }
        EXPECT_EQ(got, sent);
    }
    // Unreliable lanes: resend until an echo comes back.
    for (uint8_t first : {uint8_t{2}, uint8_t{3}}) {
        const auto message = payload(first, "datagram");
        bool seen = false;
        for (int attempt = 0; attempt < 50 && !seen; ++attempt) {
            tolm_bud_transport_send_datagram_to_peer(client, 0, 0, message.data(), message.size());
            seen = events.wait([&] { return events.count_received(0, 0, message) > 0; }, 1);
        }
        EXPECT_TRUE(seen) << "lane byte " << int(first);
    }
}

struct Child {
    pid_t pid = -1;
    int out = -1;
    std::string text;

    bool start(const std::vector<std::string>& argv, const char* role) {
        int fds[2];
        if (pipe(fds) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<std::string> env_text;
        for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
        env_text.push_back(std::string("PELLARO_HUB_CHILD=") + role);
        std::vector<char*> env;
        for (auto& e : env_text) env.push_back(e.data());
        env.push_back(nullptr);
        const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        out = fds[0];
        return rc == 0;
    }

    // Reads the child's output until a line starting with the tag; bounded.
    std::string line(const std::string& tag) {
        for (int i = 0; i < 600; ++i) {
            const size_t at = text.find("\n" + tag + " ");
            if (at != std::string::npos) {
                const size_t end = text.find('\n', at + 1);
                if (end != std::string::npos)
                    return text.substr(at + tag.size() + 2, end - at - tag.size() - 2);
            }
            pollfd p{out, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char buffer[512];
                const ssize_t n = read(out, buffer, sizeof(buffer));
                if (n <= 0) return {};
                text.append(buffer, static_cast<size_t>(n));
            }
        }
        return {};
    }

    int wait_exit() {
        int status = 0;
        for (int i = 0; i < 3000; ++i) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                close(out);
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            usleep(10000);
        }
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        close(out);
        return -1;
    }
};

std::string self_path() {
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

bool parse_key(const std::string& text, uint8_t out[32]) {
    if (text.size() != 64) return false;
    for (int i = 0; i < 32; ++i)
        out[i] = static_cast<uint8_t>(std::stoi(text.substr(2 * i, 2), nullptr, 16));
    return true;
}

// Connects a client to the host a child printed, runs the exchange and closes.
void client_against_child(Child& child, int messages) {
    uint8_t key[32];
    ASSERT_TRUE(parse_key(child.line("KEY"), key)) << child.text;
    const int port = std::atoi(child.line("PORT").c_str());
    ASSERT_GT(port, 0);
    Recorder events;
    TolmBudTransportConfig c{};
    c.context = &events;
    c.pinned_peer_key = key;
    c.bind_address = "127.0.0.1";
    const TolmBudTransportPeerCallbacks callbacks = Recorder::callbacks();
    TolmBudTransport* raw = nullptr;
    ASSERT_EQ(tolm_bud_transport_create_with_peer_callbacks(&c, &callbacks, &raw), 0);
    Transport client(raw);
    ASSERT_EQ(tolm_bud_transport_callbacks(raw).connect(raw, "127.0.0.1",
                                                        static_cast<uint16_t>(port), 0, nullptr),
              0);
    ASSERT_TRUE(events.wait([&] { return !events.connected.empty(); }, 60));
    exchange_every_lane(raw, events, messages);
    // The close may be lost on a lossy link: say it a few times.
    for (int i = 0; i < 5; ++i) tolm_bud_transport_send_close(raw, 0);
}

TEST(BudTransportProcesses, HostInAnotherProcess) {
    if (const char* role = std::getenv("PELLARO_HUB_CHILD"); role != nullptr) {
        GTEST_SKIP() << "child process";
    }
    Child child;
    ASSERT_TRUE(child.start({self_path(), "--gtest_filter=BudTransportProcesses.DISABLED_EchoHost",
                             "--gtest_also_run_disabled_tests"},
                            "host"));
    client_against_child(child, 20);
    EXPECT_EQ(child.wait_exit(), 0) << child.text;
}

TEST(BudTransportProcesses, DISABLED_EchoHost) {
    const char* role = std::getenv("PELLARO_HUB_CHILD");
    if (role == nullptr) GTEST_SKIP() << "runs only as the child of another test";
    EXPECT_EQ(run_echo_host(), 0);
}

// The whole exchange inside a new network namespace whose loopback drops, delays,
// duplicates and reorders packets.
TEST(BudTransportProcesses, LossyLinkThroughNetem) {
    if (std::getenv("PELLARO_HUB_CHILD") != nullptr) GTEST_SKIP() << "child process";
    Child child;
    ASSERT_TRUE(child.start({"unshare", "-rn", self_path(),
                             "--gtest_filter=BudTransportProcesses.DISABLED_NetemNamespace",
                             "--gtest_also_run_disabled_tests"},
                            "netem"));
    const std::string status = child.line("NETEM");
    const int rc = child.wait_exit();
    if (rc == kSkipExit || status.rfind("unavailable", 0) == 0) {
        GTEST_SKIP() << "tc netem in a network namespace is not available here (" << status
                     << "); the deterministic loss, reordering and duplication tests of the "
                        "session cover the same paths";
    }
    EXPECT_EQ(status, "ready");
    EXPECT_EQ(rc, 0) << child.text;
}

int run_quietly(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(BudTransportProcesses, DISABLED_NetemNamespace) {
    if (std::getenv("PELLARO_HUB_CHILD") == nullptr) GTEST_SKIP() << "runs only in a namespace";
    if (run_quietly({"ip", "link", "set", "lo", "up"}) != 0) {
        std::printf("\nNETEM unavailable: loopback cannot be brought up\n");
        std::fflush(stdout);
        std::exit(kSkipExit);
    }
    if (run_quietly({"tc", "qdisc", "add", "dev", "lo", "root", "netem", "delay", "2ms", "1ms",
                     "loss", "5%", "duplicate", "2%", "reorder", "10%"}) != 0) {
        std::printf("\nNETEM unavailable: the kernel has no netem queueing discipline\n");
        std::fflush(stdout);
        std::exit(kSkipExit);
    }
    std::printf("\nNETEM ready\n");
    std::fflush(stdout);
    Identity identity;
    Recorder host_events, client_events;
    Transport host = make_host(&host_events, identity, false);
    Transport client = make_client(&client_events, identity);
    ASSERT_EQ(connect_to(client.get(), host.get()), 0);
    ASSERT_TRUE(client_events.wait([&] { return !client_events.connected.empty(); }, 60));
    ASSERT_TRUE(host_events.wait([&] { return !host_events.connected.empty(); }, 60));
    const uint32_t index = host_events.connected[0].first;
    std::vector<std::vector<uint8_t>> sent;
    for (int i = 0; i < 100; ++i) {
        sent.push_back(payload(9, "netem #" + std::to_string(i)));
        ASSERT_EQ(
            tolm_bud_transport_send_stream_to_peer(client.get(), 0, 0, TOLM_STREAM_KIND_CONTROL,
                                                   sent.back().data(), sent.back().size()),
            0);
        ASSERT_EQ(
            tolm_bud_transport_send_stream_to_peer(host.get(), index, 0, TOLM_STREAM_KIND_BULK,
                                                   sent.back().data(), sent.back().size()),
            0);
    }
    ASSERT_TRUE(host_events.wait([&] { return host_events.received.size() >= sent.size(); }, 120));
    ASSERT_TRUE(
        client_events.wait([&] { return client_events.received.size() >= sent.size(); }, 120));
    std::vector<std::vector<uint8_t>> at_host, at_client;
    for (auto& r : host_events.received) at_host.push_back(r.data);
    for (auto& r : client_events.received) at_client.push_back(r.data);
    EXPECT_EQ(at_host, sent);
    EXPECT_EQ(at_client, sent);
}

}  // namespace
