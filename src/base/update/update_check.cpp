#include "base/update/update_check.h"

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/update/update_detail.h"
#include "base/update/update_download.h"

namespace tolm::update {
namespace {

constexpr long kCheckTimeoutSeconds = 8;
constexpr long kCheckConnectTimeoutSeconds = 4;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_alnum(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// "0" or one to six digits without a leading zero.
bool release_component(std::string_view part) {
    if (part.empty() || part.size() > 6) return false;
    for (char c : part) {
        if (!is_digit(c)) return false;
    }
    return part.size() == 1 || part[0] != '0';
}

// The three components of a release version, or false.
bool split_release(std::string_view text, long (&parts)[3]) {
    for (int i = 0; i < 3; ++i) {
        const std::size_t dot = i < 2 ? text.find('.') : text.size();
        if (dot == std::string_view::npos) return false;
        const std::string_view part = text.substr(0, dot);
        if (!release_component(part)) return false;
        parts[i] = std::stol(std::string(part));
        text.remove_prefix(i < 2 ? dot + 1 : dot);
    }
    return text.empty();
}

// "https://" host [":" 1-5 digits] "/" path extension, the host starting with a
// letter or digit and holding letters, digits, "." and "-", the path one or
// more of letters, digits, "/", "_", "." and "-".
bool installer_url_shape(std::string_view url, std::string_view extension) {
    constexpr std::string_view kScheme = "https://";
    if (!url.starts_with(kScheme)) return false;
    url.remove_prefix(kScheme.size());
    const std::size_t slash = url.find('/');
    if (slash == std::string_view::npos) return false;
    std::string_view host = url.substr(0, slash);
    const std::size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
        const std::string_view port = host.substr(colon + 1);
        if (port.empty() || port.size() > 5) return false;
        for (char c : port) {
            if (!is_digit(c)) return false;
        }
        host = host.substr(0, colon);
    }
    if (host.empty() || !is_alnum(host[0])) return false;
    for (char c : host) {
        if (!is_alnum(c) && c != '.' && c != '-') return false;
    }
    const std::string_view path = url.substr(slash + 1);
    if (path.size() < extension.size() + 1 || !path.ends_with(extension)) return false;
    for (char c : path) {
        if (!is_alnum(c) && c != '/' && c != '_' && c != '.' && c != '-') return false;
    }
    return true;
}

struct ManifestError {
    std::string reason;
};

UpdateCheckResult new_check_result() {
    UpdateCheckResult result;
    result.current_version = app_version();
    result.channel = kBuildChannel;
    result.platform = kBuildPlatform;
    result.arch = kBuildArch;
    return result;
}

}  // namespace

namespace detail {

bool update_checks_disabled() {
    const char* value = std::getenv("TOLM_DISABLE_AUTO_UPDATE");
    if (value == nullptr) return false;
    const std::string_view text = value;
    return text == "1" || text == "true" || text == "yes";
}

void ensure_curl_global() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t collect_bounded_body(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<BoundedBody*>(user);
    const size_t bytes = size * count;
    if (body->text.size() + bytes > body->limit) return 0;
    body->text.append(data, bytes);
    return bytes;
}

CURLcode perform_and_release(CURL* handle, long& status) {
    const CURLcode code = curl_easy_perform(handle);
    status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(handle);
    return code;
}

std::string curl_error_text(CURLcode code) {
    return curl_easy_strerror(code);
}

void configure_https(CURL* handle, const std::string& url) {
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 3L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
    // The system's authorities are libcurl's default bundle here; tests name
    // their own certificate authority instead.
    const char* bundle = std::getenv("TOLM_UPDATE_CA_BUNDLE");
    if (bundle != nullptr && *bundle != '\0') {
        curl_easy_setopt(handle, CURLOPT_CAINFO, bundle);
        curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    }
}

}  // namespace detail

const char* app_version() {
    return "1.0.140";
}

bool valid_release_version(std::string_view text) {
    long parts[3];
    return split_release(text, parts);
}

int compare_versions(std::string_view a, std::string_view b) {
    long x[3];
    long y[3];
    if (!split_release(a, x) || !split_release(b, y)) return 0;
    for (int i = 0; i < 3; ++i) {
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    }
    return 0;
}

bool safe_installer_url(std::string_view url, std::string_view platform) {
    std::string_view extension;
    if (platform == "windows") {
        extension = ".exe";
    } else if (platform == "macos") {
        extension = ".dmg";
    } else {
        return false;
    }
    if (url.size() > 2048 || url.find("..") != std::string_view::npos) return false;
    return installer_url_shape(url, extension);
}

bool valid_installer_sha256(std::string_view text) {
    if (text.size() != 64) return false;
    return text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

UpdateCheckResult parse_update_manifest(std::string_view text, const std::string& current_version,
                                        const std::string& platform, const std::string& arch,
                                        const std::string& channel) {
    UpdateCheckResult result;
    result.current_version = current_version;
    result.platform = platform;
    result.arch = arch;
    result.channel = channel;
    try {
        if (text.size() > kMaxManifestBytes) throw ManifestError{"manifest is too large"};
        const nlohmann::json manifest = nlohmann::json::parse(text.begin(), text.end());
        result.latest_version = manifest.value("latestVersion", std::string());
        result.download_url = manifest.value("downloadUrl", std::string());
        result.installer_type = manifest.value("installerType", std::string());
        result.mandatory = manifest.value("mandatory", false);
        if (manifest.value("platform", std::string()) != platform ||
            manifest.value("arch", std::string()) != arch ||
            manifest.value("channel", std::string()) != channel ||
            !valid_release_version(current_version) ||
            !valid_release_version(result.latest_version)) {
            throw ManifestError{"release platform, architecture, channel or version mismatch"};
        }
        const bool automatic = manifest.value("automaticUpdates", true);
        const bool offered = manifest.value("updateAvailable", false);
        result.update_available =
            automatic && offered && compare_versions(result.latest_version, current_version) > 0;
        if (result.update_available && (platform == "windows" || platform == "macos")) {
            result.sha256 = manifest.value("sha256", std::string());
            const auto size = manifest.find("sizeBytes");
            if (size == manifest.end() || !size->is_number_unsigned()) {
                throw ManifestError{"installer size is missing or invalid"};
            }
            result.size_bytes = size->get<std::uint64_t>();
            const std::string_view expected_type = platform == "windows" ? "nsis" : "dmg";
            if (result.installer_type != expected_type ||
                !safe_installer_url(result.download_url, platform) ||
                !valid_installer_sha256(result.sha256) || result.size_bytes < 1 ||
                result.size_bytes > kMaxInstallerBytes) {
                throw ManifestError{"expected a bounded HTTPS platform installer with SHA-256"};
            }
            for (char& c : result.sha256) {
                if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
            }
        }
        result.checked = true;
    } catch (const ManifestError& failure) {
        result.checked = false;
        result.update_available = false;
        result.error = "Invalid update manifest: " + failure.reason;
    } catch (const std::exception& failure) {
        result.checked = false;
        result.update_available = false;
        result.error = std::string("Invalid update manifest: ") + failure.what();
    }
    return result;
}

UpdateCheckResult check_for_update(const std::string& backend_url, bool apply) {
    UpdateCheckResult result = new_check_result();
    if (backend_url.empty()) {
        result.error = "Backend URL is empty";
        return result;
    }
    std::string base = backend_url;
    const char* override_url = std::getenv("TOLM_UPDATE_URL");
    if (override_url != nullptr && *override_url != '\0') base = override_url;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    const std::string url = base + "/updates/remote/latest?platform=" + result.platform +
                            "&arch=" + result.arch + "&channel=" + result.channel +
                            "&currentVersion=" + result.current_version;

    detail::ensure_curl_global();
    CURL* handle = curl_easy_init();
    if (handle == nullptr) {
        result.error = "Unable to initialize update connection";
        return result;
    }
    // A manifest never gets bigger than its limit: a larger answer fails the transfer.
    detail::BoundedBody body{{}, kMaxManifestBytes};
    detail::configure_https(handle, url);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, detail::collect_bounded_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, kCheckTimeoutSeconds);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kCheckConnectTimeoutSeconds);
    long status = 0;
    const CURLcode code = detail::perform_and_release(handle, status);

    if (code != CURLE_OK) {
        result.error = "Update connection failed: " + detail::curl_error_text(code);
        return result;
    }
    if (status != 200) {
        result.error = "Update server returned HTTP " + std::to_string(status);
        return result;
    }
    result = parse_update_manifest(body.text, result.current_version, result.platform, result.arch,
                                   result.channel);
    if (apply && result.update_available && result.error.empty()) {
        std::atomic<bool> never_cancelled{false};
        result.launched =
            download_and_launch_update(result, never_cancelled, {}, result.error, true);
    }
    return result;
}

}  // namespace tolm::update
