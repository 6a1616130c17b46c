#include "platform/fs/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

namespace tolm::platform {

namespace {

int open_retrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool fsync_path(const std::filesystem::path& path, int flags) {
    const int fd = open_retrying(path.c_str(), flags);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Failures that another program holding the file for a moment can cause;
// anything else (missing source, no permission, another file system) will
// not go away by waiting.
bool is_transient(int error) {
    return error == EBUSY || error == ETXTBSY || error == EINTR;
}

}  // namespace

bool atomic_replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    // The content must be on disk before the new name points at it, or a crash
    // right after the rename could leave an empty file under the old name.
    if (!fsync_path(from, O_RDONLY)) return false;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (std::rename(from.c_str(), to.c_str()) == 0) break;
        const int error = errno;
        if (!is_transient(error)) return false;
        if (std::chrono::steady_clock::now() - start >= std::chrono::seconds(2)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Make the rename itself durable; the replace already happened, so a
    // failure here is not reported.
    std::filesystem::path folder = to.parent_path();
    if (folder.empty()) folder = ".";
    fsync_path(folder, O_RDONLY | O_DIRECTORY);
    return true;
}

bool write_new_private_file(const std::filesystem::path& path, std::string_view data) {
    const int fd = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    bool ok = true;
    const char* next = data.data();
    std::size_t left = data.size();
    while (ok && left > 0) {
        const ssize_t written = ::write(fd, next, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            ok = false;
            break;
        }
        next += written;
        left -= static_cast<std::size_t>(written);
    }
    if (ok && ::fsync(fd) != 0) ok = false;
    if (::close(fd) != 0) ok = false;
    if (!ok) ::unlink(path.c_str());
    return ok;
}

}  // namespace tolm::platform
