#include "app/settings/state_files/stream_session_files.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>

#include "app/settings/settings_file.h"

namespace tolm::client {

std::uint64_t next_bitrate_operation_serial() {
    static std::atomic<std::uint64_t> counter{[] {
        auto seed =
            static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        try {
            std::random_device device;
            const std::uint64_t high = device();
            seed ^= (high << 32) | device();
        } catch (...) {
            // The clock alone still keeps serials apart between processes.
        }
        return seed < 2 ? std::uint64_t{1} : seed;
    }()};
    std::uint64_t value = counter.fetch_add(1);
    while (value == 0) value = counter.fetch_add(1);
    return value;
}

}  // namespace tolm::client

namespace tolm {
namespace {

constexpr auto kMetadataMaxAge = std::chrono::hours(24);

// Bitrate data in this sense does not look at the state.
bool carries_bitrate_data(const client::StreamSettings& s) {
    return s.codec_auto || s.bitrate_serial != 0 || s.bitrate_window_id != 0 ||
           !s.bitrate_instance_key.empty();
}

std::filesystem::path with_suffix(const std::filesystem::path& path, const std::string& suffix) {
    return path.string() + suffix;
}

bool read_first_line(const std::filesystem::path& path, std::string& line) {
    std::ifstream in(path);
    if (!in) return false;
    return static_cast<bool>(std::getline(in, line));
}

void remove_quietly(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

std::atomic<std::uint64_t> prune_calls{0};

}  // namespace

std::filesystem::path stream_session_settings_path(std::int32_t pid, bool request, bool edit) {
    const auto suffix = edit ? ".settings-edit" : request ? ".settings-request" : ".settings";
    return settings_file::state_directory() / ("stream-session-" + std::to_string(pid) + suffix);
}

std::filesystem::path stream_session_settings_metadata_path(const std::filesystem::path& path,
                                                            std::uint64_t serial) {
    return with_suffix(path, ".v6." + std::to_string(serial));
}

std::filesystem::path stream_session_settings_metadata_path(const std::filesystem::path& path) {
    return with_suffix(path, ".v6");
}

std::string legacy_stream_session_settings(const client::StreamSettings& settings) {
    auto legacy = settings;
    legacy.codec_auto = false;
    legacy.bitrate_state = "unknown";
    legacy.bitrate_serial = 0;
    legacy.bitrate_instance_key.clear();
    legacy.bitrate_window_id = 0;
    return client::encode_stream_settings(legacy);
}

void restore_stream_session_metadata(const std::filesystem::path& path, std::string_view main_line,
                                     client::StreamSettings& settings, bool with_serial) {
    const auto meta = with_serial
                          ? stream_session_settings_metadata_path(path, settings.metadata_serial)
                          : stream_session_settings_metadata_path(path);
    std::string line;
    if (!read_first_line(meta, line)) return;
    client::StreamSettings full;
    if (!client::decode_stream_settings(line, full) || !carries_bitrate_data(full)) return;
    if (legacy_stream_session_settings(full) != main_line) return;
    settings = std::move(full);
}

void prune_old_stream_session_metadata(const std::filesystem::path& path) {
    if (prune_calls.fetch_add(1) % 64 != 0) return;
    const auto prefix = path.filename().string() + ".v6.";
    const auto now = std::filesystem::file_time_type::clock::now();
    std::error_code ec;
    std::filesystem::directory_iterator it(path.parent_path(), ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (!name.starts_with(prefix)) continue;
        std::error_code time_ec;
        const auto written = std::filesystem::last_write_time(it->path(), time_ec);
        if (!time_ec && now - written > kMetadataMaxAge) remove_quietly(it->path());
    }
}

bool write_stream_session_settings_file(const std::filesystem::path& path, std::string_view text) {
    // A unique temporary name per write keeps concurrent writers apart.
    const auto temporary =
        with_suffix(path, ".tmp." + std::to_string(client::next_bitrate_operation_serial()));
    {
        std::ofstream out(temporary, std::ios::trunc);
        if (!out) return false;
        out << text << '\n';
        out.flush();
        if (!out) {
            out.close();
            remove_quietly(temporary);
            return false;
        }
    }
    std::error_code ec;
    std::filesystem::rename(temporary, path, ec);
    if (!ec) return true;
    remove_quietly(path);
    std::filesystem::rename(temporary, path, ec);
    if (ec) remove_quietly(temporary);
    return !ec;
}

bool write_stream_session_settings(std::int32_t pid, const client::StreamSettings& settings,
                                   bool request, bool edit) {
    const auto path = stream_session_settings_path(pid, request, edit);
    auto record = settings;
    std::filesystem::path meta;
    if (request || edit) {
        std::string line;
        client::StreamSettings existing;
        if (read_first_line(path, line) && client::decode_stream_settings(line, existing)) {
            restore_stream_session_metadata(path, line, existing, true);
            record = client::merge_stream_settings(existing, settings);
        }
        record.metadata_serial = client::next_bitrate_operation_serial();
        prune_old_stream_session_metadata(path);
        meta = stream_session_settings_metadata_path(path, record.metadata_serial);
    } else {
        meta = stream_session_settings_metadata_path(path);
    }
    if (carries_bitrate_data(record)) {
        if (!write_stream_session_settings_file(meta, client::encode_stream_settings(record)))
            return false;
    } else {
        remove_quietly(meta);
    }
    return write_stream_session_settings_file(path, legacy_stream_session_settings(record));
}

bool read_stream_session_settings(std::int32_t pid, client::StreamSettings& settings, bool request,
                                  bool edit) {
    const auto path = stream_session_settings_path(pid, request, edit);
    const bool consumable = request || edit;
    auto source = path;
    if (consumable) {
        source = with_suffix(path, ".consuming");
        std::error_code ec;
        std::filesystem::rename(path, source, ec);
        if (ec) return false;
    }
    std::string line;
    const bool have_line = read_first_line(source, line);
    if (consumable) remove_quietly(source);
    client::StreamSettings record;
    if (!have_line || !client::decode_stream_settings(line, record)) return false;
    restore_stream_session_metadata(path, line, record, consumable);
    if (consumable)
        remove_quietly(stream_session_settings_metadata_path(path, record.metadata_serial));
    settings = std::move(record);
    return true;
}

std::filesystem::path stream_session_bitrate_result_path(std::int32_t pid, std::uint64_t serial,
                                                         std::uint64_t window_id) {
    return settings_file::state_directory() /
           ("stream-session-" + std::to_string(pid) + ".bitrate-result." + std::to_string(serial) +
            "." + std::to_string(window_id));
}

bool read_stream_session_bitrate_result(std::int32_t pid, std::uint64_t serial,
                                        client::StreamSettings& settings, std::uint64_t window_id) {
    if (pid < 1 || serial == 0) return false;
    std::string line;
    if (!read_first_line(stream_session_bitrate_result_path(pid, serial, window_id), line))
        return false;
    client::StreamSettings record;
    if (!client::decode_stream_settings(line, record)) return false;
    const auto& state = record.bitrate_state;
    if (record.bitrate_serial != serial || record.bitrate_instance_key.empty() ||
        record.bitrate_window_id != window_id ||
        (state != "rejected" && state != "confirmed" && state != "unconfirmed"))
        return false;
    settings = std::move(record);
    return true;
}

}  // namespace tolm
