#include "app/settings/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>

namespace tolm::settings_file {
namespace {

std::filesystem::path base_state_dir() {
    if (const char* dir = std::getenv("TOLM_STATE_DIR"); dir && *dir) return dir;
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data)
        return std::filesystem::path(data) / "Pellaro" / "state";
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home) / ".local" / "share" / "Pellaro" / "state";
    return std::filesystem::current_path() / "pellaro-state";
}

std::filesystem::path temporary_path(const std::filesystem::path& target) {
    static const std::uint32_t random_part = [] {
        std::random_device device;
        return static_cast<std::uint32_t>(device());
    }();
    static std::atomic<std::uint64_t> counter{0};
    const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
    return target.string() + "." + std::to_string(random_part) + "." + std::to_string(ticks) + "." +
           std::to_string(counter.fetch_add(1)) + ".tmp";
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const auto n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::filesystem::path state_directory() {
    auto dir = base_state_dir();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return dir;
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

bool write_file_atomically(const std::filesystem::path& target, std::string_view text,
                           unsigned mode) {
    const auto temp = temporary_path(target);
    const int fd =
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return false;
    bool ok =
        ::fchmod(fd, static_cast<mode_t>(mode)) == 0 && write_all(fd, text) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok) ok = ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    // Make the rename itself durable.
    const int dir_fd = ::open(target.parent_path().empty() ? "." : target.parent_path().c_str(),
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
    return true;
}

bool ensure_private_directory(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (!std::filesystem::is_directory(dir, ec)) return false;
    return ::chmod(dir.c_str(), 0700) == 0;
}

}  // namespace tolm::settings_file

namespace tolm::settings_file {

bool env_flag_enabled(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return false;
    std::string text(value);
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text != "0" && text != "false" && text != "no" && text != "off";
}

}  // namespace tolm::settings_file
