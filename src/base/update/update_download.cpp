#include "base/update/update_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <system_error>

#include "base/state_dir.h"
#include "base/update/installer_verify.h"
#include "base/update/prepared_update_cache.h"
#include "base/update/update_detail.h"
#include "platform/fs/atomic_file.h"
#include "platform/fs/directories.h"

namespace tolm::update {
namespace fs = std::filesystem;
namespace {

constexpr long kDownloadTimeoutSeconds = 600;
constexpr long kDownloadConnectTimeoutSeconds = 10;
constexpr long kLowSpeedBytesPerSecond = 1024;
constexpr long kLowSpeedSeconds = 60;
constexpr int kReservationAttempts = 8;
constexpr std::size_t kMaxSignatureBytes = 16384;
constexpr std::uint64_t kMaxChunkBytes = 4ULL * 1024 * 1024 * 1024;

// One reserved download folder; whatever was not handed over is removed.
struct DownloadAttempt {
    fs::path directory;
    fs::path partial_path;
    fs::path installer_path;
    int partial_fd = -1;
    bool keep = false;

    ~DownloadAttempt() {
        close_partial();
        if (keep) return;
        std::error_code ec;
        if (!partial_path.empty()) fs::remove(partial_path, ec);
        if (!installer_path.empty()) {
            fs::remove(installer_path, ec);
            fs::remove(installer_signature_path(installer_path), ec);
        }
        if (!directory.empty()) {
            fs::remove(directory / kReceiptTemporaryName, ec);
            fs::remove(directory, ec);
        }
    }
    void close_partial() {
        if (partial_fd >= 0) ::close(partial_fd);
        partial_fd = -1;
    }
};

struct DownloadSink {
    int fd = -1;
    std::uint64_t expected = 0;
    std::uint64_t written = 0;
    const std::atomic<bool>* cancel = nullptr;
    const UpdateProgress* progress = nullptr;
    std::string error;
};

size_t write_installer(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<DownloadSink*>(user);
    const std::uint64_t bytes = static_cast<std::uint64_t>(size) * count;
    if (sink->cancel->load()) return 0;
    if (sink->written + bytes > sink->expected) {
        sink->error = "The installer exceeds its published size";
        return 0;
    }
    if (bytes >= kMaxChunkBytes) return 0;
    std::size_t done = 0;
    while (done < bytes) {
        const ssize_t n = ::write(sink->fd, data + done, static_cast<std::size_t>(bytes) - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            sink->error = "Unable to write the installer; check available disk space";
            return 0;
        }
        done += static_cast<std::size_t>(n);
    }
    sink->written += bytes;
    return static_cast<size_t>(bytes);
}

int download_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* sink = static_cast<DownloadSink*>(user);
    if (sink->cancel->load()) return 1;
    if (*sink->progress) {
        (*sink->progress)(UpdateStage::Downloading,
                          static_cast<int>(sink->written * 100 / sink->expected));
    }
    return 0;
}

void report(const UpdateProgress& progress, UpdateStage stage, int percent) {
    if (progress) progress(stage, percent);
}

// There is no service session here: every process runs in a user's session.
bool desktop_session_available() {
    return true;
}

bool valid_metadata(const UpdateCheckResult& result) {
    return result.checked && result.update_available && result.platform == kBuildPlatform &&
           result.arch == kBuildArch && result.channel == kBuildChannel &&
           result.installer_type == "nsis" &&
           compare_versions(result.latest_version, app_version()) > 0 &&
           safe_installer_url(result.download_url, "windows") &&
           valid_installer_sha256(result.sha256) && result.size_bytes >= 1 &&
           result.size_bytes <= kMaxInstallerBytes;
}

std::string random_folder_name() {
    std::random_device source;
    char name[40];
    std::snprintf(name, sizeof name, "download-%x-%x", static_cast<unsigned>(source()),
                  static_cast<unsigned>(source()));
    return name;
}

// The publisher's detached signature, fetched from beside the installer.
bool download_signature(const UpdateCheckResult& result, const std::atomic<bool>& cancel,
                        const fs::path& installer, std::string& error) {
    CURL* handle = curl_easy_init();
    if (handle == nullptr) {
        error = "Unable to initialize the installer download";
        return false;
    }
    detail::BoundedBody body{{}, kMaxSignatureBytes};
    detail::configure_https(handle, result.download_url + kInstallerSignatureSuffix);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, detail::collect_bounded_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kDownloadConnectTimeoutSeconds);
    long status = 0;
    const CURLcode code = detail::perform_and_release(handle, status);
    if (cancel.load()) {
        error = "Update cancelled";
        return false;
    }
    if (code != CURLE_OK || status != 200 || body.text.empty()) {
        error = "The update installer has no publisher signature; the update is refused";
        return false;
    }
    if (!platform::write_new_private_file(installer_signature_path(installer), body.text)) {
        error = "Unable to save the installer download";
        return false;
    }
    return true;
}

bool run_download(const UpdateCheckResult& result, const std::atomic<bool>& cancel,
                  const UpdateProgress& progress, std::string& error, bool launch) {
    DownloadAttempt attempt;
    try {
        const fs::path state = state_dir();
        platform::create_private_directories(state);
        const fs::path updates = fs::absolute(state / "updates");
        if (!platform::create_private_directories(updates) || !detail::plain_path(updates, true)) {
            error = "The update folder is unavailable or is a redirected folder";
            return false;
        }
        std::error_code ec;
        const fs::path cache = fs::canonical(updates, ec);
        if (ec) {
            error = "Unable to resolve the update cache";
            return false;
        }
        for (int i = 0; i < kReservationAttempts && attempt.directory.empty(); ++i) {
            const fs::path candidate = cache / random_folder_name();
            if (::mkdir(candidate.c_str(), 0700) == 0) {
                attempt.directory = candidate;
            } else if (errno != EEXIST) {
                error = "Unable to create the update folder";
                return false;
            }
        }
        if (attempt.directory.empty()) {
            error = "Unable to reserve an update download folder";
            return false;
        }
        attempt.partial_path = attempt.directory / kPartialInstallerName;
        attempt.installer_path = attempt.directory / installer_file_name(result.platform);
        attempt.partial_fd = ::open(attempt.partial_path.c_str(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (attempt.partial_fd < 0) {
            error = "Unable to create the installer download";
            return false;
        }

        CURL* handle = curl_easy_init();
        if (handle == nullptr) {
            error = "Unable to initialize the installer download";
            return false;
        }
        DownloadSink sink;
        sink.fd = attempt.partial_fd;
        sink.expected = result.size_bytes;
        sink.cancel = &cancel;
        sink.progress = &progress;
        detail::configure_https(handle, result.download_url);
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, write_installer);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
        curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, download_progress);
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &sink);
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(handle, CURLOPT_TIMEOUT, kDownloadTimeoutSeconds);
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kDownloadConnectTimeoutSeconds);
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytesPerSecond);
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
        curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE,
                         static_cast<curl_off_t>(result.size_bytes));
        long status = 0;
        const CURLcode code = detail::perform_and_release(handle, status);

        if (cancel.load()) {
            error = "Update cancelled";
            return false;
        }
        if (code != CURLE_OK) {
            error = !sink.error.empty()
                        ? sink.error
                        : "Installer download failed: " + detail::curl_error_text(code);
            return false;
        }
        if (status != 200 || sink.written != result.size_bytes) {
            error = "The installer download is incomplete or differs from its published size";
            return false;
        }
        if (::fsync(attempt.partial_fd) != 0) {
            error = "Unable to save the installer download";
            return false;
        }
        attempt.close_partial();
        fs::rename(attempt.partial_path, attempt.installer_path, ec);
        if (ec) {
            error = "Unable to finish saving the installer download";
            return false;
        }
        if (!download_signature(result, cancel, attempt.installer_path, error)) return false;

        report(progress, UpdateStage::Verifying, 100);
        if (cancel.load()) {
            error = "Update cancelled";
            return false;
        }
        if (!verify_update_installer(attempt.installer_path, result, error)) return false;
        if (cancel.load()) {
            error = "Update cancelled";
            return false;
        }
        bool handed_over = false;
        if (!launch) {
            handed_over = save_prepared_update(attempt.installer_path, result, error);
        } else {
            report(progress, UpdateStage::OpeningInstaller, 100);
            if (cancel.load()) {
                error = "Update cancelled";
                return false;
            }
            handed_over = launch_update_installer(attempt.installer_path, result, error);
        }
        attempt.keep = handed_over;
        return handed_over;
    } catch (const std::exception& failure) {
        error = std::string("Unable to prepare the update: ") + failure.what();
        return false;
    }
}

}  // namespace

bool download_and_launch_update(const UpdateCheckResult& result, const std::atomic<bool>& cancel,
                                const UpdateProgress& progress, std::string& error, bool launch) {
    error.clear();
    if (!desktop_session_available()) {
        error = "Run the update from your Windows desktop session";
        return false;
    }
    if (!valid_metadata(result)) {
        error = "The update does not contain valid installer metadata";
        return false;
    }
    if (cancel.load()) {
        error = "Update cancelled";
        return false;
    }
    detail::ensure_curl_global();
    return run_download(result, cancel, progress, error, launch);
}

}  // namespace tolm::update
