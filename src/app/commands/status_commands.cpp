#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "app/commands/command_handlers.h"
#include "app/commands/status_fields.h"
#include "app/runtime/command_line.h"

namespace tolm::app {
namespace fs = std::filesystem;
namespace {

bool directory_exists(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

bool is_regular(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

bool has_extension(const fs::path& path, std::string_view lower, std::string_view upper) {
    const std::string extension = path.extension().string();
    return extension == lower || extension == upper;
}

// A JSON event written with or without a space after the colon.
bool has_event(std::string_view line, std::string_view event) {
    const std::string bare = "\"event\":\"" + std::string(event) + "\"";
    const std::string spaced = "\"event\": \"" + std::string(event) + "\"";
    return line.find(bare) != std::string_view::npos || line.find(spaced) != std::string_view::npos;
}

// Calls `each` for every line of a file; a missing file has none.
template <typename Each>
void for_each_line(const fs::path& path, Each each) {
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) each(line);
}

// An audit file that exists only counts when it is a regular file we can read.
bool openable_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    ::close(fd);
    return regular;
}

struct CaptureCounts {
    std::uint64_t screenshots = 0;
    std::uint64_t metadata = 0;
    std::uint64_t recordings = 0;
    std::uint64_t complete = 0;
    std::uint64_t frames = 0;
    std::uint64_t audio_packets = 0;
    std::uint64_t total_bytes = 0;
    fs::path latest;
};

void count_files(const fs::path& root, CaptureCounts& counts) {
    std::error_code ec;
    fs::recursive_directory_iterator it(root, ec);
    bool have_latest = false;
    fs::file_time_type latest_time{};
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code entry_ec;
        if (!it->is_regular_file(entry_ec) || entry_ec) continue;
        const fs::path& path = it->path();
        if (has_extension(path, ".png", ".PNG")) ++counts.screenshots;
        if (has_extension(path, ".json", ".JSON")) ++counts.metadata;
        const std::uintmax_t size = it->file_size(entry_ec);
        if (!entry_ec) counts.total_bytes += size;
        const fs::file_time_type time = it->last_write_time(entry_ec);
        if (!entry_ec && (!have_latest || time > latest_time)) {
            have_latest = true;
            latest_time = time;
            counts.latest = path;
        }
    }
}

void count_recordings(const fs::path& root, CaptureCounts& counts) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code entry_ec;
        if (!it->is_directory(entry_ec)) continue;
        const fs::path manifest = it->path() / "manifest.jsonl";
        if (!is_regular(manifest) && !is_regular(it->path() / "recording.avi")) continue;
        ++counts.recordings;
        bool complete = false;
        for_each_line(manifest, [&](const std::string& line) {
            if (has_event(line, "frame")) ++counts.frames;
            if (has_event(line, "audio_packet")) ++counts.audio_packets;
            if (has_event(line, "stop") || has_event(line, "container_verified")) complete = true;
        });
        if (complete) ++counts.complete;
    }
}

void print_inbox_failure(const fs::path& root, const fs::path& audit) {
    StatusLine("TOLM_REMOTE_PRINTER_INBOX")
        .number("ok", 0)
        .text("error", "open failed")
        .text("root", root.string())
        .text("auditPath", audit.string())
        .print();
}

}  // namespace

int run_client_captures_status(int argc, char** argv) {
    std::string given = argument_value(argc, argv, "--captures-root", "");
    const fs::path root =
        given.empty() ? state_root_from_cli(argc, argv) / "captures" : fs::path(given);
    const bool exists = directory_exists(root);
    CaptureCounts counts;
    if (exists) {
        count_files(root, counts);
        count_recordings(root, counts);
    }
    StatusLine("TOLM_CLIENT_CAPTURES_STATUS")
        .text("root", root.string())
        .number("exists", exists ? 1 : 0)
        .number("screenshots", counts.screenshots)
        .number("screenshotMetadata", counts.metadata)
        .number("recordings", counts.recordings)
        .number("recordingComplete", counts.complete)
        .number("recordingFrames", counts.frames)
        .number("recordingAudioPackets", counts.audio_packets)
        .number("totalBytes", counts.total_bytes)
        .text("latest", counts.latest.string())
        .print();
    return 0;
}

int run_remote_printer_inbox_status(int argc, char** argv) {
    std::string given = argument_value(argc, argv, "--inbox-root", "");
    const fs::path root =
        given.empty() ? state_root_from_cli(argc, argv) / "remote-printer-inbox" : fs::path(given);
    const fs::path audit = root / "remote-printer-inbox-audit.jsonl";
    const bool exists = directory_exists(root);
    std::uint64_t rows = 0, started = 0, completed = 0, cancelled = 0, failed = 0, raw = 0, pdf = 0;
    std::uint64_t files = 0, file_bytes = 0, audit_bytes = 0, last_request = 0, last_session = 0;
    std::uint64_t last_bytes = 0;
    std::string last_event;
    std::string last_file;
    if (is_regular(audit)) {
        if (!openable_file(audit)) {
            print_inbox_failure(root, audit);
            return 2;
        }
        for_each_line(audit, [&](const std::string& line) {
            if (line.empty()) return;
            const std::string event = status_json_line_string_field(line, "event");
            const std::uint64_t format = status_json_line_u64_field(line, "format");
            const std::uint64_t bytes = status_json_line_u64_field(line, "bytes");
            if (event == "complete") ++completed;
            if (event == "start") ++started;
            if (event == "cancel") ++cancelled;
            if (event.find("failed") != std::string::npos) ++failed;
            if (format == 5) ++pdf;
            if (format == 4) ++raw;
            last_event = event;
            last_request = status_json_line_u64_field(line, "requestId");
            last_session = status_json_line_u64_field(line, "sessionId");
            last_bytes = bytes;
            last_file = status_json_line_string_field(line, "path");
            ++rows;
            audit_bytes += bytes;
        });
    }
    if (exists) {
        std::error_code ec;
        fs::directory_iterator it(root, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            std::error_code entry_ec;
            if (!it->is_regular_file(entry_ec) || it->path().filename() == audit.filename())
                continue;
            ++files;
            const std::uintmax_t size = it->file_size(entry_ec);
            if (!entry_ec) {
                file_bytes += size;
                if (last_file.empty()) {
                    last_file = it->path().filename().string();
                    last_bytes = size;
                }
            }
            if (has_extension(it->path(), ".pdf", ".PDF")) ++pdf;
            if (has_extension(it->path(), ".job", ".JOB")) ++raw;
        }
    }
    StatusLine("TOLM_REMOTE_PRINTER_INBOX")
        .number("ok", 1)
        .text("root", root.string())
        .number("exists", exists ? 1 : 0)
        .number("rows", rows)
        .number("started", started)
        .number("completed", completed)
        .number("cancelled", cancelled)
        .number("failed", failed)
        .number("raw", raw)
        .number("pdf", pdf)
        .number("files", files)
        .number("fileBytes", file_bytes)
        .number("totalBytes", file_bytes != 0 ? file_bytes : audit_bytes)
        .text("lastEvent", last_event)
        .number("lastRequestId", last_request)
        .number("lastSessionId", last_session)
        .number("lastBytes", last_bytes)
        .text("lastFileName", last_file)
        .text("auditPath", audit.string())
        .print();
    return 0;
}

int run_remote_terminal_audit_status(int argc, char** argv) {
    const std::string audit_root_arg = argument_value(argc, argv, "--audit-root", "");
    const std::string state_dir_arg = argument_value(argc, argv, "--state-dir", "");
    fs::path root;
    if (!audit_root_arg.empty()) {
        root = audit_root_arg;
    } else {
        root = state_root_from_cli(argc, argv) / "terminal";
    }
    fs::path audit = root / "terminal-audit.jsonl";
    std::error_code ec;
    if (!fs::exists(audit, ec) && audit_root_arg.empty() && !state_dir_arg.empty()) {
        const fs::path direct = fs::path(state_dir_arg) / "terminal-audit.jsonl";
        if (fs::exists(direct, ec)) {
            audit = direct;
            root = state_dir_arg;
        }
    }
    constexpr const char* kTag = "TOLM_REMOTE_TERMINAL_AUDIT";
    if (!fs::exists(audit, ec)) {
        StatusLine line(kTag);
        line.number("ok", 1).number("exists", 0).number("rows", 0);
        for (const char* key : {"opened", "input", "resize", "reattach", "closed",
                                "disconnectClosed", "permissionPending", "disabled", "failed"}) {
            line.number(key, 0);
        }
        line.text("auditRoot", root.string()).text("auditPath", audit.string()).print();
        return 0;
    }
    if (!openable_file(audit)) {
        StatusLine(kTag)
            .number("ok", 0)
            .text("error", "open failed")
            .text("auditRoot", root.string())
            .text("auditPath", audit.string())
            .print();
        return 2;
    }
    std::uint64_t rows = 0, opened = 0, input = 0, resize = 0, reattach = 0, closed = 0;
    std::uint64_t disconnect_closed = 0, permission_pending = 0, disabled = 0, failed = 0;
    std::uint64_t total_bytes = 0, last_request = 0, last_session = 0, last_connection = 0;
    std::uint64_t last_bytes = 0;
    std::string last_event;
    for_each_line(audit, [&](const std::string& line) {
        if (line.empty()) return;
        const std::string event = status_json_line_string_field(line, "event");
        const std::uint64_t status = status_json_line_u64_field(line, "status");
        const std::uint64_t bytes = status_json_line_u64_field(line, "bytes");
        if (event == "open") ++opened;
        if (event == "input") ++input;
        if (event == "resize") ++resize;
        if (event == "reattach") ++reattach;
        if (event == "close") ++closed;
        if (event == "disconnect-close") ++disconnect_closed;
        if (event == "permission-pending") ++permission_pending;
        if (status == 3) ++disabled;
        if (status != 0 || event.find("failed") != std::string::npos ||
            event.find("unsupported") != std::string::npos) {
            ++failed;
        }
        last_event = event;
        last_request = status_json_line_u64_field(line, "requestId");
        last_session = status_json_line_u64_field(line, "sessionId");
        last_connection = status_json_line_u64_field(line, "connectionIndex");
        last_bytes = bytes;
        ++rows;
        total_bytes += bytes;
    });
    StatusLine(kTag)
        .number("ok", 1)
        .number("exists", 1)
        .number("rows", rows)
        .number("opened", opened)
        .number("input", input)
        .number("resize", resize)
        .number("reattach", reattach)
        .number("closed", closed)
        .number("disconnectClosed", disconnect_closed)
        .number("permissionPending", permission_pending)
        .number("disabled", disabled)
        .number("failed", failed)
        .number("totalBytes", total_bytes)
        .text("lastEvent", last_event)
        .number("lastRequestId", last_request)
        .number("lastSessionId", last_session)
        .number("lastConnectionIndex", last_connection)
        .number("lastBytes", last_bytes)
        .text("auditRoot", root.string())
        .text("auditPath", audit.string())
        .print();
    return 0;
}

bool handle_app_status_cli(int argc, char** argv, int& exit_code) {
    if (has_argument(argc, argv, "--client-captures-status")) {
        exit_code = run_client_captures_status(argc, argv);
    } else if (has_argument(argc, argv, "--remote-printer-inbox-status")) {
        exit_code = run_remote_printer_inbox_status(argc, argv);
    } else if (has_argument(argc, argv, "--remote-terminal-audit-status")) {
        exit_code = run_remote_terminal_audit_status(argc, argv);
    } else {
        return false;
    }
    return true;
}

}  // namespace tolm::app
