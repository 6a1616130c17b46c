#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolm::integration::testing {

struct HttpTestRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

struct HttpTestResponse {
    HttpTestResponse(int code = 200, std::string text = {},
                     std::vector<std::pair<std::string, std::string>> extra = {})
        : status(code), body(std::move(text)), headers(std::move(extra)) {}

    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int delay_ms = 0;  // before answering, to let a caller give up
};

// A plain HTTP/1.1 server on 127.0.0.1 and a free port, one thread per connection.
class HttpTestServer {
  public:
    using Handler = std::function<HttpTestResponse(const HttpTestRequest&)>;

    explicit HttpTestServer(Handler handler);
    ~HttpTestServer();

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path) const;
    std::vector<HttpTestRequest> requests() const;
    std::size_t connections() const { return connections_.load(); }

  private:
    void accept_loop();
    void serve(int fd);

    Handler handler_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> connections_{0};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::vector<int> client_fds_;
    std::vector<HttpTestRequest> requests_;
};

}  // namespace tolm::integration::testing
