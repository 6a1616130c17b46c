#include "transport/security/bud_secret_file.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "transport/net/bud_result.h"

namespace tolm::transport::security {

namespace {

bool read_full(int fd, uint8_t* out, size_t length) {
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::read(fd, out + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool write_full(int fd, const uint8_t* data, size_t length) {
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(fd, data + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int read_secret_prefix(const char* path, uint8_t* out, size_t length) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && read_full(fd, out, length);
    if (fd >= 0) ::close(fd);
    if (!ok) {
        OPENSSL_cleanse(out, length);
        return TOLM_BUD_ERR_SYSTEM;
    }
    return TOLM_BUD_OK;
}

int read_secret_file(const char* path, size_t max_size, std::string* out) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return TOLM_BUD_ERR_SYSTEM;
    struct stat st {};
    int rc = TOLM_BUD_ERR_SYSTEM;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 1 &&
        static_cast<size_t>(st.st_size) <= max_size) {
        out->assign(static_cast<size_t>(st.st_size), '\0');
        if (read_full(fd, reinterpret_cast<uint8_t*>(out->data()), out->size())) {
            rc = TOLM_BUD_OK;
        } else {
            OPENSSL_cleanse(out->data(), out->size());
            out->clear();
        }
    }
    ::close(fd);
    return rc;
}

int write_secret_atomic(const char* path, const uint8_t* data, size_t length) {
    const std::string tmp = std::string(path) + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return TOLM_BUD_ERR_SYSTEM;
    // A second writer at the same path is refused instead of interleaving.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return TOLM_BUD_ERR_SYSTEM;
    }
    const bool ok = fchmod(fd, 0600) == 0 && ftruncate(fd, 0) == 0 &&
                    write_full(fd, data, length) && fsync(fd) == 0 &&
                    ::rename(tmp.c_str(), path) == 0;
    if (!ok) ::unlink(tmp.c_str());
    ::close(fd);
    return ok ? TOLM_BUD_OK : TOLM_BUD_ERR_SYSTEM;
}

void make_private_folder(const std::string& path) {
    (void)::mkdir(path.c_str(), 0700);
}

std::string join_path(const std::string& left, const std::string& right) {
    std::string out = left;
    while (!out.empty() && (out.back() == '/' || out.back() == '\\')) out.pop_back();
    out += '/';
    out += right;
    return out;
}

}  // namespace tolm::transport::security
