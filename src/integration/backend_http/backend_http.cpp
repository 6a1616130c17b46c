#include "integration/backend_http/backend_http.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "integration/backend_http/backend_auth_tokens.h"
#include "integration/backend_http/backend_http_pool.h"

namespace tolm::integration {

std::size_t collect_backend_http_body(char* data, std::size_t size, std::size_t count, void* sink) {
    auto* body = static_cast<BackendHttpBody*>(sink);
    const std::uint64_t block = static_cast<std::uint64_t>(size) * count;
    const std::uint64_t have = body->reply->size();
    if (have > body->limit || block > body->limit - have) {
        body->overflow = 1;
        return 0;
    }
    try {
        body->reply->append(data, block);
    } catch (const std::exception&) {
        return 0;
    }
    return block;
}

std::string backend_ca_bundle_path() {
    for (const char* name : {"TOLM_CURL_CA_BUNDLE", "CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') continue;
        std::error_code ec;
        if (std::filesystem::exists(value, ec)) return value;
    }
    return {};
}

void configure_backend_tls(CURL* handle) {
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    const std::string bundle = backend_ca_bundle_path();
    if (!bundle.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, bundle.c_str());
}

std::string client_login_policy_error(const nlohmann::json& reply, long status) {
    if (status != 403 || !reply.is_object()) return {};
    auto code = reply.find("code");
    if (code != reply.end() && code->is_string() &&
        code->get_ref<const std::string&>() == "CLIENT_LOGIN_REQUIRED") {
        return "HTTP 403: CLIENT_LOGIN_REQUIRED";
    }
    return {};
}

std::string backend_authentication_error(const nlohmann::json& reply, long status) {
    std::string policy = client_login_policy_error(reply, status);
    if (!policy.empty()) return policy;
    if ((status != 401 && status != 403) || !reply.is_object()) return {};
    auto code = reply.find("code");
    if (code != reply.end()) {
        if (!code->is_string()) return {};
        const auto& text = code->get_ref<const std::string&>();
        return text == "LOGIN_SESSION_REVOKED" || text == "AUTH_SESSION_EXPIRED"
                   ? "AUTH_SESSION_EXPIRED"
                   : std::string{};
    }
    if (status != 403) return {};
    auto message = reply.find("message");
    if (message == reply.end() || !message->is_string()) return {};
    static const char* const kRevoked[] = {"Login session was revoked",
                                           "Login session was revoked.",
                                           "Account or login session was revoked",
                                           "Account or login session was revoked.",
                                           "Login proof was revoked",
                                           "Login proof was revoked."};
    const auto& text = message->get_ref<const std::string&>();
    for (const char* revoked : kRevoked) {
        if (text == revoked) return "AUTH_SESSION_EXPIRED";
    }
    return {};
}

namespace {

std::string url_scheme(std::string_view url) {
    const auto colon = url.find("://");
    if (colon == std::string_view::npos) return {};
    std::string scheme(url.substr(0, colon));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return scheme;
}

// Host of "scheme://[user@]host[:port]/...", brackets kept off IPv6 literals.
std::string url_host(std::string_view url) {
    const auto colon = url.find("://");
    if (colon == std::string_view::npos) return {};
    std::string_view rest = url.substr(colon + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        return close == std::string_view::npos ? std::string{}
                                               : std::string(rest.substr(1, close - 1));
    }
    std::string host(rest.substr(0, rest.find(':')));
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return host;
}

}  // namespace

bool backend_url_is_loopback(std::string_view url) {
    const std::string host = url_host(url);
    if (host == "localhost" || host == "::1") return true;
    // 127.0.0.0/8 written as a dotted quad.
    if (host.rfind("127.", 0) != 0) return false;
    return std::all_of(host.begin(), host.end(),
                       [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

bool backend_url_is_insecure(std::string_view url) {
    const std::string scheme = url_scheme(url);
    return (scheme == "http" || scheme == "ws") && !backend_url_is_loopback(url);
}

}  // namespace tolm::integration

namespace tolm::host {
namespace {

using integration::BackendHttpBody;
using integration::BackendHttpLease;
using SteadyClock = std::chrono::steady_clock;

int progress_callback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* keep_going = static_cast<const KeepGoing*>(user);
    return (*keep_going)() ? 0 : 1;
}

bool is_auth_unavailable(const std::string& error) {
    static const std::string kBase = "Authentication refresh temporarily unavailable";
    if (error == kBase || error == kBase + " (network)") return true;
    const std::string prefix = kBase + " (HTTP ";
    if (error.size() != prefix.size() + 4 || error.rfind(prefix, 0) != 0 || error.back() != ')') {
        return false;
    }
    const std::string digits = error.substr(prefix.size(), 3);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    return is_retryable_http_status(std::stol(digits));
}

bool is_network_code(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_PARTIAL_FILE:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
            return true;
        default:
            return false;
    }
}

std::string status_error(long status, const std::string& reply) {
    std::string error = "HTTP " + std::to_string(status);
    if (!reply.empty()) error += ": " + reply.substr(0, 300);
    return error;
}

struct Request {
    const std::string& url;
    const std::string* body = nullptr;  // none for GET
    std::string& reply;
    std::string& error;
    const KeepGoing& keep_going;
    long timeout_ms = 0;
    long default_timeout_ms = 0;
    long default_connect_ms = 0;
    std::uint64_t limit = kBackendReplyLimit;
    HttpResponseMetadata* metadata = nullptr;
};

// One transfer on a pooled handle; the token is already resolved.
HttpPostOutcome perform(const Request& request, const std::string& token) {
    if (!token.empty() && integration::backend_url_is_insecure(request.url)) {
        request.error = std::string(integration::kInsecureBackendError);
        return Failed;
    }
    BackendHttpLease lease(request.url);
    if (lease.handle == nullptr) {
        request.error = "curl_easy_init failed";
        return Failed;
    }
    CURL* curl = lease.handle;
    if (request.body != nullptr) {
        lease.headers = curl_slist_append(nullptr, "Content-Type: application/json");
        if (lease.headers == nullptr) {
            request.error = "curl header allocation failed";
            return Failed;
        }
    }
    if (!token.empty()) {
        const std::string header = "Authorization: Bearer " + token;
        curl_slist* grown = curl_slist_append(lease.headers, header.c_str());
        if (grown == nullptr) {
            request.error = "curl header allocation failed";
            return Failed;
        }
        lease.headers = grown;
    }
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    integration::configure_backend_tls(curl);
    if (lease.headers != nullptr) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, lease.headers);
    if (request.body != nullptr) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body->size()));
    }
    BackendHttpBody sink{&request.reply, request.limit, 0};
    request.reply.clear();
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, integration::collect_backend_http_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, request.default_timeout_ms);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, request.default_connect_ms);
    if (request.timeout_ms > 0) {
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, request.timeout_ms);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, request.timeout_ms);
    }
    if (request.keep_going) {
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress_callback);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &request.keep_going);
    }
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (request.metadata != nullptr) {
        request.metadata->status = static_cast<std::int32_t>(status);
        curl_off_t retry_after = 0;
        if (curl_easy_getinfo(curl, CURLINFO_RETRY_AFTER, &retry_after) == CURLE_OK &&
            retry_after > 0) {
            request.metadata->retry_after_seconds = retry_after;
        }
    }
    integration::reset_backend_handle(curl);
    curl_slist_free_all(lease.headers);
    lease.headers = nullptr;
    lease.reusable = code == CURLE_OK;

    if (code != CURLE_OK) {
        if (sink.overflow != 0) {
            request.reply.clear();
            request.error = "Backend response exceeds size limit";
            return Failed;
        }
        request.error = std::string("curl: ") + curl_easy_strerror(code);
        if (!is_network_code(code)) return Failed;
        if (status == 0 || (status >= 200 && status < 300)) return Retryable;
        return is_retryable_http_status(status) ? Retryable : Failed;
    }
    if (status >= 200 && status < 300) return Ok;
    const auto parsed = nlohmann::json::parse(request.reply, nullptr, false);
    std::string auth = integration::backend_authentication_error(parsed, status);
    if (!auth.empty()) {
        request.error = std::move(auth);
        return Failed;
    }
    request.error = status_error(status, request.reply);
    return is_retryable_http_status(status) ? Retryable : Failed;
}

// The bearer token for a credential; the bounded form when the caller can cancel.
bool resolve_token(const std::string& url, const std::string& credential,
                   const KeepGoing& keep_going, std::string& token, std::string& error) {
    return keep_going ? integration::backend_access_token_bounded(url, credential, token, error,
                                                                  keep_going)
                      : integration::backend_access_token(url, credential, token, error);
}

HttpPostOutcome http_post_impl(const std::string& url, const std::string& body,
                               const std::string& credential, std::string& reply,
                               std::string& error, const KeepGoing& keep_going, long timeout_ms,
                               bool long_wait, std::uint64_t limit,
                               HttpResponseMetadata* metadata) {
    if (metadata != nullptr) *metadata = {};
    std::string token;
    std::string token_error;
    const bool have_token = resolve_token(url, credential, keep_going, token, token_error);
    if (!have_token) {
        error = token_error;
        if (keep_going && !keep_going()) return Failed;
        return is_auth_unavailable(token_error) ? AuthUnavailable : Failed;
    }
    Request request{url, &body, reply, error, keep_going};
    request.timeout_ms = timeout_ms;
    request.default_timeout_ms = long_wait && keep_going ? 30000 : 10000;
    request.default_connect_ms = 5000;
    request.limit = limit;
    request.metadata = metadata;
    return perform(request, token);
}

bool http_get_impl(const std::string& url, const std::string& credential, std::string& reply,
                   std::string& error, const KeepGoing& keep_going, long timeout_ms,
                   std::uint64_t limit) {
    std::string token;
    std::string token_error;
    const bool have_token = resolve_token(url, credential, keep_going, token, token_error);
    if (!have_token) {
        error = token_error;
        return false;
    }
    Request request{url, nullptr, reply, error, keep_going};
    request.timeout_ms = timeout_ms;
    request.default_timeout_ms = 5000;
    request.default_connect_ms = 3000;
    request.limit = limit;
    return perform(request, token) == Ok;
}

long clamp_bound(std::int64_t bound_ms) {
    return static_cast<long>(std::clamp<std::int64_t>(bound_ms, 1, 10000));
}

KeepGoing deadline_predicate(const KeepGoing& keep_going, long bound_ms) {
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(bound_ms);
    return [deadline, keep_going] {
        if (SteadyClock::now() >= deadline) return false;
        return keep_going ? keep_going() : true;
    };
}

}  // namespace

bool is_retryable_http_status(long status) {
    return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 ||
           status == 504;
}

bool http_post(const std::string& url, const std::string& body, const std::string& credential,
               std::string& reply, std::string& error) {
    return http_post_impl(url, body, credential, reply, error, {}, 0, true, kBackendReplyLimit,
                          nullptr) == Ok;
}

bool http_post_with_metadata(const std::string& url, const std::string& body,
                             const std::string& credential, std::string& reply, std::string& error,
                             HttpResponseMetadata& metadata, const KeepGoing& keep_going) {
    return http_post_impl(url, body, credential, reply, error, keep_going, 0, true,
                          kBackendReplyLimit, &metadata) == Ok;
}

bool http_post_poll(const std::string& url, const std::string& body, const std::string& credential,
                    std::string& reply, std::string& error, const KeepGoing& keep_going) {
    return http_post_impl(url, body, credential, reply, error, keep_going, 0, true,
                          kBackendReplyLimit, nullptr) == Ok;
}

HttpPostOutcome http_post_cancellable(const std::string& url, const std::string& body,
                                      const std::string& credential, std::string& reply,
                                      std::string& error, const KeepGoing& keep_going,
                                      std::uint64_t max_bytes) {
    return http_post_impl(url, body, credential, reply, error, keep_going, 0, false,
                          max_bytes == 0 ? kBackendReplyLimit : max_bytes, nullptr);
}

bool http_post_bounded(const std::string& url, const std::string& body,
                       const std::string& credential, std::string& reply, std::string& error,
                       const KeepGoing& keep_going, std::int64_t bound_ms) {
    const KeepGoing bounded = deadline_predicate(keep_going, clamp_bound(bound_ms));
    const long timeout =
        bound_ms > 0 ? static_cast<long>(std::min<std::int64_t>(bound_ms, 0x7fffffff)) : 0;
    return http_post_impl(url, body, credential, reply, error, bounded, timeout, true,
                          kBackendReplyLimit, nullptr) == Ok;
}

bool http_get_bounded(const std::string& url, const std::string& credential, std::string& reply,
                      std::string& error, const KeepGoing& keep_going, std::int64_t bound_ms,
                      std::uint64_t max_bytes) {
    const long bound = clamp_bound(bound_ms);
    const std::uint64_t limit = std::clamp<std::uint64_t>(max_bytes, 1, kBackendReplyLimit);
    return http_get_impl(url, credential, reply, error, deadline_predicate(keep_going, bound),
                         bound, limit);
}

}  // namespace tolm::host
