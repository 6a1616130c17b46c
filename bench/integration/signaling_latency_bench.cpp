// Push-to-receive latency through Debian's mosquitto: an envelope published on
// the broker's plain listener until it reaches a WsSignalingClient handler over
// wss, next to the same publication reaching mosquitto_sub (over plain MQTT, and
// over MQTT with TLS, which pays the same encryption our wss path does), and next
// to a mosquitto_pub process reaching mosquitto_sub. Reports p50 and p99 (µs).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backend/process.h"
#include "backend/test_ca.h"
#include "integration/signaling/signaling_envelope.h"
#include "integration/signaling/signaling_test_data.h"
#include "integration/signaling/ws_signaling_client.h"
#include "integration/support/http_test_server.h"
#include "transport/codec/mqtt/mqtt.h"

extern char** environ;

namespace {

using namespace tolm;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

const std::string kRegion = "us-bench-1";
const std::string kEndpoint = "broker.iot." + kRegion + ".pellaro.test";
const std::string kClientId = "pellaro-c-bench";
const std::string kDown = "pellaro/v1/down/" + kClientId;

const std::uint8_t* u8(const std::string& s) {
    return reinterpret_cast<const std::uint8_t*>(s.data());
}

// A plain MQTT publisher on the broker's TCP listener.
class Publisher {
  public:
    bool open(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int on = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
        const std::string id = "bench-publisher", user = "bench", pass = "bench";
        Bytes connect(128);
        connect.resize(tolm_mqtt_connect(u8(id), id.size(), u8(user), user.size(), u8(pass),
                                         pass.size(), connect.data(), connect.size()));
        std::uint8_t connack[4];
        return send(connect) && ::recv(fd_, connack, 4, MSG_WAITALL) == 4 && connack[3] == 0;
    }
    ~Publisher() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool publish(const std::string& topic, const std::string& payload) {
        Bytes packet(topic.size() + payload.size() + 16);
        packet.resize(tolm_mqtt_publish(next_id_++ % 60000 + 1, u8(topic), topic.size(),
                                        u8(payload), payload.size(), false, packet.data(),
                                        packet.size()));
        // PUBACKs of earlier publications are read and dropped on the way.
        std::uint8_t sink[256];
        while (::recv(fd_, sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
        return send(packet);
    }

  private:
    bool send(const Bytes& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    int fd_ = -1;
    std::uint32_t next_id_ = 0;
};

// A child process whose standard output we read line by line.
class LineReader {
  public:
    bool start(const std::vector<std::string>& args) {
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_fds[1]);
        fd_ = pipe_fds[0];
        return pid_ > 0;
    }
    ~LineReader() {
        devbackend::stop_program(pid_);
        if (fd_ >= 0) ::close(fd_);
    }
    // Waits for a line equal to `expected`; false after `limit`.
    bool wait_for(const std::string& expected, std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            for (auto end = buffer_.find('\n'); end != std::string::npos;
                 end = buffer_.find('\n')) {
                const std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                if (line == expected) return true;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd pfd{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0)
                return false;
            char chunk[4096];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) return false;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

  private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buffer_;
};

// mosquitto with a plain and a wss listener on loopback, anonymous, a CA made
// for the run, and a plain-HTTP enrolment answer for one controller.
class Rig {
  public:
    static Rig& get() {
        static Rig rig;
        return rig;
    }
    bool ready() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    int plain_port() const { return plain_port_; }
    int tls_port() const { return tls_port_; }
    const std::string& ca_file() const { return ca_file_; }
    std::string mosquitto_pub() const { return devbackend::find_program("mosquitto_pub"); }
    std::string mosquitto_sub() const { return devbackend::find_program("mosquitto_sub"); }

    // Waits for the next event that reaches the signalling client's handler.
    bool wait_event(const std::string& marker, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] {
            return std::find(received_.begin(), received_.end(), marker) != received_.end();
        });
    }

    ~Rig() {
        client_.reset();
        enrolment_.reset();
        devbackend::stop_program(broker_);
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

  private:
    Rig() {
        const std::string broker = devbackend::find_program("mosquitto");
        if (broker.empty() || devbackend::find_program("openssl").empty()) {
            error_ = "mosquitto or openssl is not installed";
            return;
        }
        char dir[] = "/tmp/pellaro-bench-XXXXXX";
        if (::mkdtemp(dir) == nullptr) {
            error_ = "no temporary folder";
            return;
        }
        dir_ = dir;
        devbackend::TestCertificates certs;
        if (!devbackend::make_test_certificates(dir_, {kEndpoint}, certs, error_)) return;
        plain_port_ = devbackend::free_loopback_port();
        tls_port_ = devbackend::free_loopback_port();
        ca_file_ = certs.ca_file;
        const int wss_port = devbackend::free_loopback_port();
        {
            std::ofstream conf(dir_ + "/mosquitto.conf");
            if (::geteuid() == 0) {
                const passwd* entry = ::getpwuid(::getuid());
                conf << "user " << (entry != nullptr ? entry->pw_name : "root") << "\n";
            }
            conf << "allow_anonymous true\npersistence false\n"
                 << "listener " << plain_port_ << " 127.0.0.1\n"
                 << "listener " << wss_port << " 127.0.0.1\nprotocol websockets\n"
                 << "cafile " << certs.ca_file << "\ncertfile " << certs.cert_file << "\nkeyfile "
                 << certs.key_file << "\n"
                 << "listener " << tls_port_ << " 127.0.0.1\n"
                 << "cafile " << certs.ca_file << "\ncertfile " << certs.cert_file << "\nkeyfile "
                 << certs.key_file << "\n";
        }
        broker_ = devbackend::spawn_program({broker, "-c", dir_ + "/mosquitto.conf"}, "");
        bool up = false;
        for (int i = 0; i < 200 && !up; ++i) {
            up = devbackend::port_accepts(plain_port_) && devbackend::port_accepts(wss_port) &&
                 devbackend::port_accepts(tls_port_);
            if (!up) ::usleep(20000);
        }
        if (!up) {
            error_ = "mosquitto did not start";
            return;
        }
        enrolment_ = std::make_unique<integration::testing::HttpTestServer>(
            [](const integration::testing::HttpTestRequest&) {
                const auto reply =
                    integration::testing::enrollment_reply(kClientId, "bench", kRegion);
                return integration::testing::HttpTestResponse(200, reply.dump());
            });
        integration::WsSignalingOptions options;
        options.broker_domain = "pellaro.test";
        options.connect_to = "127.0.0.1:" + std::to_string(wss_port);
        options.ca_file = certs.ca_file;
        client_ = std::make_unique<integration::WsSignalingClient>(options);
        client_->configure("http://127.0.0.1:" + std::to_string(enrolment_->port()), "/compute",
                           "bench-token");
        client_->on("bench", [this](const std::string& payload) {
            const auto doc = nlohmann::json::parse(payload, nullptr, false);
            std::lock_guard lock(mutex_);
            received_.push_back(doc.value("n", std::string()));
            if (received_.size() > 64) received_.erase(received_.begin());
            cv_.notify_all();
        });
        client_->start();
        for (int i = 0; i < 1000 && client_->state() != integration::WsSignalingState::Connected;
             ++i) {
            ::usleep(10000);
        }
        if (client_->state() != integration::WsSignalingState::Connected)
            error_ = "the signalling client did not connect";
    }

    std::string error_;
    std::string dir_;
    int plain_port_ = 0;
    int tls_port_ = 0;
    std::string ca_file_;
    pid_t broker_ = -1;
    std::unique_ptr<integration::testing::HttpTestServer> enrolment_;
    std::unique_ptr<integration::WsSignalingClient> client_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> received_;
};

std::string envelope(const std::string& marker) {
    return integration::testing::envelope_text("bench", {{"n", marker}}, "bench");
}

void report(benchmark::State& state, std::vector<double>& micros) {
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    const auto at = [&](double q) {
        return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))];
    };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
}

// Runs `push` and `wait` once per iteration and records the time between them.
template <typename Push, typename Wait>
void measure(benchmark::State& state, Push push, Wait wait) {
    std::vector<double> micros;
    std::uint64_t sequence = 0;
    for (auto _ : state) {
        const std::string marker = std::to_string(++sequence);
        const auto start = Clock::now();
        if (!push(marker) || !wait(marker)) {
            state.SkipWithError("a message was lost");
            return;
        }
        const std::chrono::duration<double> elapsed = Clock::now() - start;
        state.SetIterationTime(elapsed.count());
        micros.push_back(elapsed.count() * 1e6);
    }
    report(state, micros);
}

void BM_SignalingClientPushToReceive(benchmark::State& state) {
    auto& rig = Rig::get();
    if (!rig.ready()) {
        state.SkipWithError(rig.error().c_str());
        return;
    }
    Publisher publisher;
    if (!publisher.open(rig.plain_port())) {
        state.SkipWithError("publisher could not connect");
        return;
    }
    measure(
        state, [&](const std::string& m) { return publisher.publish(kDown, envelope(m)); },
        [&](const std::string& m) { return rig.wait_event(m, std::chrono::seconds(5)); });
}
BENCHMARK(BM_SignalingClientPushToReceive)->UseManualTime()->Iterations(500);

// mosquitto_sub on the plain listener (range 0) or on the TLS listener (range 1; the
// broker's certificate names the broker, not 127.0.0.1, so only the chain is checked).
void BM_MosquittoSubPushToReceive(benchmark::State& state) {
    auto& rig = Rig::get();
    if (!rig.ready() || rig.mosquitto_sub().empty()) {
        state.SkipWithError("mosquitto_sub is not available");
        return;
    }
    const bool tls = state.range(0) != 0;
    LineReader sub;
    const std::string topic = tls ? "bench/sub-tls" : "bench/sub";
    std::vector<std::string> args = {
        rig.mosquitto_sub(), "-h", "127.0.0.1", "-q", "1", "-t", topic, "-p"};
    args.push_back(std::to_string(tls ? rig.tls_port() : rig.plain_port()));
    if (tls) args.insert(args.end(), {"--cafile", rig.ca_file(), "--insecure"});
    if (!sub.start(args)) {
        state.SkipWithError("mosquitto_sub did not start");
        return;
    }
    Publisher publisher;
    if (!publisher.open(rig.plain_port())) {
        state.SkipWithError("publisher could not connect");
        return;
    }
    // Until mosquitto_sub has subscribed, publications are lost.
    bool subscribed = false;
    for (int i = 0; i < 100 && !subscribed; ++i)
        subscribed = publisher.publish(topic, "ready") &&
                     sub.wait_for("ready", std::chrono::milliseconds(100));
    if (!subscribed) {
        state.SkipWithError("mosquitto_sub did not subscribe");
        return;
    }
    measure(
        state, [&](const std::string& m) { return publisher.publish(topic, m); },
        [&](const std::string& m) { return sub.wait_for(m, std::chrono::seconds(5)); });
    state.SetLabel(tls ? "mqtt+tls" : "mqtt");
}
BENCHMARK(BM_MosquittoSubPushToReceive)->Arg(0)->Arg(1)->UseManualTime()->Iterations(500);

void BM_MosquittoPubProcessToSub(benchmark::State& state) {
    auto& rig = Rig::get();
    if (!rig.ready() || rig.mosquitto_sub().empty() || rig.mosquitto_pub().empty()) {
        state.SkipWithError("mosquitto_pub or mosquitto_sub is not available");
        return;
    }
    LineReader sub;
    const std::string topic = "bench/pub";
    const std::string port = std::to_string(rig.plain_port());
    if (!sub.start({rig.mosquitto_sub(), "-h", "127.0.0.1", "-p", port, "-q", "1", "-t", topic})) {
        state.SkipWithError("mosquitto_sub did not start");
        return;
    }
    const auto pub = [&](const std::string& m) {
        return devbackend::run_program(
            {rig.mosquitto_pub(), "-h", "127.0.0.1", "-p", port, "-q", "1", "-t", topic, "-m", m},
            "");
    };
    bool subscribed = false;
    for (int i = 0; i < 50 && !subscribed; ++i)
        subscribed = pub("ready") && sub.wait_for("ready", std::chrono::milliseconds(100));
    if (!subscribed) {
        state.SkipWithError("mosquitto_sub did not subscribe");
        return;
    }
    measure(state, pub,
            [&](const std::string& m) { return sub.wait_for(m, std::chrono::seconds(5)); });
}
BENCHMARK(BM_MosquittoPubProcessToSub)->UseManualTime()->Iterations(100);

}  // namespace
