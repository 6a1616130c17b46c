#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

typedef void CURL;

namespace tolm::integration {

// Sink handed to collect_backend_http_body as the write callback's user data.
struct BackendHttpBody {
    std::string* reply = nullptr;
    std::uint64_t limit = 0;
    std::uint8_t overflow = 0;
};

// libcurl write callback shared by every backend request.
std::size_t collect_backend_http_body(char* data, std::size_t size, std::size_t count, void* sink);

// Peer and host verification on; CA bundle from TOLM_CURL_CA_BUNDLE,
// CURL_CA_BUNDLE or SSL_CERT_FILE (the first that names an existing path).
void configure_backend_tls(CURL* handle);

// The first of the CA-bundle variables that names an existing path, or empty.
std::string backend_ca_bundle_path();

// "HTTP 403: CLIENT_LOGIN_REQUIRED", "AUTH_SESSION_EXPIRED" or empty.
std::string backend_authentication_error(const nlohmann::json& reply, long status);
std::string client_login_policy_error(const nlohmann::json& reply, long status);

// True when a URL's host is loopback (127.0.0.0/8, ::1 or "localhost").
bool backend_url_is_loopback(std::string_view url);
// True when the URL is plain http (or ws) to a host that is not loopback:
// no bearer token or refresh credential may travel there.
bool backend_url_is_insecure(std::string_view url);

inline constexpr std::string_view kInsecureBackendError =
    "Refusing to send credentials over plain http to a non-loopback host";

}  // namespace tolm::integration

namespace tolm::host {

using KeepGoing = std::function<bool()>;

enum HttpPostOutcome : std::uint32_t { Ok = 0, Retryable = 1, AuthUnavailable = 2, Failed = 3 };

struct HttpResponseMetadata {
    std::int32_t status = 0;
    std::int64_t retry_after_seconds = 0;
};

inline constexpr std::uint64_t kBackendReplyLimit = 2 * 1024 * 1024;

bool http_post(const std::string& url, const std::string& body, const std::string& credential,
               std::string& reply, std::string& error);
bool http_post_with_metadata(const std::string& url, const std::string& body,
                             const std::string& credential, std::string& reply, std::string& error,
                             HttpResponseMetadata& metadata, const KeepGoing& keep_going);
bool http_post_poll(const std::string& url, const std::string& body, const std::string& credential,
                    std::string& reply, std::string& error, const KeepGoing& keep_going);
HttpPostOutcome http_post_cancellable(const std::string& url, const std::string& body,
                                      const std::string& credential, std::string& reply,
                                      std::string& error, const KeepGoing& keep_going,
                                      std::uint64_t max_bytes);
bool http_post_bounded(const std::string& url, const std::string& body,
                       const std::string& credential, std::string& reply, std::string& error,
                       const KeepGoing& keep_going, std::int64_t bound_ms);
bool http_get_bounded(const std::string& url, const std::string& credential, std::string& reply,
                      std::string& error, const KeepGoing& keep_going, std::int64_t bound_ms,
                      std::uint64_t max_bytes);

// True for 408, 429, 500, 502, 503 and 504.
bool is_retryable_http_status(long status);

// Reply readers.
nlohmann::json parse_json_response(const std::string& body, std::string& error);
std::string json_string_value(const nlohmann::json& value, const char* name,
                              const std::string& fallback);
std::int64_t json_int_value(const nlohmann::json& value, const char* name, std::int64_t fallback);
bool json_bool_value(const nlohmann::json& value, const char* name, bool fallback);
const nlohmann::json* nested_object_value(const nlohmann::json& value, const char* name);
std::uint16_t clamp_u16(std::int64_t value, std::uint16_t fallback);

// URL and encoding helpers.
std::string trim_trailing_slash(std::string text);
std::string url_query_component(std::string_view text);
bool decode_bud_session_binding_base64url(std::string_view text, std::array<std::uint8_t, 32>* out);

}  // namespace tolm::host
