#include "base/update/installer_verify.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <vector>

#include "base/settings_store/settings_store.h"

namespace tolm::update {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kReadChunk = 65536;
constexpr std::size_t kMaxSignatureBytes = 16384;

std::string failed(std::string_view step, int code) {
    return std::string(step) + " failed (error " + std::to_string(code) + ")";
}

class Descriptor {
  public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

struct EvpKeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct EvpMdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, EvpKeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree>;

// The publisher key from settings.conf: the last "update.publisherKey" line.
KeyPtr publisher_key() {
    std::ifstream in(settings_file_path(), std::ios::binary);
    if (!in) return nullptr;
    std::string text(kSettingsMaxTotalBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > kSettingsMaxTotalBytes) return nullptr;
    std::string encoded;
    for (const SettingsLines::Line& line : parse_settings_lines(text).lines) {
        if (line.has_value && line.key == kPublisherKeySetting) encoded = line.value;
    }
    while (!encoded.empty() && (encoded.back() == ' ' || encoded.back() == '\t')) {
        encoded.pop_back();
    }
    if (encoded.empty() || encoded.size() % 4 != 0) return nullptr;
    std::vector<unsigned char> der(encoded.size() / 4 * 3);
    const int decoded =
        EVP_DecodeBlock(der.data(), reinterpret_cast<const unsigned char*>(encoded.data()),
                        static_cast<int>(encoded.size()));
    if (decoded <= 0) return nullptr;
    // EVP_DecodeBlock counts the padding as zero bytes; DER carries its own
    // length, so trailing padding bytes are harmless.
    const unsigned char* cursor = der.data();
    return KeyPtr(d2i_PUBKEY(nullptr, &cursor, decoded));
}

bool read_signature(const fs::path& installer, std::vector<unsigned char>& signature) {
    Descriptor fd(
        ::open(installer_signature_path(installer).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_size <= 0 || static_cast<std::size_t>(info.st_size) > kMaxSignatureBytes) {
        return false;
    }
    signature.resize(static_cast<std::size_t>(info.st_size));
    std::size_t have = 0;
    while (have < signature.size()) {
        const ssize_t n = ::read(fd.get(), signature.data() + have, signature.size() - have);
        if (n <= 0) return false;
        have += static_cast<std::size_t>(n);
    }
    return true;
}

std::string hex(const unsigned char* bytes, unsigned length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 15]);
    }
    return text;
}

// Every check on one descriptor; on success the descriptor is handed out open.
bool verify_open(const fs::path& installer, const UpdateCheckResult& result, std::string& error,
                 int& fd_out) {
    error.clear();
    fd_out = -1;
    const std::string& text = installer.native();
    if (!installer.is_absolute() || !text.ends_with(".exe") ||
        text.find('\0') != std::string::npos) {
        error = "The update installer must be an absolute .exe file path";
        return false;
    }
    const int fd = ::open(text.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = failed("Opening the update installer", errno);
        return false;
    }
    Descriptor owned(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        error = failed("Reading the installer size", errno);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        error = "The update installer must be a regular file";
        return false;
    }
    if (result.size_bytes == 0 || result.sha256.empty()) {
        error = "The update manifest is missing the installer size or SHA-256";
        return false;
    }
    if (!valid_installer_sha256(result.sha256)) {
        error = "The update manifest SHA-256 is invalid";
        return false;
    }
    if (static_cast<std::uint64_t>(info.st_size) != result.size_bytes) {
        error = "The downloaded installer size does not match the update manifest";
        return false;
    }

    const KeyPtr key = publisher_key();
    std::vector<unsigned char> signature;
    const bool have_signature = read_signature(installer, signature);
    MdCtxPtr hash(EVP_MD_CTX_new());
    MdCtxPtr verify(EVP_MD_CTX_new());
    if (!hash || !verify || EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr) != 1) {
        error = "The installer SHA-256 verification could not be prepared";
        return false;
    }
    const bool verifying =
        key && have_signature &&
        EVP_DigestVerifyInit(verify.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1;
    std::vector<unsigned char> buffer(kReadChunk);
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(total));
        if (n < 0) {
            if (errno == EINTR) continue;
            error = failed("Reading the update installer", errno);
            return false;
        }
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        if (total > result.size_bytes ||
            EVP_DigestUpdate(hash.get(), buffer.data(), static_cast<std::size_t>(n)) != 1) {
            error = "The complete update installer could not be verified";
            return false;
        }
        if (verifying) EVP_DigestVerifyUpdate(verify.get(), buffer.data(), static_cast<size_t>(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned digest_length = 0;
    if (total != result.size_bytes || EVP_DigestFinal_ex(hash.get(), digest, &digest_length) != 1) {
        error = "The complete update installer could not be verified";
        return false;
    }
    std::string expected = result.sha256;
    for (char& c : expected) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    if (hex(digest, digest_length) != expected) {
        error = "The downloaded installer SHA-256 does not match the update manifest";
        return false;
    }
    // Downloaded code runs only when the publisher signed it.
    if (!key) {
        error = "The update publisher key is not configured; the update is refused";
        return false;
    }
    if (!have_signature) {
        error = "The update installer has no publisher signature; the update is refused";
        return false;
    }
    if (!verifying ||
        EVP_DigestVerifyFinal(verify.get(), signature.data(), signature.size()) != 1) {
        error = "The installer does not have the trusted Pellaro publisher signature.";
        return false;
    }
    fd_out = ::dup(fd);
    if (fd_out < 0) {
        error = failed("Opening the update installer", errno);
        return false;
    }
    return true;
}

}  // namespace

fs::path installer_signature_path(const fs::path& installer) {
    fs::path signature = installer;
    signature += ".sig";
    return signature;
}

bool verify_update_installer(const fs::path& installer, const UpdateCheckResult& result,
                             std::string& error) {
    int fd = -1;
    if (!verify_open(installer, result, error, fd)) return false;
    ::close(fd);
    return true;
}

bool launch_update_installer(const fs::path& installer, const UpdateCheckResult& result,
                             std::string& error) {
    int raw = -1;
    if (!verify_open(installer, result, error, raw)) return false;
    Descriptor fd(raw);
    // The verified file is what runs: it is started through this descriptor,
    // not looked up again by name.
    if (::fchmod(fd.get(), 0700) != 0) {
        error = failed("Preparing the update installer", errno);
        return false;
    }
    const std::string path = installer.native();
    const std::string folder = installer.parent_path().native();
    const char* show = result.show_installer ? "/PELLAROSHOW=1" : "/PELLAROSHOW=0";
    char* const args[] = {const_cast<char*>(path.c_str()), const_cast<char*>("/S"),
                          const_cast<char*>("/PELLAROUPDATE=1"), const_cast<char*>(show), nullptr};
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        error = failed("Preparing the update installer", errno);
        return false;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        const int code = errno;
        ::close(report[0]);
        ::close(report[1]);
        error = failed("Launching the update installer", code);
        return false;
    }
    if (child == 0) {
        // A second fork leaves the installer to init, so nobody has to reap it.
        ::close(report[0]);
        const pid_t installer_pid = ::fork();
        if (installer_pid < 0) {
            const int code = errno;
            ssize_t ignored = ::write(report[1], &code, sizeof code);
            (void)ignored;
            ::_exit(127);
        }
        if (installer_pid > 0) ::_exit(0);
        ::setsid();
        if (::chdir(folder.c_str()) != 0) {
            // The folder only matters to the installer; start it anyway.
        }
        const int flags = ::fcntl(fd.get(), F_GETFD);
        if (flags >= 0) ::fcntl(fd.get(), F_SETFD, flags & ~FD_CLOEXEC);
        ::fexecve(fd.get(), args, environ);
        const int code = errno;
        ssize_t ignored = ::write(report[1], &code, sizeof code);
        (void)ignored;
        ::_exit(127);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int code = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &code, sizeof code);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n > 0) {
        error = failed("Launching the update installer", code);
        return false;
    }
    return true;
}

}  // namespace tolm::update
