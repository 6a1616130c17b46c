#include "integration/backend_http/backend_http_pool.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace tolm::integration {
namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

struct UrlPartDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Reads one part of a parsed URL; false when the part is absent.
bool url_part(CURLU* url, CURLUPart part, unsigned flags, std::string& out) {
    char* value = nullptr;
    if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return false;
    out = value;
    curl_free(value);
    return true;
}

void prepare_handle(CURL* handle) {
    reset_backend_handle(handle);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXCONNECTS, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXAGE_CONN, 90L);
    curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(handle, CURLOPT_TCP_KEEPIDLE, 60L);
    curl_easy_setopt(handle, CURLOPT_TCP_KEEPINTVL, 30L);
}

}  // namespace

void reset_backend_handle(CURL* handle) {
    if (handle == nullptr) return;
    curl_easy_reset(handle);
    curl_easy_setopt(handle, CURLOPT_COOKIELIST, "ALL");
    curl_easy_setopt(handle, CURLOPT_COOKIEFILE, static_cast<char*>(nullptr));
}

BackendHttpPool& BackendHttpPool::instance() {
    // Never destroyed: idle handles may still be returned while the process ends.
    static BackendHttpPool* pool = new BackendHttpPool();
    return *pool;
}

BackendHttpPool::BackendHttpPool() {
    static const bool global_ready = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK;
    ready_ = global_ready;
}

BackendHttpPool::~BackendHttpPool() {
    for (auto& entry : idle_) curl_easy_cleanup(entry.handle);
}

std::string BackendHttpPool::origin_key(std::string_view url) {
    if (url.empty() || url.size() > kMaxUrlLength) return {};
    std::unique_ptr<CURLU, UrlPartDeleter> parsed(curl_url());
    if (!parsed) return {};
    const std::string text(url);
    if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return {};
    std::string scheme, host, port, ignored;
    if (!url_part(parsed.get(), CURLUPART_SCHEME, 0, scheme) ||
        !url_part(parsed.get(), CURLUPART_HOST, 0, host) ||
        !url_part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT, port)) {
        return {};
    }
    scheme = lower(scheme);
    host = lower(host);
    if (scheme != "http" && scheme != "https") return {};
    if (host.empty() || host.size() > 255 || port.empty()) return {};
    if (url_part(parsed.get(), CURLUPART_USER, 0, ignored) ||
        url_part(parsed.get(), CURLUPART_PASSWORD, 0, ignored) ||
        url_part(parsed.get(), CURLUPART_OPTIONS, 0, ignored)) {
        return {};
    }
    return scheme + "://" + host + ":" + port;
}

CURL* BackendHttpPool::acquire(const std::string& key, Clock::time_point now) {
    if (!ready_) return nullptr;
    std::vector<CURL*> expired;
    CURL* taken = nullptr;
    {
        std::lock_guard lock(mutex_);
        auto keep = std::remove_if(idle_.begin(), idle_.end(), [&](const Idle& entry) {
            if (now - entry.idle_since < kMaxIdleAge) return false;
            expired.push_back(entry.handle);
            return true;
        });
        idle_.erase(keep, idle_.end());
        if (!key.empty()) {
            for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
                if (it->key != key) continue;
                taken = it->handle;
                idle_.erase(std::next(it).base());
                break;
            }
        }
    }
    for (CURL* handle : expired) curl_easy_cleanup(handle);
    return taken != nullptr ? taken : curl_easy_init();
}

void BackendHttpPool::release(CURL* handle, const std::string& key, bool reusable,
                              Clock::time_point now) {
    if (handle == nullptr) return;
    if (!reusable || key.empty()) {
        curl_easy_cleanup(handle);
        return;
    }
    CURL* evicted = nullptr;
    bool kept = false;
    try {
        std::lock_guard lock(mutex_);
        const auto same = std::count_if(idle_.begin(), idle_.end(),
                                        [&](const Idle& entry) { return entry.key == key; });
        if (static_cast<std::size_t>(same) < kMaxIdlePerOrigin) {
            if (idle_.size() >= kMaxIdle) {
                evicted = idle_.front().handle;
                idle_.erase(idle_.begin());
            }
            idle_.push_back(Idle{handle, key, now});
            kept = true;
        }
    } catch (const std::bad_alloc&) {
        kept = false;
    }
    if (!kept) curl_easy_cleanup(handle);
    if (evicted != nullptr) curl_easy_cleanup(evicted);
}

std::size_t BackendHttpPool::idle_count() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

std::size_t BackendHttpPool::idle_count(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(idle_.begin(), idle_.end(), [&](const Idle& e) { return e.key == key; }));
}

bool BackendHttpPool::holds(CURL* handle) const {
    std::lock_guard lock(mutex_);
    return std::any_of(idle_.begin(), idle_.end(),
                       [&](const Idle& e) { return e.handle == handle; });
}

BackendHttpLease::BackendHttpLease(std::string_view url)
    : BackendHttpLease(url, BackendHttpPool::instance()) {}

BackendHttpLease::BackendHttpLease(std::string_view url, BackendHttpPool& owner)
    : pool(owner), key(BackendHttpPool::origin_key(url)) {
    handle = pool.acquire(key);
    if (handle != nullptr) prepare_handle(handle);
}

BackendHttpLease::~BackendHttpLease() {
    reset_backend_handle(handle);
    curl_slist_free_all(headers);
    pool.release(handle, key, reusable);
}

}  // namespace tolm::integration
