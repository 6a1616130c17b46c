#include "app/settings/settings_file.h"

#include <cstdlib>
#include <fstream>

#include "base/state_dir.h"
#include "platform/fs/atomic_file.h"
#include "platform/fs/file_lock.h"

namespace tolm::settings_file {

std::filesystem::path state_directory() {
    return ensure_state_dir();
}

std::filesystem::path settings_path() {
    return state_directory() / "settings.conf";
}

bool read_whole_file(const std::filesystem::path& path, std::string& text, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string content;
    char buffer[16384];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        content.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (content.size() > limit) return false;
    }
    if (in.bad()) return false;
    text = std::move(content);
    return true;
}

bool read_optional_file(const std::filesystem::path& path, std::string& text, std::size_t limit) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (status.type() == std::filesystem::file_type::not_found) {
        text.clear();
        return true;
    }
    if (ec) return false;
    return read_whole_file(path, text, limit);
}

bool write_file_atomically(const std::filesystem::path& target, std::string_view text) {
    const auto temporary = temporary_settings_path(target);
    if (!platform::write_new_private_file(temporary, text)) return false;
    if (platform::atomic_replace_file(temporary, target)) return true;
    std::error_code ec;
    std::filesystem::remove(temporary, ec);
    return false;
}

bool rewrite_settings_locked(const SettingsRewrite& produce) {
    const auto path = settings_path();
    platform::ScopedFileUpdateLock lock(path);
    if (!lock.locked) return false;
    std::string current;
    if (!read_optional_file(path, current)) return false;
    const auto next = produce(current);
    if (!next) return false;
    return write_settings_text_locked(path, *next, SettingsWriteMode::Binary);
}

bool for_each_raw_line(std::string_view text, const std::function<void(std::string_view)>& fn) {
    std::size_t start = 0;
    std::size_t total = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const auto line = text.substr(start, end - start);
        start = end + 1;
        total += line.size() + 1;
        if (line.size() > kMaxLineBytes || total > kMaxFileBytes) return false;
        fn(line);
    }
    return true;
}

bool env_flag_enabled(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return false;
    std::string text(value);
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text != "0" && text != "false" && text != "no" && text != "off";
}

bool safe_line_value(std::string_view value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace tolm::settings_file

namespace tolm::settings_file {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace tolm::settings_file
