// The host in its own process against the local backend: it registers and
// shows its remote ID, heartbeats reach the backend, a second host on the same
// identity is refused while the first runs on, a refused registration leaves
// nothing running, and SIGTERM ends the host cleanly with its offline report.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/backend/host_backend_e2e_fixture.h"
#include "host/service/host_service_rig.h"

extern char** environ;

namespace tolm::host::testing {
namespace {

// One started host program; its output lines are collected as they come.
class HostProcess {
  public:
    explicit HostProcess(std::vector<std::string> args) {
        args.insert(args.begin(), PELLARO_HOST_TEST_PROGRAM);
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
    }
    ~HostProcess() {
        if (pid_ > 0 && exit_code_ < 0) {
            ::kill(pid_, SIGKILL);
            wait_exit();
        }
        if (reader_.joinable()) reader_.join();
    }

    bool started() const { return pid_ > 0; }
    // Waits for a line containing `text`; returns it (empty when none came).
    std::string wait_for_line(const std::string& text) {
        std::string found;
        eventually(
            [&] {
                std::lock_guard lock(mutex_);
                for (const auto& line : lines_) {
                    if (line.find(text) != std::string::npos) {
                        found = line;
                        return true;
                    }
                }
                return false;
            },
            std::chrono::seconds(60));
        return found;
    }
    void terminate() { ::kill(pid_, SIGTERM); }
    int wait_exit() {
        int status = 0;
        if (exit_code_ < 0 && ::waitpid(pid_, &status, 0) == pid_)
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_code_;
    }

  private:
    void read_lines(int fd) {
        std::string pending;
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
            pending.append(buffer, static_cast<std::size_t>(n));
            for (auto end = pending.find('\n'); end != std::string::npos;
                 end = pending.find('\n')) {
                std::lock_guard lock(mutex_);
                lines_.push_back(pending.substr(0, end));
                pending.erase(0, end + 1);
            }
        }
        ::close(fd);
    }

    pid_t pid_ = -1;
    int exit_code_ = -1;
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::thread reader_;
};

class HostProcessEndToEnd : public HostBackendEndToEnd {
  protected:
    std::vector<std::string> args(const std::string& token) const {
        return {"--backend",        backend->base_url(),
                "--token",          token,
                "--broker-domain",  backend->broker_domain(),
                "--broker-connect", backend->broker_connect_to(),
                "--ca-file",        backend->ca_file(),
                "--listen-port",    std::to_string(rig_listen_port())};
    }
};

TEST_F(HostProcessEndToEnd, RunsRegisteredHeartbeatsAndStopsCleanly) {
    const std::string login = backend->create_login("owner");
    HostProcess host(args(login));
    ASSERT_TRUE(host.started());
    const std::string shown = host.wait_for_line("| registered=yes");
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.rfind("Host sharing ON", 0), 0u) << shown;
    const auto remote = shown.substr(shown.find("remoteId=") + 9, 9);
    EXPECT_EQ(remote.find_first_not_of("0123456789"), std::string::npos) << shown;

    const std::string host_id = ensure_device_identity().device_id;
    EXPECT_EQ(backend->remote_id(host_id), remote);
    EXPECT_TRUE(eventually([&] { return backend->host_metadata(host_id).has_value(); },
                           std::chrono::seconds(60)))
        << "no heartbeat reached the backend";

    // A second host on the same identity folder is refused; the first runs on.
    {
        HostProcess second(args(login));
        ASSERT_TRUE(second.started());
        const std::string refused = second.wait_for_line("start failed:");
        EXPECT_NE(refused.find("HOST_ALREADY_RUNNING: "), std::string::npos) << refused;
        EXPECT_NE(refused.find("ERR-5006"), std::string::npos) << refused;
        EXPECT_EQ(second.wait_exit(), 1);
    }

    host.terminate();
    EXPECT_EQ(host.wait_exit(), 0);
    const std::string last = host.wait_for_line("stopped requested");
    EXPECT_NE(last.find("Host sharing OFF"), std::string::npos) << last;
    EXPECT_NE(last.find("heartbeat=mqtt-offline"), std::string::npos) << last;
    EXPECT_NE(last.find("registered=no"), std::string::npos) << last;
    EXPECT_NE(last.find("remoteId= "), std::string::npos) << last;  // runtime status cleared
}

TEST_F(HostProcessEndToEnd, ARefusedRegistrationLeavesNothingRunning) {
    HostProcess host(args("not-a-login"));
    ASSERT_TRUE(host.started());
    const std::string refused = host.wait_for_line("start failed:");
    EXPECT_NE(refused.find("Host registration failed: "), std::string::npos) << refused;
    EXPECT_NE(refused.find("ERR-1003"), std::string::npos) << refused;
    EXPECT_EQ(host.wait_exit(), 1);
}

}  // namespace
}  // namespace tolm::host::testing
