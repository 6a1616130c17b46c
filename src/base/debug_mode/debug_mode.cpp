#include "base/debug_mode/debug_mode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <system_error>

#include "base/log/event_log.h"
#include "base/settings_store/settings_store.h"
#include "base/state_dir.h"
#include "platform/fs/file_lock.h"

namespace tolm {

constinit std::atomic<std::uint64_t> debug_trace_logging_state{0};

}  // namespace tolm

namespace tolm::app {

std::mutex debug_mode_settings_mutex;

namespace {

constexpr std::uint64_t kChangeStep = 2;
constexpr off_t kMaxSettingBytes = 64;

// What observe_debug_mode_setting saw last.
struct LastObservation {
    std::filesystem::path path;
    std::uint64_t identity = 0;
    bool valid = false;
};

LastObservation& last_observation() {
    static auto* last = new LastObservation();
    return *last;
}

std::mutex& last_observation_mutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
}

// Sets bit 0 to the value; a flip also counts as one change. True when it flipped.
bool set_switch_bit(bool enabled) {
    std::uint64_t current = debug_trace_logging_state.load();
    for (;;) {
        if (((current & 1u) != 0) == enabled) return false;
        const std::uint64_t next =
            ((current & ~std::uint64_t{1}) + kChangeStep) | (enabled ? 1u : 0u);
        if (debug_trace_logging_state.compare_exchange_weak(current, next)) return true;
    }
}

void log_observed(bool enabled, std::string_view suffix) {
    event_log("diagnostics.debug_mode observed=" + std::string(enabled ? "1" : "0") +
              " pid=" + std::to_string(::getpid()) + std::string(suffix));
}

}  // namespace

// FNV-1a over 32-bit words of what tells one file apart from its replacement:
// the device, the inode and the last write time. 0 means "no file".
std::uint64_t debug_mode_file_identity(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat info {};
    const bool ok = ::fstat(fd, &info) == 0;
    ::close(fd);
    if (!ok) return 0;
    const auto device = static_cast<std::uint64_t>(info.st_dev);
    const auto inode = static_cast<std::uint64_t>(info.st_ino);
    const auto written = static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000000000u +
                         static_cast<std::uint64_t>(info.st_mtim.tv_nsec);
    const std::uint32_t words[] = {
        static_cast<std::uint32_t>(device ^ (device >> 32)),
        static_cast<std::uint32_t>(inode >> 32),
        static_cast<std::uint32_t>(inode),
        static_cast<std::uint32_t>(written >> 32),
        static_cast<std::uint32_t>(written),
    };
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (std::uint32_t word : words) {
        hash ^= word;
        hash *= 0x100000001b3ull;
    }
    return hash <= 1 ? 1 : hash;
}

std::filesystem::path debug_mode_settings_path() {
    return state_dir() / "debug-mode.conf";
}

bool read_debug_mode_setting(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat info {};
    char content[kMaxSettingBytes + 1];
    ssize_t got = -1;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= kMaxSettingBytes) {
        do {
            got = ::read(fd, content, sizeof content);
        } while (got < 0 && errno == EINTR);
    }
    ::close(fd);
    if (got < 0) return false;
    const std::string_view text(content, static_cast<std::size_t>(got));
    return text == "debugMode=1\n" || text == "debugMode=1\r\n";
}

void observe_debug_mode_setting(bool enabled, const std::filesystem::path& path) {
    const std::uint64_t identity = debug_mode_file_identity(path);
    std::lock_guard lock(last_observation_mutex());
    LastObservation& last = last_observation();
    const bool file_changed = last.valid && (last.path != path || last.identity != identity);
    const bool flipped = set_switch_bit(enabled);
    if (file_changed && !flipped) debug_trace_logging_state.fetch_add(kChangeStep);
    last.path = path;
    last.identity = identity;
    last.valid = true;
}

bool refresh_debug_mode_setting() {
    std::lock_guard lock(debug_mode_settings_mutex);
    const std::filesystem::path path = debug_mode_settings_path();
    const bool enabled = read_debug_mode_setting(path);
    const bool was_enabled = (debug_trace_logging_state.load() & 1u) != 0;
    observe_debug_mode_setting(enabled, path);
    if (enabled != was_enabled) log_observed(enabled, "");
    return enabled;
}

bool set_debug_mode_setting(bool enabled) {
    std::lock_guard lock(debug_mode_settings_mutex);
    const std::filesystem::path target = ensure_state_dir() / "debug-mode.conf";
    platform::ScopedFileUpdateLock update_lock(target);
    if (!update_lock.locked) return false;
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(target, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return false;
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) return false;
    if (!write_settings_text_locked(target, enabled ? "debugMode=1\n" : "debugMode=0\n",
                                    SettingsWriteMode::Binary)) {
        return false;
    }
    // This process switches at once; the others see a new file at their next poll.
    observe_debug_mode_setting(enabled, target);
    log_observed(enabled, " source=update");
    return true;
}

RuntimeDebugLogging::RuntimeDebugLogging() {
    // Start from off, so that the first refresh logs the value when it is on.
    set_switch_bit(false);
    refresh_debug_mode_setting();
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // Without the poller the switch keeps the value read above.
    }
}

RuntimeDebugLogging::~RuntimeDebugLogging() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void RuntimeDebugLogging::run() {
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            if (wake_.wait_until(lock, deadline, [&] { return stop_; })) return;
        }
        refresh_debug_mode_setting();
    }
}

}  // namespace tolm::app
