// The WebSocket client against Debian's mosquitto on a loopback wss listener
// with a test certificate authority made for the run.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "integration/signaling/ws_connection.h"
#include "transport/codec/mqtt/mqtt.h"

extern char** environ;

namespace tolm::integration {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string find_program(const char* name) {
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        std::string path = std::string(dir) + "/" + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

pid_t spawn(const std::vector<std::string>& args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

bool run(const std::vector<std::string>& args) {
    const pid_t pid = spawn(args);
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

std::string user_name() {
    const passwd* entry = ::getpwuid(::getuid());
    return entry != nullptr ? entry->pw_name : "nobody";
}

std::uint16_t free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

class MosquittoWss : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string broker = find_program("mosquitto");
        const std::string openssl = find_program("openssl");
        if (broker.empty() || openssl.empty())
            GTEST_SKIP() << "mosquitto or openssl is not installed";
        char dir[] = "/tmp/pellaro-wss-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
        const std::string d = dir_ + "/";
        std::ofstream(d + "ext.cnf") << "subjectAltName=IP:127.0.0.1\n";
        const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt",
                                             "ec_paramgen_curve:prime256v1", "-nodes"};
        auto with = [&](std::vector<std::string> head, const std::vector<std::string>& tail) {
            head.insert(head.end(), tail.begin(), tail.end());
            return head;
        };
        ASSERT_TRUE(run(with(with({openssl, "req", "-x509"}, ec),
                             {"-keyout", d + "ca.key", "-out", d + "ca.pem", "-days", "1", "-subj",
                              "/CN=Pellaro test CA"})));
        ASSERT_TRUE(
            run(with(with({openssl, "req"}, ec), {"-keyout", d + "server.key", "-out",
                                                  d + "server.csr", "-subj", "/CN=127.0.0.1"})));
        ASSERT_TRUE(run({openssl, "x509", "-req", "-in", d + "server.csr", "-CA", d + "ca.pem",
                         "-CAkey", d + "ca.key", "-CAcreateserial", "-out", d + "server.pem",
                         "-days", "1", "-extfile", d + "ext.cnf"}));
        ca_file_ = d + "ca.pem";
        for (int attempt = 0; attempt < 5 && ws_port_ == 0; ++attempt) {
            const std::uint16_t plain = free_loopback_port();
            const std::uint16_t ws = free_loopback_port();
            std::ofstream(d + "mosquitto.conf")
                // Run as ourselves: as root it would switch users and lose access to the key.
                << "user " << user_name() << "\n"
                << "allow_anonymous true\npersistence false\n"
                << "listener " << plain << " 127.0.0.1\n"
                // libwebsockets binds every interface for an IP address; the
                // interface name keeps the test broker on loopback.
                << "listener " << ws << " lo\nsocket_domain ipv4\nprotocol websockets\n"
                << "cafile " << d << "ca.pem\ncertfile " << d << "server.pem\nkeyfile " << d
                << "server.key\n";
            broker_ = spawn({broker, "-c", d + "mosquitto.conf"});
            if (broker_ < 0) break;
            for (int i = 0; i < 100; ++i) {
                WsConnection probe;
                std::string error;
                long status = 0;
                if (probe.connect(url(ws), options(), error, status)) {
                    ws_port_ = ws;
                    break;
                }
                if (::waitpid(broker_, nullptr, WNOHANG) == broker_) {
                    broker_ = -1;
                    break;
                }
                ::usleep(50 * 1000);
            }
            if (ws_port_ == 0) stop_broker();
        }
        if (ws_port_ == 0) GTEST_SKIP() << "mosquitto could not be started with a wss listener";
    }

    void TearDown() override {
        stop_broker();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    void stop_broker() {
        if (broker_ > 0) {
            ::kill(broker_, SIGTERM);
            ::waitpid(broker_, nullptr, 0);
            broker_ = -1;
        }
    }

    static std::string url(std::uint16_t port) {
        return "wss://127.0.0.1:" + std::to_string(port) + "/mqtt";
    }

    WsConnectOptions options() const {
        WsConnectOptions o;
        o.user_agent = "Pellaro MQTT/1 libcurl-websocket";
        o.headers = {"Sec-WebSocket-Protocol: mqtt"};
        o.protocol = "mqtt";
        o.ca_file = ca_file_;
        return o;
    }

    // The next MQTT packet, reading WebSocket frames a bounded number of times.
    Bytes next_packet(WsConnection& ws) {
        for (int i = 0; i < 100; ++i) {
            TolmMqttFrame frame;
            const int rc = tolm_mqtt_read_frame(in_.data(), in_.size(), &frame);
            if (rc < 0) return {};
            if (rc == 1) {
                Bytes out(in_.begin(), in_.begin() + static_cast<long>(frame.total_size));
                in_.erase(in_.begin(), in_.begin() + static_cast<long>(frame.total_size));
                return out;
            }
            WsFrame ws_frame;
            std::string error;
            const auto got = ws.receive(ws_frame, error);
            if (got == WsConnection::Receive::Frame && ws_frame.opcode == WsOpcode::Binary) {
                in_.insert(in_.end(), ws_frame.payload.begin(), ws_frame.payload.end());
            } else if (got == WsConnection::Receive::Nothing) {
                ws.wait_readable(std::chrono::milliseconds(50));
            } else if (got != WsConnection::Receive::Frame) {
                return {};
            }
        }
        return {};
    }

    std::string dir_;
    std::string ca_file_;
    std::uint16_t ws_port_ = 0;
    pid_t broker_ = -1;
    Bytes in_;
};

const std::uint8_t* u8(const std::string& s) {
    return reinterpret_cast<const std::uint8_t*>(s.data());
}

TEST_F(MosquittoWss, MqttOverSecureWebSocketRoundTrip) {
    WsConnection ws;
    std::string error;
    long status = 0;
    ASSERT_TRUE(ws.connect(url(ws_port_), options(), error, status)) << error;
    std::uint8_t out[512];
    const std::string id = "pellaro-wss-test", user = "user", password = "token";
    auto send = [&](std::uint64_t size) {
        ASSERT_GT(size, 0u);
        ASSERT_TRUE(ws.send_frame(WsOpcode::Binary, std::span(out, size), error)) << error;
    };
    send(tolm_mqtt_connect(u8(id), id.size(), u8(user), user.size(), u8(password), password.size(),
                           out, sizeof out));
    EXPECT_EQ(next_packet(ws), (Bytes{0x20, 0x02, 0x00, 0x00}));
    const std::string topic = "pellaro/v1/down/pellaro-wss-test";
    send(tolm_mqtt_subscribe(1, u8(topic), topic.size(), out, sizeof out));
    EXPECT_EQ(next_packet(ws), (Bytes{0x90, 0x03, 0x00, 0x01, 0x01}));
    const std::string payload = R"({"type":"ping"})";
    send(tolm_mqtt_publish(7, u8(topic), topic.size(), u8(payload), payload.size(), false, out,
                           sizeof out));
    bool acked = false, delivered = false;
    for (int i = 0; i < 2; ++i) {
        const Bytes packet = next_packet(ws);
        ASSERT_FALSE(packet.empty());
        if (packet[0] == 0x40) {
            EXPECT_EQ(packet, (Bytes{0x40, 0x02, 0x00, 0x07}));
            acked = true;
            continue;
        }
        TolmMqttFrame frame;
        TolmMqttPublication publication;
        ASSERT_EQ(tolm_mqtt_read_frame(packet.data(), packet.size(), &frame), 1);
        ASSERT_EQ(tolm_mqtt_read_publication(&frame, &publication), 1);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(publication.payload),
                              publication.payload_length),
                  payload);
        delivered = true;
    }
    EXPECT_TRUE(acked);
    EXPECT_TRUE(delivered);
}

TEST_F(MosquittoWss, UnknownCertificateAuthorityIsRefused) {
    WsConnection ws;
    WsConnectOptions untrusted = options();
    untrusted.ca_file.clear();
    std::string error;
    long status = 0;
    EXPECT_FALSE(ws.connect(url(ws_port_), untrusted, error, status));
    EXPECT_NE(error.find("certificate"), std::string::npos) << error;
}

}  // namespace
}  // namespace tolm::integration
