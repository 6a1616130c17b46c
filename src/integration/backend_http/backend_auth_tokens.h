#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tolm::integration {

// Refresh credentials begin with this version marker; any other credential is
// a plain access token used as it is.
inline constexpr std::string_view kRefreshCredentialMarker = "plr1.";

bool is_refresh_credential(std::string_view credential);

// "wss://" reads as "https://", "ws://" as "http://"; the origin ends before the
// first '/' after "://". Empty without "://".
std::string backend_origin(std::string_view url);

// Per-origin cache of access tokens obtained from refresh credentials.
class BackendAccessTokens {
  public:
    using Clock = std::chrono::steady_clock;
    using KeepGoing = std::function<bool()>;

    struct Entry {
        std::mutex mutex;
        std::string access_token;
        std::string last_error;
        Clock::time_point expires_at{};
        Clock::time_point refresh_at{};
        Clock::time_point retry_until{};
        std::uint32_t failures = 0;
        Clock::time_point backoff_until{};
        bool login_required = false;
    };

    struct Reply {
        std::string access_token;
        std::int32_t expires_in = 0;
        std::string error;
        std::int64_t retry_after_seconds = 0;
        bool canceled = false;
    };

    using Fetch = std::function<Reply()>;

    static BackendAccessTokens& tokens();

    static std::string key(std::string_view origin, std::string_view credential);

    void seed(const std::string& key, const std::string& token, std::int64_t lifetime_seconds,
              Clock::time_point now);
    bool resolve(const std::string& key, const Fetch& fetch, std::string& token, std::string& error,
                 Clock::time_point now, const KeepGoing& keep_going);
    void forget(const std::string& key);
    void reject_access_token(const std::string& key, const std::string& token);
    std::shared_ptr<Entry> get(const std::string& key);
    Clock::time_point retry_at(const std::string& key);

    static void accept(Entry& entry, const Reply& reply, Clock::time_point now);
    static std::string safe_refresh_error(std::string_view error);

  private:
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Entry>> entries_;
};

std::string backend_login_credential(const std::string& backend_url, const std::string& reply_body,
                                     std::string& error);
bool backend_access_token(const std::string& url, const std::string& credential, std::string& token,
                          std::string& error);
bool backend_access_token_bounded(const std::string& url, const std::string& credential,
                                  std::string& token, std::string& error,
                                  const BackendAccessTokens::KeepGoing& keep_going);
BackendAccessTokens::Clock::time_point backend_authentication_retry_at(
    const std::string& url, const std::string& credential);
void forget_backend_credential(const std::string& url, const std::string& credential);
void reject_backend_access_token(const std::string& url, const std::string& credential,
                                 const std::string& refused_token);

}  // namespace tolm::integration
