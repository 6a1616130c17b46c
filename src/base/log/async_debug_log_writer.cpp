#include "base/log/async_debug_log_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <system_error>
#include <vector>

#include "base/log/event_log.h"
#include "base/log/rotating_log_file.h"
#include "base/state_dir.h"
#include "platform/fs/known_folders.h"

namespace tolm {

namespace {

constexpr std::size_t kMaxQueuedLines = 4096;
constexpr std::uint64_t kMaxQueuedBytes = 4194304;
constexpr const char* kDefaultLogName = "pellaro-ui-debug.log";

bool acceptable_log_name(std::string_view name) {
    return !name.empty() && name.size() <= 63 &&
           name.find_first_of("/\\:") == std::string_view::npos &&
           name.find("..") == std::string_view::npos;
}

// $XDG_RUNTIME_DIR is used only when it is what the standard promises: an
// absolute folder (not a link) of this user that nobody else can enter.
bool private_runtime_dir(const char* value) {
    if (value == nullptr || value[0] != '/') return false;
    struct stat info {};
    if (::lstat(value, &info) != 0) return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::getuid() && (info.st_mode & 077) == 0;
}

}  // namespace

struct AsyncDebugLogWriter::FileSink {
    explicit FileSink(const std::filesystem::path& path)
        : enabled(!path.empty()), file(path, logging::LogFilePolicy{1048576, 3}) {}

    void write(const std::vector<std::string>& batch) {
        if (!enabled) return;
        if (dropped_batches != 0) {
            if (!file.append("debug_log file batches dropped=" + std::to_string(dropped_batches) +
                             "\n")) {
                ++dropped_batches;
                return;
            }
            dropped_batches = 0;
        }
        if (!file.append_batch(batch, true)) ++dropped_batches;
    }

    bool enabled;
    logging::RotatingLogFile file;
    std::uint64_t dropped_batches = 0;
};

AsyncDebugLogWriter::AsyncDebugLogWriter()
    : AsyncDebugLogWriter(default_state_path(), default_temp_path()) {}

AsyncDebugLogWriter::AsyncDebugLogWriter(std::filesystem::path state_path,
                                         std::filesystem::path temp_path)
    : state_path_(std::move(state_path)),
      temp_path_(std::move(temp_path)),
      thread_context_(debug_log_writer_thread_context()) {
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // Without a thread the lines stay in the bounded queue and the ring.
    }
}

AsyncDebugLogWriter::~AsyncDebugLogWriter() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void AsyncDebugLogWriter::enqueue(std::string line) {
    {
        std::lock_guard lock(mutex_);
        // Drop the oldest lines, so the newest survive a writer that fell behind.
        while (!queue_.empty() && (queue_.size() >= kMaxQueuedLines ||
                                   queued_bytes_ + line.size() > kMaxQueuedBytes)) {
            queued_bytes_ -= queue_.front().size();
            queue_.pop_front();
            ++dropped_;
        }
        queued_bytes_ += line.size();
        queue_.push_back(std::move(line));
    }
    wake_.notify_one();
}

void AsyncDebugLogWriter::run() {
    std::shared_ptr<void> context;
    if (thread_context_) {
        try {
            context = thread_context_();
        } catch (...) {
            // The log keeps working under the thread's own identity.
        }
    }
    FileSink state_sink(state_path_);
    FileSink temp_sink(temp_path_);
    for (;;) {
        std::vector<std::string> batch;
        std::uint64_t dropped = 0;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
            if (stop_ && queue_.empty()) break;
            batch.reserve(queue_.size() + 1);
            batch.assign(std::make_move_iterator(queue_.begin()),
                         std::make_move_iterator(queue_.end()));
            queue_.clear();
            dropped = dropped_;
            queued_bytes_ = 0;
            dropped_ = 0;
        }
        if (dropped != 0) {
            batch.insert(batch.begin(), debug_log_time_prefix() + "debug_log async queue dropped=" +
                                            std::to_string(dropped));
        }
        state_sink.write(batch);
        temp_sink.write(batch);
    }
}

std::string AsyncDebugLogWriter::log_file_name() {
    const char* value = std::getenv("TOLM_DEBUG_LOG_NAME");
    if (value != nullptr && acceptable_log_name(value)) return value;
    return kDefaultLogName;
}

std::filesystem::path AsyncDebugLogWriter::default_state_path() {
    return state_dir() / log_file_name();
}

std::filesystem::path AsyncDebugLogWriter::default_temp_path() {
    // The system temporary folder is shared: another user could pre-create the
    // log or a link in its place, so only a folder private to this user is used.
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    if (private_runtime_dir(runtime_dir))
        return std::filesystem::path(runtime_dir) / log_file_name();
    if (auto folder = platform::ensure_user_temp_dir()) return *folder / log_file_name();
    return {};
}

}  // namespace tolm
