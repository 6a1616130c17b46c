// Checks the MQTT codec against a real broker: Debian's mosquitto on a loopback port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "transport/codec/mqtt/mqtt.h"

extern char** environ;

namespace {

using Bytes = std::vector<uint8_t>;

std::string find_program(const char* name) {
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        std::string path = std::string(dir) + "/" + name;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

pid_t spawn(const std::vector<std::string>& args, int stdout_fd = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int wait_exit(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

uint16_t free_loopback_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    close(fd);
    return port;
}

int connect_loopback(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    close(fd);
    return -1;
}

class MqttBroker : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string broker = find_program("mosquitto");
        pub_ = find_program("mosquitto_pub");
        sub_ = find_program("mosquitto_sub");
        if (broker.empty() || pub_.empty() || sub_.empty()) {
            GTEST_SKIP() << "mosquitto and mosquitto-clients are not installed";
        }
        char dir[] = "/tmp/pellaro-mqtt-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        for (int attempt = 0; attempt < 5 && fd_ < 0; ++attempt) {
            port_ = free_loopback_port();
            const std::string config = dir_ + "/mosquitto.conf";
            std::ofstream(config) << "listener " << port_ << " 127.0.0.1\n"
                                  << "allow_anonymous true\npersistence false\n";
            broker_ = spawn({broker, "-c", config});
            if (broker_ < 0) break;
            // The broker needs a moment to listen; poll for it a bounded number of times.
            for (int i = 0; i < 100 && fd_ < 0; ++i) {
                fd_ = connect_loopback(port_);
                if (fd_ < 0) usleep(50 * 1000);
                if (waitpid(broker_, nullptr, WNOHANG) == broker_) {
                    broker_ = -1;
                    break;
                }
            }
            if (fd_ < 0) stop_broker();
        }
        if (fd_ < 0) GTEST_SKIP() << "mosquitto could not be started on a loopback port";
    }

    void TearDown() override {
        if (fd_ >= 0) close(fd_);
        stop_broker();
        if (!dir_.empty()) {
            unlink((dir_ + "/mosquitto.conf").c_str());
            rmdir(dir_.c_str());
        }
    }

    void stop_broker() {
        if (broker_ > 0) {
            kill(broker_, SIGTERM);
            waitpid(broker_, nullptr, 0);
            broker_ = -1;
        }
    }

    void send_all(const uint8_t* p, uint64_t n) {
        ASSERT_GT(n, 0u);
        ASSERT_EQ(send(fd_, p, n, MSG_NOSIGNAL), ssize_t(n));
    }

    // The next frame from the broker; waits a bounded time, first byte 0 on nothing.
    Bytes next_frame() {
        for (int i = 0; i < 200; ++i) {
            TolmMqttFrame frame;
            const int rc = tolm_mqtt_read_frame(in_.data(), in_.size(), &frame);
            if (rc < 0) return {};
            if (rc == 1) {
                Bytes out(in_.begin(), in_.begin() + frame.total_size);
                in_.erase(in_.begin(), in_.begin() + frame.total_size);
                return out;
            }
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            uint8_t buffer[4096];
            const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
            if (got <= 0) return {};
            in_.insert(in_.end(), buffer, buffer + got);
        }
        return {};
    }

    std::string dir_;
    std::string pub_;
    std::string sub_;
    uint16_t port_ = 0;
    pid_t broker_ = -1;
    int fd_ = -1;
    Bytes in_;
};

const uint8_t* u8(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

TEST_F(MqttBroker, ConnectSubscribePublishPingDisconnect) {
    uint8_t out[512];
    const std::string id = "pellaro-test", user = "user", password = "secret";
    send_all(out, tolm_mqtt_connect(u8(id), id.size(), u8(user), user.size(), u8(password),
                                    password.size(), out, sizeof out));
    Bytes connack = next_frame();
    ASSERT_EQ(connack, (Bytes{0x20, 0x02, 0x00, 0x00}));

    const std::string in_topic = "pellaro/test/in";
    send_all(out, tolm_mqtt_subscribe(1, u8(in_topic), in_topic.size(), out, sizeof out));
    Bytes suback = next_frame();
    ASSERT_EQ(suback, (Bytes{0x90, 0x03, 0x00, 0x01, 0x01}));

    const std::string port = std::to_string(port_);
    const pid_t publisher = spawn({pub_, "-h", "127.0.0.1", "-p", port, "-q", "1", "-t", in_topic,
                                   "-m", "hello from mosquitto_pub"});
    ASSERT_GT(publisher, 0);
    EXPECT_EQ(wait_exit(publisher), 0);
    Bytes incoming = next_frame();
    TolmMqttFrame frame;
    ASSERT_EQ(tolm_mqtt_read_frame(incoming.data(), incoming.size(), &frame), 1);
    TolmMqttPublication pub;
    ASSERT_EQ(tolm_mqtt_read_publication(&frame, &pub), 1);
    EXPECT_EQ(std::string((const char*)pub.topic, pub.topic_length), in_topic);
    EXPECT_EQ(std::string((const char*)pub.payload, pub.payload_length),
              "hello from mosquitto_pub");
    send_all(out, tolm_mqtt_puback(pub.packet_id, out, sizeof out));

    // mosquitto_sub prints the first message it receives; publish until it is subscribed.
    const std::string out_topic = "pellaro/test/out";
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t subscriber = spawn(
        {sub_, "-h", "127.0.0.1", "-p", port, "-q", "1", "-t", out_topic, "-C", "1", "-W", "20"},
        pipe_fds[1]);
    close(pipe_fds[1]);
    ASSERT_GT(subscriber, 0);
    std::string printed;
    const std::string message = "hello from pellaro";
    for (uint16_t packet_id = 2; packet_id < 100 && printed.find('\n') == std::string::npos;
         ++packet_id) {
        send_all(out, tolm_mqtt_publish(packet_id, u8(out_topic), out_topic.size(), u8(message),
                                        message.size(), false, out, sizeof out));
        Bytes ack = next_frame();
        ASSERT_EQ(ack, (Bytes{0x40, 0x02, uint8_t(packet_id >> 8), uint8_t(packet_id)}));
        pollfd p{pipe_fds[0], POLLIN, 0};
        while (poll(&p, 1, 100) > 0) {
            char buffer[256];
            const ssize_t got = read(pipe_fds[0], buffer, sizeof buffer);
            if (got <= 0) break;
            printed.append(buffer, size_t(got));
        }
    }
    close(pipe_fds[0]);
    EXPECT_EQ(wait_exit(subscriber), 0);
    EXPECT_EQ(printed, message + "\n");

    send_all(out, tolm_mqtt_ping(out, sizeof out));
    EXPECT_EQ(next_frame(), (Bytes{0xD0, 0x00}));
    send_all(out, tolm_mqtt_disconnect(out, sizeof out));
    uint8_t byte;
    pollfd p{fd_, POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 5000), 0);
    EXPECT_EQ(recv(fd_, &byte, 1, 0), 0) << "the broker closes after DISCONNECT";
}

}  // namespace
