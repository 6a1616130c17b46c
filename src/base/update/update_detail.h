#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

// Shared by the update check and the installer download; not for other callers.
namespace tolm::update::detail {

// TOLM_DISABLE_AUTO_UPDATE is "1", "true" or "yes".
bool update_checks_disabled();

// HTTPS only (redirects too, at most 3), peer and host verified, HTTP errors
// fail the transfer, no signals. The trusted authorities are the system's,
// or the bundle named by TOLM_UPDATE_CA_BUNDLE.
void configure_https(CURL* handle, const std::string& url);

// libcurl's global set-up, once per process.
void ensure_curl_global();

// A response body that refuses to grow past its limit (which fails the transfer).
struct BoundedBody {
    std::string text;
    std::size_t limit = 0;
};
size_t collect_bounded_body(char* data, size_t size, size_t count, void* user);

// Runs the transfer, reads the HTTP status and releases the handle.
CURLcode perform_and_release(CURL* handle, long& status);

// The text libcurl gives for a code.
std::string curl_error_text(CURLcode code);

}  // namespace tolm::update::detail
