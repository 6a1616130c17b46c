#pragma once

// Debian's coturn started on loopback for one test: a random high port, a private
// temporary folder, long-term credentials; stopped and reaped by the destructor.

#include <string>
#include <vector>

namespace tolm::test {

// A loopback port free for both UDP and TCP right now, clear of the relay range
// the server allocates from; 0 when none was found.
unsigned short free_loopback_port();

class CoturnServer {
  public:
    static constexpr const char* kUser = "pellaro";
    static constexpr const char* kPassword = "loopback-secret";
    static constexpr const char* kRealm = "pellaro.test";

    // with_tls also serves TLS on tls_port() with a throw-away certificate.
    explicit CoturnServer(bool with_tls = false);
    ~CoturnServer();
    CoturnServer(const CoturnServer&) = delete;
    CoturnServer& operator=(const CoturnServer&) = delete;

    // True once the server answers STUN; otherwise why() says what went wrong.
    bool running() const { return running_; }
    const std::string& why() const { return why_; }
    unsigned short port() const { return port_; }
    unsigned short tls_port() const { return tls_port_; }
    const std::string& folder() const { return folder_; }

  private:
    bool start(bool with_tls);
    bool make_certificate();
    void stop();

    std::string folder_;
    std::string why_;
    int pid_ = -1;
    unsigned short port_ = 0;
    unsigned short tls_port_ = 0;
    bool running_ = false;
};

}  // namespace tolm::test
