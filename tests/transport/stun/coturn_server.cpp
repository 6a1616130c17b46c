#include "transport/stun/coturn_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "transport/stun/reachability.h"

extern char** environ;

namespace tolm::test {

// A port that is free for both UDP and TCP on loopback right now.
unsigned short free_loopback_port() {
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int u = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(sin);
        bind(u, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
        getsockname(u, reinterpret_cast<sockaddr*>(&sin), &len);
        const int t = socket(AF_INET, SOCK_STREAM, 0);
        const bool tcp_free = bind(t, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) == 0;
        close(t);
        close(u);
        const unsigned short port = ntohs(sin.sin_port);
        // Keep clear of the relay range the server allocates from.
        if (tcp_free && port > 20000 && port < 40000) return port;
    }
    return 0;
}

namespace {

int spawn(const std::vector<std::string>& args, const std::string& log) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

}  // namespace

CoturnServer::CoturnServer(bool with_tls) {
    std::string pattern = (std::filesystem::temp_directory_path() / "pellaro-turn-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        why_ = "cannot make a temporary folder";
        return;
    }
    folder_ = pattern;
    for (int attempt = 0; attempt < 3 && !running_; ++attempt) running_ = start(with_tls);
}

CoturnServer::~CoturnServer() {
    stop();
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
}

bool CoturnServer::make_certificate() {
    const int pid = spawn({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                           "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                           "-keyout", folder_ + "/key.pem", "-out", folder_ + "/cert.pem"},
                          folder_ + "/openssl.log");
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

bool CoturnServer::start(bool with_tls) {
    port_ = free_loopback_port();
    tls_port_ = with_tls ? free_loopback_port() : 0;
    if (port_ == 0 || (with_tls && tls_port_ == 0)) {
        why_ = "no free loopback port";
        return false;
    }
    if (with_tls && !std::filesystem::exists(folder_ + "/cert.pem") && !make_certificate()) {
        why_ = "cannot make a test certificate with openssl";
        return false;
    }
    std::vector<std::string> args = {"turnserver",
                                     "-n",
                                     "--listening-ip=127.0.0.1",
                                     "--relay-ip=127.0.0.1",
                                     "--allow-loopback-peers",
                                     "--lt-cred-mech",
                                     std::string("--user=") + kUser + ":" + kPassword,
                                     std::string("--realm=") + kRealm,
                                     "--listening-port=" + std::to_string(port_),
                                     "--min-port=49152",
                                     "--max-port=65535",
                                     "--no-cli",
                                     "--no-dtls",
                                     "--relay-threads=1",
                                     "--log-file=stdout",
                                     "--simple-log",
                                     "--pidfile=" + folder_ + "/turnserver.pid",
                                     "--userdb=" + folder_ + "/turndb"};
    if (with_tls) {
        args.push_back("--tls-listening-port=" + std::to_string(tls_port_));
        args.push_back("--cert=" + folder_ + "/cert.pem");
        args.push_back("--pkey=" + folder_ + "/key.pem");
    } else {
        args.push_back("--no-tls");
    }
    pid_ = spawn(args, folder_ + "/turnserver.log");
    if (pid_ <= 0) {
        why_ = "turnserver could not be started (is coturn installed?)";
        return false;
    }
    // Ready once a STUN binding request is answered.
    TolmStunProbeRequest probe{};
    probe.server_host = "127.0.0.1";
    probe.server_port = port_;
    probe.timeout_ms = 500;
    for (int attempt = 0; attempt < 20; ++attempt) {
        TolmStunProbeResult result{};
        if (tolm_platform_stun_query_ipv4_probe(&probe, &result) == 0) return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            why_ = "turnserver exited at start; see its log";
            return false;
        }
    }
    why_ = "turnserver did not answer STUN on loopback";
    stop();
    return false;
}

void CoturnServer::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        usleep(10000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

}  // namespace tolm::test
