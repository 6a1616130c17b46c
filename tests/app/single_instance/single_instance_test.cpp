#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "app/binary_runner.h"
#include "app/commands/command_handlers.h"
#include "app/single_instance/deep_link.h"
#include "app/single_instance/tray_channel.h"

namespace tolm::app {
namespace {

namespace fs = std::filesystem;

// This test process plays the running interface; the real program is the
// second start.
class SingleInstanceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "pellaro-si-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        ::setenv("TOLM_STATE_DIR", (root_ / "state").c_str(), 1);
        set_oauth_callback_handler([this](const OAuthCallback& c) {
            std::lock_guard lock(mutex_);
            codes_.push_back(c.code);
        });
    }
    void TearDown() override {
        set_oauth_callback_handler({});
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    testing::BinaryRun second_start(std::vector<std::string> args) {
        args.insert(args.begin(), PELLARO_BINARY);
        return testing::run_binary(args, {{"TOLM_STATE_DIR", (root_ / "state").string()}});
    }

    TrayInstanceListener::ActivateCallback recorder() {
        return [this](bool front) {
            std::lock_guard lock(mutex_);
            activations_.push_back(front);
        };
    }

    fs::path root_;
    std::mutex mutex_;
    std::vector<std::string> codes_;
    std::vector<bool> activations_;
};

TEST_F(SingleInstanceTest, SecondStartHandsOverItsLinkAndExits) {
    TrayInstanceListener listener(recorder());
    std::string error;
    ASSERT_TRUE(listener.start(error)) << error;
    struct stat info {};
    ASSERT_EQ(::stat(tray_channel_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    testing::BinaryRun run = second_start({"pellaro://oauth/callback?code=abc&state=s"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    run = second_start({"pellaro://mcp/connect"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(take_mcp_connect_request());
    run = second_start({});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    run = second_start({"--start-in-tray"});
    EXPECT_EQ(run.exit_code, 0) << run.err;

    std::lock_guard lock(mutex_);
    EXPECT_EQ(codes_, std::vector<std::string>{"abc"});
    EXPECT_EQ(activations_, (std::vector<bool>{true, true, true, false}));
}

TEST_F(SingleInstanceTest, RefusedLinkIsNotHandedOver) {
    TrayInstanceListener listener(recorder());
    std::string error;
    ASSERT_TRUE(listener.start(error)) << error;
    EXPECT_FALSE(forward_url_to_running_system_tray("pellaro://unknown/path"));
    EXPECT_FALSE(forward_url_to_running_system_tray(""));
    EXPECT_FALSE(
        forward_url_to_running_system_tray("pellaro://oauth/callback?x=" + std::string(4096, 'a')));
    EXPECT_TRUE(activate_running_system_tray(true));
    std::lock_guard lock(mutex_);
    EXPECT_EQ(activations_, std::vector<bool>{true});
}

TEST_F(SingleInstanceTest, NothingRunningMeansNoHandOver) {
    EXPECT_FALSE(activate_running_system_tray(true));
    EXPECT_FALSE(forward_url_to_running_system_tray("pellaro://oauth/callback?code=x"));
}

TEST_F(SingleInstanceTest, StaleSocketIsReplacedLiveOneIsNot) {
    fs::create_directories(root_ / "state");
    {
        // A socket bound and abandoned, as a crashed interface leaves it.
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, tray_channel_path().c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    TrayInstanceListener first(recorder());
    std::string error;
    ASSERT_TRUE(first.start(error)) << error;
    EXPECT_TRUE(activate_running_system_tray(false));

    TrayInstanceListener second(recorder());
    EXPECT_FALSE(second.start(error));
    EXPECT_EQ(error, "Another Pellaro interface is already running");
    EXPECT_TRUE(activate_running_system_tray(false));

    first.stop();
    EXPECT_FALSE(fs::exists(tray_channel_path()));
    ASSERT_TRUE(second.start(error)) << error;

    // A regular file in the way is left alone.
    second.stop();
    { std::ofstream(tray_channel_path()) << "x"; }
    TrayInstanceListener third(recorder());
    EXPECT_FALSE(third.start(error));
    EXPECT_TRUE(fs::is_regular_file(tray_channel_path()));
}

// Another user reaching the socket gets no answer and hands nothing over.
TEST_F(SingleInstanceTest, OtherUsersAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    TrayInstanceListener listener(recorder());
    std::string error;
    ASSERT_TRUE(listener.start(error)) << error;
    // Open the way so that only the peer check stands between them.
    ::chmod(root_.c_str(), 0755);
    ::chmod((root_ / "state").c_str(), 0755);
    ::chmod(tray_channel_path().c_str(), 0666);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        const bool taken =
            forward_url_to_running_system_tray("pellaro://oauth/callback?code=evil") ||
            activate_running_system_tray(true);
        ::_exit(taken ? 1 : 0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(codes_.empty());
    EXPECT_TRUE(activations_.empty());
}

}  // namespace
}  // namespace tolm::app

namespace tolm::app {
namespace {

// With no interface running, the link is handled in this process, which then
// goes on to start the interface itself.
TEST_F(SingleInstanceTest, LinkIsHandledHereWhenNobodyTakesIt) {
    std::vector<std::string> args = {"pellaro", "--start-in-tray",
                                     "pellaro://oauth/callback?code=local"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_FALSE(route_oauth_deep_link(3, argv.data()));
    {
        std::lock_guard lock(mutex_);
        EXPECT_EQ(codes_, std::vector<std::string>{"local"});
    }
    args[2] = "pellaro://mcp/connect/";
    argv[2] = args[2].data();
    take_mcp_connect_request();
    EXPECT_FALSE(route_oauth_deep_link(3, argv.data()));
    EXPECT_TRUE(take_mcp_connect_request());

    // Not a plain start: nothing is asked and the tray flag is kept.
    const DesktopActivation activation = activate_existing_desktop_instance(3, argv.data());
    EXPECT_FALSE(activation.activated);
    EXPECT_TRUE(activation.start_in_tray);
}

}  // namespace
}  // namespace tolm::app
