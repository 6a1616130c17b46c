#include "integration/backend_http/backend_auth_tokens.h"

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "integration/backend_http/backend_http.h"

namespace tolm::integration {
namespace {

using Clock = BackendAccessTokens::Clock;

constexpr std::int64_t kMinLifetime = 61;
constexpr std::int64_t kMaxLifetime = 259200;
constexpr auto kRefreshMargin = std::chrono::seconds(60);
const std::string kCanceled = "Authentication request canceled";
const std::string kLoginRequired = "HTTP 401: Login required";
const std::string kUnavailable = "Authentication refresh temporarily unavailable";
const std::string kUnavailableNetwork = kUnavailable + " (network)";
const std::string kInvalidRefresh = "Invalid authentication refresh response";

Clock::time_point saturating_add(Clock::time_point now, std::int64_t seconds) {
    if (seconds <= 0) return now;
    const auto room =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
    if (seconds >= room.count()) return Clock::time_point::max();
    return now + std::chrono::seconds(seconds);
}

// A valid HTTP error status "4xx" or "5xx" at the start of text.
bool status_digits(std::string_view text) {
    return text.size() >= 3 && (text[0] == '4' || text[0] == '5') && text[1] >= '0' &&
           text[1] <= '9' && text[2] >= '0' && text[2] <= '9';
}

// The access token and lifetime of a reply, or false when it is not valid.
bool read_token_reply(const nlohmann::json& body, std::string& token, std::int64_t& lifetime) {
    if (!body.is_object()) return false;
    token.clear();
    lifetime = 0;
    if (auto it = body.find("access_token"); it != body.end()) {
        if (!it->is_string()) return false;
        token = it->get<std::string>();
    } else if (auto alt = body.find("token"); alt != body.end()) {
        if (!alt->is_string()) return false;
        token = alt->get<std::string>();
    }
    if (auto it = body.find("expires_in"); it != body.end()) {
        if (!it->is_number_integer()) return false;
        lifetime = it->get<std::int64_t>();
    }
    return !token.empty() && lifetime >= kMinLifetime && lifetime <= kMaxLifetime;
}

BackendAccessTokens::Reply refresh_request(const std::string& origin, const std::string& credential,
                                           const BackendAccessTokens::KeepGoing& keep_going) {
    BackendAccessTokens::Reply reply;
    const std::string body = nlohmann::json{{"refreshToken", credential}}.dump();
    host::KeepGoing wrapped;
    if (keep_going) {
        auto stopped = std::make_shared<std::atomic<bool>>(false);
        wrapped = [keep_going, stopped, &reply] {
            if (stopped->load() || !keep_going()) {
                stopped->store(true);
                reply.canceled = true;
                return false;
            }
            return true;
        };
    }
    std::string text;
    std::string error;
    host::HttpResponseMetadata metadata;
    if (host::http_post_with_metadata(origin + "/auth/refresh", body, {}, text, error, metadata,
                                      wrapped)) {
        std::int64_t lifetime = 0;
        const auto parsed = nlohmann::json::parse(text, nullptr, false);
        if (read_token_reply(parsed, reply.access_token, lifetime)) {
            reply.expires_in = static_cast<std::int32_t>(lifetime);
        } else {
            reply.access_token.clear();
            reply.error = kInvalidRefresh;
        }
        return reply;
    }
    reply.retry_after_seconds = metadata.retry_after_seconds;
    if (error == "AUTH_SESSION_EXPIRED") {
        reply.error = error;
    } else if (metadata.status >= 400 && metadata.status <= 599) {
        reply.error = "HTTP " + std::to_string(metadata.status);
    } else {
        reply.error = kUnavailableNetwork;
    }
    return reply;
}

}  // namespace

bool is_refresh_credential(std::string_view credential) {
    return credential.size() >= kRefreshCredentialMarker.size() &&
           credential.substr(0, kRefreshCredentialMarker.size()) == kRefreshCredentialMarker;
}

std::string backend_origin(std::string_view url) {
    std::string text(url);
    if (text.rfind("wss://", 0) == 0) {
        text = "https://" + text.substr(6);
    } else if (text.rfind("ws://", 0) == 0) {
        text = "http://" + text.substr(5);
    }
    const auto scheme_end = text.find("://");
    if (scheme_end == std::string::npos) return {};
    const auto slash = text.find('/', scheme_end + 3);
    return slash == std::string::npos ? text : text.substr(0, slash);
}

BackendAccessTokens& BackendAccessTokens::tokens() {
    static BackendAccessTokens* instance = new BackendAccessTokens();
    return *instance;
}

std::string BackendAccessTokens::key(std::string_view origin, std::string_view credential) {
    std::string key(origin);
    key.push_back('\n');
    key.append(credential);
    return key;
}

std::shared_ptr<BackendAccessTokens::Entry> BackendAccessTokens::get(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto& entry = entries_[key];
    if (!entry) entry = std::make_shared<Entry>();
    return entry;
}

void BackendAccessTokens::accept(Entry& entry, const Reply& reply, Clock::time_point now) {
    entry.access_token = reply.access_token;
    entry.expires_at = now + std::chrono::seconds(reply.expires_in);
    entry.refresh_at = entry.expires_at - kRefreshMargin;
    entry.last_error.clear();
    entry.failures = 0;
    entry.backoff_until = {};
    entry.retry_until = {};
    entry.login_required = false;
}

std::string BackendAccessTokens::safe_refresh_error(std::string_view error) {
    if (error == kInvalidRefresh || error == kUnavailableNetwork) return std::string(error);
    if (error.rfind("curl:", 0) == 0) return kUnavailableNetwork;
    auto with_status = [](std::string_view status) {
        return kUnavailable + " (HTTP " + std::string(status.substr(0, 3)) + ")";
    };
    if (error.rfind("HTTP ", 0) == 0) {
        const auto rest = error.substr(5);
        if (status_digits(rest) && (rest.size() == 3 || rest[3] == ':' || rest[3] == ' ')) {
            return with_status(rest);
        }
    }
    const std::string prefix = kUnavailable + " (HTTP ";
    if (error.rfind(prefix, 0) == 0) {
        const auto rest = error.substr(prefix.size());
        if (rest.size() == 4 && status_digits(rest) && rest[3] == ')') return with_status(rest);
    }
    return kUnavailable;
}

void BackendAccessTokens::seed(const std::string& key, const std::string& token,
                               std::int64_t lifetime_seconds, Clock::time_point now) {
    if (lifetime_seconds <= 60 || token.empty()) return;
    auto entry = get(key);
    std::lock_guard lock(entry->mutex);
    Reply reply;
    reply.access_token = token;
    reply.expires_in =
        static_cast<std::int32_t>(std::min<std::int64_t>(lifetime_seconds, kMaxLifetime));
    accept(*entry, reply, now);
}

bool BackendAccessTokens::resolve(const std::string& key, const Fetch& fetch, std::string& token,
                                  std::string& error, Clock::time_point now,
                                  const KeepGoing& keep_going) {
    auto entry = get(key);
    token.clear();
    error.clear();
    std::unique_lock lock(entry->mutex, std::defer_lock);
    if (!keep_going) {
        lock.lock();
    } else {
        while (!lock.try_lock()) {
            if (!keep_going()) {
                error = kCanceled;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!keep_going()) {
            error = kCanceled;
            return false;
        }
    }
    if (entry->login_required) {
        error = kLoginRequired;
        return false;
    }
    if (now >= entry->refresh_at && now >= entry->backoff_until && now >= entry->retry_until) {
        const auto started = Clock::now();
        Reply reply;
        try {
            reply = fetch();
        } catch (...) {
            reply = Reply{};
            reply.error = "Authentication refresh unavailable";
        }
        now += Clock::now() - started;
        if (!reply.access_token.empty() && reply.expires_in > 60) {
            accept(*entry, reply, now);
        } else if (reply.error == "AUTH_SESSION_EXPIRED" || reply.error == "HTTP 401" ||
                   reply.error.rfind("HTTP 401:", 0) == 0) {
            entry->login_required = true;
            entry->access_token.clear();
        } else if (!(reply.canceled && reply.retry_after_seconds <= 0)) {
            const auto exponent = std::min<std::uint32_t>(entry->failures, 5);
            const auto backoff = std::min<std::int64_t>(5LL << exponent, 60);
            entry->backoff_until = now + std::chrono::seconds(backoff);
            entry->failures = std::min<std::uint32_t>(entry->failures + 1, 6);
            entry->retry_until = saturating_add(now, reply.retry_after_seconds);
            entry->last_error = safe_refresh_error(reply.error);
        }
        if (reply.canceled || (keep_going && !keep_going())) {
            error = kCanceled;
            return false;
        }
        if (entry->login_required) {
            error = kLoginRequired;
            return false;
        }
    }
    if (!entry->access_token.empty() && now < entry->expires_at) {
        token = entry->access_token;
        return true;
    }
    error = entry->last_error.empty() ? kUnavailable : entry->last_error;
    return false;
}

void BackendAccessTokens::forget(const std::string& key) {
    auto entry = get(key);
    std::lock_guard lock(entry->mutex);
    entry->login_required = true;
    entry->access_token.clear();
}

void BackendAccessTokens::reject_access_token(const std::string& key, const std::string& token) {
    if (token.empty()) return;
    auto entry = get(key);
    std::lock_guard lock(entry->mutex);
    if (entry->login_required || entry->access_token != token) return;
    entry->access_token.clear();
    entry->expires_at = {};
    entry->refresh_at = {};
}

Clock::time_point BackendAccessTokens::retry_at(const std::string& key) {
    auto entry = get(key);
    std::lock_guard lock(entry->mutex);
    return std::max(entry->retry_until, entry->backoff_until);
}

std::string backend_login_credential(const std::string& backend_url, const std::string& reply_body,
                                     std::string& error) {
    try {
        const auto body = nlohmann::json::parse(reply_body);
        std::string access;
        if (auto it = body.find("access_token"); it != body.end()) {
            access = it->get<std::string>();
        } else if (auto alt = body.find("token"); alt != body.end()) {
            access = alt->get<std::string>();
        }
        std::string refresh;
        if (auto it = body.find("refresh_token"); it != body.end())
            refresh = it->get<std::string>();
        if (refresh.empty()) return access;
        std::int64_t lifetime = 0;
        if (auto it = body.find("expires_in"); it != body.end()) {
            if (!it->is_number_integer()) throw std::runtime_error("lifetime");
            lifetime = it->get<std::int64_t>();
        }
        if (!is_refresh_credential(refresh) || lifetime < kMinLifetime || lifetime > kMaxLifetime ||
            access.empty()) {
            throw std::runtime_error("invalid");
        }
        BackendAccessTokens::tokens().seed(
            BackendAccessTokens::key(backend_origin(backend_url), refresh), access, lifetime,
            Clock::now());
        return refresh;
    } catch (const std::exception&) {
        error = "Invalid login token response";
        return {};
    }
}

bool backend_access_token(const std::string& url, const std::string& credential, std::string& token,
                          std::string& error) {
    return backend_access_token_bounded(url, credential, token, error, {});
}

bool backend_access_token_bounded(const std::string& url, const std::string& credential,
                                  std::string& token, std::string& error,
                                  const BackendAccessTokens::KeepGoing& keep_going) {
    if (keep_going && !keep_going()) {
        token.clear();
        error = kCanceled;
        return false;
    }
    if (!is_refresh_credential(credential)) {
        token = credential;
        return true;
    }
    const std::string origin = backend_origin(url);
    if (origin.empty()) {
        error = "Invalid authentication endpoint";
        return false;
    }
    // The refresh credential travels in the body: never over plain http to another host.
    if (backend_url_is_insecure(origin)) {
        error = std::string(kInsecureBackendError);
        return false;
    }
    return BackendAccessTokens::tokens().resolve(
        BackendAccessTokens::key(origin, credential),
        [&] { return refresh_request(origin, credential, keep_going); }, token, error, Clock::now(),
        keep_going);
}

Clock::time_point backend_authentication_retry_at(const std::string& url,
                                                  const std::string& credential) {
    if (!is_refresh_credential(credential)) return {};
    return BackendAccessTokens::tokens().retry_at(
        BackendAccessTokens::key(backend_origin(url), credential));
}

void forget_backend_credential(const std::string& url, const std::string& credential) {
    if (!is_refresh_credential(credential)) return;
    BackendAccessTokens::tokens().forget(BackendAccessTokens::key(backend_origin(url), credential));
}

void reject_backend_access_token(const std::string& url, const std::string& credential,
                                 const std::string& refused_token) {
    if (!is_refresh_credential(credential)) return;
    BackendAccessTokens::tokens().reject_access_token(
        BackendAccessTokens::key(backend_origin(url), credential), refused_token);
}

}  // namespace tolm::integration
