#include "platform/fs/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

namespace tolm::platform {

namespace {

int open_lock_file(const std::filesystem::path& lock_path) {
    int fd;
    do {
        fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

// flock() locks belong to the open file description, so a second open of the
// same file in this process is refused just like another process would be
// (classic fcntl locks would let it through).
ExclusiveFileLock::ExclusiveFileLock(const std::filesystem::path& lock_path,
                                     std::chrono::milliseconds timeout,
                                     std::chrono::milliseconds step) {
    const int fd = open_lock_file(lock_path);
    if (fd < 0) return;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            fd_ = fd;
            return;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) break;
        if (std::chrono::steady_clock::now() - start >= timeout) break;
        std::this_thread::sleep_for(step);
    }
    ::close(fd);
}

ExclusiveFileLock::~ExclusiveFileLock() {
    release();
}

ExclusiveFileLock::ExclusiveFileLock(ExclusiveFileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

ExclusiveFileLock& ExclusiveFileLock::operator=(ExclusiveFileLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void ExclusiveFileLock::release() {
    if (fd_ < 0) return;
    // Closing the only descriptor of the open file description drops the lock.
    ::close(fd_);
    fd_ = -1;
}

ScopedFileUpdateLock::ScopedFileUpdateLock(const std::filesystem::path& target)
    : lock_(lock_path_for(target), std::chrono::seconds(2), std::chrono::milliseconds(5)),
      locked(lock_.locked()) {}

std::filesystem::path ScopedFileUpdateLock::lock_path_for(const std::filesystem::path& target) {
    std::filesystem::path lock = target;
    lock += ".lock";
    return lock;
}

}  // namespace tolm::platform
