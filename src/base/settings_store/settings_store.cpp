#include "base/settings_store/settings_store.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <random>

#include "base/state_dir.h"
#include "platform/fs/atomic_file.h"
#include "platform/fs/directories.h"
#include "platform/fs/file_lock.h"

namespace tolm {

namespace {

std::uint32_t process_random_tag() {
    static const std::uint32_t tag = [] {
        std::random_device device;
        return static_cast<std::uint32_t>(device());
    }();
    return tag;
}

std::atomic<std::uint64_t> temporary_counter{0};

// Reads the file untranslated, failing when it cannot be opened or read, or
// when it is larger than any text the limits let through.
std::optional<std::string> read_limited(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(kSettingsMaxTotalBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) return std::nullopt;
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > kSettingsMaxTotalBytes) return std::nullopt;
    return text;
}

bool line_has_key(std::string_view line, const std::vector<std::string>& keys) {
    for (const auto& key : keys) {
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
            return true;
        }
    }
    return false;
}

// Writes a fresh temporary file beside the target and moves it over the
// target; the temporary file never outlives a failure.
bool replace_through_temporary(const std::filesystem::path& target, std::string_view text) {
    const std::filesystem::path temporary = temporary_settings_path(target);
    if (!platform::write_new_private_file(temporary, text)) return false;
    if (platform::atomic_replace_file(temporary, target)) return true;
    std::error_code ec;
    std::filesystem::remove(temporary, ec);
    return false;
}

}  // namespace

std::filesystem::path ensure_state_dir() {
    std::filesystem::path folder = state_dir();
    platform::create_private_directories(folder);
    return folder;
}

std::filesystem::path settings_file_path() {
    return state_dir() / "settings.conf";
}

std::string SettingsLines::to_text() const {
    std::string text;
    for (const auto& line : lines) {
        text += line.key;
        if (line.has_value) {
            text += '=';
            text += line.value;
        }
        text += '\n';
    }
    return text;
}

SettingsLines parse_settings_lines(std::string_view text) {
    SettingsLines parsed;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        SettingsLines::Line entry;
        const std::size_t equals = line.find('=');
        entry.has_value = equals != std::string_view::npos;
        entry.key = std::string(line.substr(0, equals));
        if (entry.has_value) entry.value = std::string(line.substr(equals + 1));
        parsed.lines.push_back(std::move(entry));
    }
    return parsed;
}

std::filesystem::path temporary_settings_path(const std::filesystem::path& target) {
    const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    std::filesystem::path path = target;
    path += "." + std::to_string(process_random_tag()) + "." + std::to_string(now) + "." +
            std::to_string(temporary_counter.fetch_add(1)) + ".tmp";
    return path;
}

bool write_settings_text_locked(const std::filesystem::path& target, std::string_view text,
                                SettingsWriteMode /*mode*/) {
    return replace_through_temporary(target, text);
}

bool edit_settings_lines(const std::vector<std::string>& keys,
                         const SettingsLinesProducer& producer) {
    if (!producer) return false;
    const std::filesystem::path target = ensure_state_dir() / "settings.conf";
    platform::ScopedFileUpdateLock lock(target);
    if (!lock.locked) return false;

    const std::optional<std::string> read_text = read_limited(target);
    if (!read_text) return false;
    std::string kept;
    kept.reserve(read_text->size() + 1);
    std::size_t total = 0;
    std::string_view rest = *read_text;
    while (!rest.empty()) {
        // A CR stays part of the line here, so CR LF files keep their kept lines as they were.
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        total += line.size() + 1;
        if (line.size() > kSettingsMaxLineBytes || total > kSettingsMaxTotalBytes) return false;
        if (line_has_key(line, keys)) continue;
        kept += line;
        kept += '\n';
    }

    const std::optional<std::string> appended = producer(*read_text);
    if (!appended) return false;
    kept += *appended;
    return replace_through_temporary(target, kept);
}

}  // namespace tolm
