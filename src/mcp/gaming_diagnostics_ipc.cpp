#include "mcp/gaming_diagnostics_ipc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>

namespace tolm::app::gaming_diagnostics_ipc {
namespace fs = std::filesystem;
namespace {

fs::path temporary_of(const fs::path& path) {
    fs::path tmp = path;
    tmp += ".tmp";
    return tmp;
}

// An unsigned decimal without sign, blank or leading zero; false otherwise.
bool parse_decimal(std::string_view text, std::uint64_t& value) {
    if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

// At most kMaxFileBytes of a regular file. Any process of the user can put a
// file into the state folder: a link, a pipe or a device is refused without
// waiting on it.
bool read_regular_file(const fs::path& path, std::string& content) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
              info.st_size <= static_cast<off_t>(kMaxFileBytes);
    content.assign(kMaxFileBytes + 1, '\0');
    std::size_t got = 0;
    while (ok && got < content.size()) {
        const ssize_t n = ::read(fd, content.data() + got, content.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (!ok || got > kMaxFileBytes) return false;
    content.resize(got);
    return true;
}

}  // namespace

bool valid_text(std::string_view text) {
    if (text.size() > kMaxTextBytes) return false;
    for (unsigned char c : text)
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
    return true;
}

bool publish(const fs::path& path, std::string_view text, std::uint64_t published_us) {
    if (path.empty() || !valid_text(text)) return false;
    if (text.empty()) {
        if (published_us == 0) return false;
        clear(path);
        return true;
    }
    if (published_us == 0) return false;
    const fs::path tmp = temporary_of(path);
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out << kMarker << ' ' << published_us << ' ' << text.size() << '\n';
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.flush();
        if (!out) return false;
        out.close();
        if (!out) return false;
    }
    std::error_code ec;
    fs::rename(tmp, path, ec);
    if (!ec) return true;
    fs::remove(path, ec);
    fs::rename(tmp, path, ec);
    if (!ec) return true;
    fs::remove(tmp, ec);
    return false;
}

void clear(const fs::path& path) {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove(path, ec);
    fs::remove(temporary_of(path), ec);
}

bool read(const fs::path& path, std::string& text, std::uint64_t now_us) {
    std::string content;
    if (!read_regular_file(path, content)) return false;

    const std::string_view all(content);
    const auto line_end = all.find('\n');
    if (line_end == std::string_view::npos) return false;
    const std::string_view header = all.substr(0, line_end);
    const auto first_space = header.find(' ');
    if (first_space == std::string_view::npos || header.substr(0, first_space) != kMarker)
        return false;
    const auto second_space = header.find(' ', first_space + 1);
    if (second_space == std::string_view::npos) return false;
    std::uint64_t published = 0, length = 0;
    if (!parse_decimal(header.substr(first_space + 1, second_space - first_space - 1), published) ||
        !parse_decimal(header.substr(second_space + 1), length))
        return false;
    if (published == 0 || published > now_us || now_us - published > kFreshUs) return false;
    if (length == 0 || length > kMaxTextBytes) return false;
    const std::string_view body = all.substr(line_end + 1);
    if (body.size() != length || !valid_text(body)) return false;
    text.assign(body);
    return true;
}

}  // namespace tolm::app::gaming_diagnostics_ipc
