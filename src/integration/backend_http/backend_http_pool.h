#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

typedef void CURL;
struct curl_slist;

namespace tolm::integration {

// Keeps a few idle libcurl easy handles per backend origin so that the next
// request to the same scheme, host and port reuses the live connection.
class BackendHttpPool {
  public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::size_t kMaxIdle = 8;
    static constexpr std::size_t kMaxIdlePerOrigin = 2;
    static constexpr std::chrono::seconds kMaxIdleAge{90};
    static constexpr std::size_t kMaxUrlLength = 8192;

    struct Idle {
        CURL* handle = nullptr;
        std::string key;
        Clock::time_point idle_since;
    };

    // The process-wide pool, created on first use and never destroyed.
    static BackendHttpPool& instance();

    // Tests use their own pools; the product uses instance().
    BackendHttpPool();
    ~BackendHttpPool();
    BackendHttpPool(const BackendHttpPool&) = delete;
    BackendHttpPool& operator=(const BackendHttpPool&) = delete;

    // "scheme://host:port" in lower case with the port always written, or empty
    // when the URL does not qualify for pooling.
    static std::string origin_key(std::string_view url);

    CURL* acquire(const std::string& key) { return acquire(key, Clock::now()); }
    CURL* acquire(const std::string& key, Clock::time_point now);
    void release(CURL* handle, const std::string& key, bool reusable) {
        release(handle, key, reusable, Clock::now());
    }
    void release(CURL* handle, const std::string& key, bool reusable, Clock::time_point now);

    bool ready() const { return ready_; }
    std::size_t idle_count() const;
    std::size_t idle_count(const std::string& key) const;
    bool holds(CURL* handle) const;

  private:
    bool ready_ = false;
    mutable std::mutex mutex_;
    std::vector<Idle> idle_;  // oldest first
};

// Resets a handle so that nothing of one request leaks into the next:
// options, in-memory cookies and the cookie-file list.
void reset_backend_handle(CURL* handle);

// One pooled handle held for exactly the duration of one request.
class BackendHttpLease {
  public:
    explicit BackendHttpLease(std::string_view url);
    BackendHttpLease(std::string_view url, BackendHttpPool& pool);
    ~BackendHttpLease();
    BackendHttpLease(const BackendHttpLease&) = delete;
    BackendHttpLease& operator=(const BackendHttpLease&) = delete;

    BackendHttpPool& pool;
    std::string key;
    CURL* handle = nullptr;
    curl_slist* headers = nullptr;
    bool reusable = false;
};

}  // namespace tolm::integration
