#pragma once

// A small HTTPS server on 127.0.0.1 for update tests, with a certificate
// authority, a server certificate and a publisher signing key made at test
// time with the openssl tool. Header-only so other test programs can use it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tolm::testing {

inline int run_tool(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_whole(const std::filesystem::path& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

inline std::filesystem::path make_temp_dir(const char* tag) {
    std::string pattern = (std::filesystem::temp_directory_path() / tag).string() + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// Test certificate authority, server certificate for 127.0.0.1 and a
// publisher key pair, all in `dir`.
struct TestPki {
    std::filesystem::path dir;
    std::filesystem::path ca_cert;
    std::filesystem::path server_cert;
    std::filesystem::path server_key;
    std::filesystem::path publisher_key;
    std::string publisher_public_base64;  // DER SubjectPublicKeyInfo

    explicit TestPki(const std::filesystem::path& folder) : dir(folder) {
        ca_cert = dir / "ca.pem";
        server_cert = dir / "server.pem";
        server_key = dir / "server.key";
        publisher_key = dir / "publisher.key";
        const std::string ca_key = (dir / "ca.key").string();
        const std::string csr = (dir / "server.csr").string();
        const std::string ext = (dir / "server.ext").string();
        write_whole(ext, "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
        bool ok = run_tool({"openssl",
                            "req",
                            "-x509",
                            "-newkey",
                            "ec",
                            "-pkeyopt",
                            "ec_paramgen_curve:P-256",
                            "-nodes",
                            "-keyout",
                            ca_key,
                            "-out",
                            ca_cert.string(),
                            "-days",
                            "2",
                            "-subj",
                            "/CN=Pellaro Test CA",
                            "-addext",
                            "basicConstraints=critical,CA:TRUE",
                            "-addext",
                            "keyUsage=critical,keyCertSign,cRLSign"}) == 0 &&
                  run_tool({"openssl", "req", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:P-256", "-nodes", "-keyout", server_key.string(),
                            "-out", csr, "-subj", "/CN=localhost"}) == 0 &&
                  run_tool({"openssl", "x509", "-req", "-in", csr, "-CA", ca_cert.string(),
                            "-CAkey", ca_key, "-CAcreateserial", "-out", server_cert.string(),
                            "-days", "2", "-extfile", ext}) == 0 &&
                  run_tool({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                            "ec_paramgen_curve:P-256", "-out", publisher_key.string()}) == 0 &&
                  run_tool({"openssl", "pkey", "-in", publisher_key.string(), "-pubout", "-out",
                            (dir / "publisher.pub").string()}) == 0;
        if (!ok) throw std::runtime_error("openssl could not make the test keys");
        std::istringstream pem(read_whole(dir / "publisher.pub"));
        for (std::string line; std::getline(pem, line);) {
            if (!line.starts_with("-----")) publisher_public_base64 += line;
        }
    }

    // The detached SHA-256 signature of `data` by the publisher key (or by
    // another key, to test a wrong signer).
    std::string sign(const std::string& data, const std::filesystem::path& key) const {
        const auto input = dir / "to-sign.bin";
        const auto output = dir / "to-sign.sig";
        write_whole(input, data);
        if (run_tool({"openssl", "dgst", "-sha256", "-sign", key.string(), "-out", output.string(),
                      input.string()}) != 0) {
            throw std::runtime_error("openssl could not sign");
        }
        return read_whole(output);
    }
    std::string sign(const std::string& data) const { return sign(data, publisher_key); }

    std::filesystem::path other_key() const {
        const auto key = dir / "other.key";
        if (!std::filesystem::exists(key)) {
            run_tool({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                      "ec_paramgen_curve:P-256", "-out", key.string()});
        }
        return key;
    }
};

inline std::string sha256_hex(const std::string& data) {
    unsigned char digest[32];
    unsigned length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        text.push_back(kDigits[digest[i] >> 4]);
        text.push_back(kDigits[digest[i] & 15]);
    }
    return text;
}

struct TestResponse {
    int status = 200;
    std::string body;
    std::string location;                       // a redirect target
    std::optional<std::size_t> content_length;  // announced length, when not body.size()
    bool close_delimited = false;               // no length: the body ends with the connection
};

// Serves fixed responses by path (the query is ignored), one request per
// connection, until destroyed.
class TlsTestServer {
  public:
    explicit TlsTestServer(const TestPki& pki) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (ctx_ == nullptr ||
            SSL_CTX_use_certificate_file(ctx_, pki.server_cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, pki.server_key.c_str(), SSL_FILETYPE_PEM) != 1) {
            throw std::runtime_error("test server TLS set-up failed");
        }
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("test server socket failed");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    ~TlsTestServer() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
        SSL_CTX_free(ctx_);
    }

    std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

    void set(const std::string& path, TestResponse response) {
        std::lock_guard lock(mutex_);
        routes_[path] = std::move(response);
    }

    int hits(const std::string& path) {
        std::lock_guard lock(mutex_);
        return hits_[path];
    }

  private:
    void serve() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            timeval timeout{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) answer(ssl);
            SSL_shutdown(ssl);
            SSL_free(ssl);
            ::close(fd);
        }
    }

    void answer(SSL* ssl) {
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
            const int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0) return;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        const std::size_t space = request.find(' ');
        const std::size_t end = request.find(' ', space + 1);
        std::string path = request.substr(space + 1, end - space - 1);
        path = path.substr(0, path.find('?'));
        TestResponse response{404, "not found", "", std::nullopt};
        {
            std::lock_guard lock(mutex_);
            ++hits_[path];
            if (auto it = routes_.find(path); it != routes_.end()) response = it->second;
        }
        std::string head = "HTTP/1.1 " + std::to_string(response.status) + " X\r\n";
        if (!response.location.empty()) head += "Location: " + response.location + "\r\n";
        if (response.status != 204 && !response.close_delimited) {
            head += "Content-Length: " +
                    std::to_string(response.content_length.value_or(response.body.size())) + "\r\n";
        }
        head += "Connection: close\r\n\r\n";
        std::string all = head + (response.status == 204 ? std::string() : response.body);
        std::size_t sent = 0;
        while (sent < all.size()) {
            const int n =
                SSL_write(ssl, all.data() + sent,
                          static_cast<int>(std::min<std::size_t>(all.size() - sent, 16384)));
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }

    SSL_CTX* ctx_ = nullptr;
    int listener_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::map<std::string, TestResponse> routes_;
    std::map<std::string, int> hits_;
};

}  // namespace tolm::testing
