#include "transport/trust/trust_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "transport/trust/sha256.h"

namespace {

constexpr size_t kFingerprintChars = 64;

bool host_name_valid(const char* host) {
    if (host == nullptr || host[0] == '\0') return false;
    return std::strpbrk(host, "\n\r\"&';<>|") == nullptr;
}

// What the store's text format can carry back unchanged: no whitespace, at most 255.
bool host_name_storable(const char* host) {
    return host_name_valid(host) && std::strlen(host) <= TOLM_TRUST_HOST_MAX &&
           std::strpbrk(host, " \t\v\f") == nullptr;
}

bool fingerprint_valid(const char* fp) {
    if (fp == nullptr || std::strlen(fp) != kFingerprintChars) return false;
    for (size_t i = 0; i < kFingerprintChars; ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(fp[i]))) return false;
    }
    return true;
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

struct Pin {
    std::string host;
    std::string fingerprint;
};

// Reads whitespace-separated pairs as "%255s %64s" would: a longer token continues
// as the next one; reading stops at the first pair that cannot be completed.
bool read_store(const char* path, std::vector<Pin>* pins) {
    FILE* f = tolm_scoped_file_open(path, "rb");
    if (f == nullptr) return false;
    auto token = [f](size_t limit, std::string* out) {
        out->clear();
        int c = 0;
        do {
            c = std::fgetc(f);
        } while (c != EOF && std::isspace(c));
        while (c != EOF && !std::isspace(c)) {
            out->push_back(static_cast<char>(c));
            if (out->size() == limit) return true;
            c = std::fgetc(f);
        }
        return !out->empty();
    };
    Pin pin;
    while (token(TOLM_TRUST_HOST_MAX, &pin.host) && token(kFingerprintChars, &pin.fingerprint)) {
        pins->push_back(pin);
    }
    std::fclose(f);
    return true;
}

bool write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void sync_folder_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)fsync(fd);
        ::close(fd);
    }
}

// Replaces the store with one rename of a fully written and synced temporary file,
// so a crash leaves either the old or the new store, never none.
int replace_store(const char* path, const std::vector<Pin>& pins) {
    const std::string tmp = std::string(path) + ".tmp";
    std::string text;
    for (const Pin& pin : pins) text += pin.host + " " + pin.fingerprint + "\n";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return TOLM_BUD_ERR_SYSTEM;
    const bool written = write_all(fd, text) && fsync(fd) == 0;
    if (::close(fd) != 0 || !written || std::rename(tmp.c_str(), path) != 0) {
        ::unlink(tmp.c_str());
        return TOLM_BUD_ERR_SYSTEM;
    }
    sync_folder_of(path);
    return TOLM_BUD_OK;
}

// A store that exists but cannot be read must not be rewritten from nothing.
bool store_unreadable(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 && ::access(path, R_OK) != 0;
}

bool store_path_fits(const char* path) {
    return std::strlen(path) + 4 < 320;  // the temporary name must stay within 319 bytes
}

int fingerprint_into(const uint8_t* data, uint64_t length, TolmCertFingerprint* out) {
    TolmSha256Context ctx;
    tolm_sha256_init(&ctx);
    tolm_sha256_update(&ctx, data, length);
    tolm_sha256_final(&ctx, out->digest);
    static const char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < 32; ++i) {
        out->hex[2 * i] = digits[out->digest[i] >> 4];
        out->hex[2 * i + 1] = digits[out->digest[i] & 15];
    }
    out->hex[64] = '\0';
    return TOLM_BUD_OK;
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

namespace tolm::transport::trust {

bool pem_base64_decode(const char* buffer, uint64_t length, uint8_t** decoded,
                       uint64_t* decoded_length) {
    if (buffer == nullptr || decoded == nullptr || decoded_length == nullptr) return false;
    const std::string_view text(buffer, length);
    constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    const size_t begin = text.find(kBegin);
    if (begin == std::string_view::npos) return false;
    const size_t body = begin + kBegin.size();
    const size_t end = text.find(kEnd, body);
    if (end == std::string_view::npos) return false;
    std::vector<uint8_t> out;
    int group[4];
    int filled = 0;
    bool padded = false;
    for (size_t i = body; i < end; ++i) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        if (padded && c != '=') return false;  // data after the padding
        const int v = c == '=' ? -2 : base64_value(c);
        if (v == -1) return false;
        if (v == -2 && filled < 2) return false;
        group[filled++] = v;
        if (v == -2) padded = true;
        if (filled == 4) {
            out.push_back(static_cast<uint8_t>(group[0] << 2 | group[1] >> 4));
            if (group[2] >= 0)
                out.push_back(static_cast<uint8_t>((group[1] & 15) << 4 | group[2] >> 2));
            if (group[2] >= 0 && group[3] >= 0) {
                out.push_back(static_cast<uint8_t>((group[2] & 3) << 6 | group[3]));
            }
            if (group[2] < 0 && group[3] >= 0) return false;
            filled = 0;
        }
    }
    if (filled != 0 || out.empty()) return false;
    auto* bytes = static_cast<uint8_t*>(std::malloc(out.size()));
    if (bytes == nullptr) return false;
    std::memcpy(bytes, out.data(), out.size());
    *decoded = bytes;
    *decoded_length = out.size();
    return true;
}

}  // namespace tolm::transport::trust

extern "C" {

FILE* tolm_scoped_file_open(const char* path, const char* mode) {
    if (path == nullptr || mode == nullptr || std::strlen(mode) > 15) return nullptr;
    return std::fopen(path, mode);
}

int tolm_cert_file_remove(const char* path) {
    return path ? std::remove(path) : -1;
}

int tolm_cert_file_rename(const char* from, const char* to) {
    return from && to ? std::rename(from, to) : -1;
}

int tolm_cert_default_paths(const char* directory, TolmHostCertificatePaths* out) {
    if (out == nullptr) return TOLM_BUD_ERR_INVALID;
    std::memset(out, 0, sizeof(*out));
    if (directory == nullptr || directory[0] == '\0') return TOLM_BUD_ERR_INVALID;
    const std::string cert = std::string(directory) + "/tolm-host-cert.pem";
    const std::string key = std::string(directory) + "/tolm-host-key.pem";
    if (cert.size() >= TOLM_CERT_PATH_MAX || key.size() >= TOLM_CERT_PATH_MAX) {
        return TOLM_BUD_ERR_TOO_SMALL;
    }
    std::memcpy(out->certificate_path, cert.c_str(), cert.size() + 1);
    std::memcpy(out->key_path, key.c_str(), key.size() + 1);
    return TOLM_BUD_OK;
}

bool tolm_cert_files_exist(const TolmHostCertificatePaths* paths) {
    if (paths == nullptr || paths->certificate_path[0] == '\0' || paths->key_path[0] == '\0') {
        return false;
    }
    for (const char* p : {paths->certificate_path, paths->key_path}) {
        FILE* f = tolm_scoped_file_open(p, "rb");
        if (f == nullptr) return false;
        std::fclose(f);
    }
    return true;
}

int tolm_cert_fingerprint_bytes(const uint8_t* data, uint64_t length, TolmCertFingerprint* out) {
    if (data == nullptr || length == 0 || out == nullptr) return TOLM_BUD_ERR_INVALID;
    return fingerprint_into(data, length, out);
}

int tolm_cert_fingerprint_file(const char* path, TolmCertFingerprint* out) {
    if (path == nullptr || path[0] == '\0' || out == nullptr) return TOLM_BUD_ERR_INVALID;
    FILE* f = tolm_scoped_file_open(path, "rb");
    if (f == nullptr) return TOLM_BUD_ERR_SYSTEM;
    long size = -1;
    if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
    if (size < 1 || std::fseek(f, 0, SEEK_SET) != 0) {
        std::fclose(f);
        return TOLM_BUD_ERR_SYSTEM;
    }
    std::vector<char> buffer;
    try {
        buffer.resize(static_cast<size_t>(size));
    } catch (...) {
        std::fclose(f);
        return TOLM_BUD_ERR_NO_MEMORY;
    }
    const size_t got = std::fread(buffer.data(), 1, buffer.size(), f);
    std::fclose(f);
    if (got != buffer.size()) return TOLM_BUD_ERR_SYSTEM;
    uint8_t* der = nullptr;
    uint64_t der_length = 0;
    if (tolm::transport::trust::pem_base64_decode(buffer.data(), buffer.size(), &der,
                                                  &der_length)) {
        fingerprint_into(der, der_length, out);
        std::free(der);
        return TOLM_BUD_OK;
    }
    return fingerprint_into(reinterpret_cast<const uint8_t*>(buffer.data()), buffer.size(), out);
}

int tolm_trust_store_lookup(const char* store_path, const char* host_name, char* fingerprint,
                            uint64_t capacity, uint8_t* found) {
    if (!host_name_valid(host_name) || fingerprint == nullptr || capacity < 65 ||
        found == nullptr || store_path == nullptr) {
        return TOLM_BUD_ERR_INVALID;
    }
    *found = 0;
    fingerprint[0] = '\0';
    std::vector<Pin> pins;
    read_store(store_path, &pins);
    for (const Pin& pin : pins) {
        if (pin.host == host_name && fingerprint_valid(pin.fingerprint.c_str())) {
            const std::string fp = upper(pin.fingerprint);
            std::memcpy(fingerprint, fp.c_str(), fp.size() + 1);
            *found = 1;
            break;
        }
    }
    return TOLM_BUD_OK;
}

int tolm_trust_store_verify(const char* store_path, const char* host_name, const char* fingerprint,
                            uint8_t* matched) {
    if (!host_name_valid(host_name) || !fingerprint_valid(fingerprint) || matched == nullptr ||
        store_path == nullptr) {
        return TOLM_BUD_ERR_INVALID;
    }
    *matched = 0;
    std::vector<Pin> pins;
    read_store(store_path, &pins);
    const std::string wanted = upper(fingerprint);
    for (const Pin& pin : pins) {
        if (pin.host == host_name && upper(pin.fingerprint) == wanted) *matched = 1;
    }
    return TOLM_BUD_OK;
}

int tolm_trust_store_save(const char* store_path, const char* host_name, const char* fingerprint) {
    // A name the format cannot carry back (whitespace, over 255) is refused instead of
    // corrupting the pairs that follow it.
    if (store_path == nullptr || store_path[0] == '\0' || !host_name_storable(host_name) ||
        !fingerprint_valid(fingerprint)) {
        return TOLM_BUD_ERR_INVALID;
    }
    if (!store_path_fits(store_path)) return TOLM_BUD_ERR_TOO_SMALL;
    if (store_unreadable(store_path)) return TOLM_BUD_ERR_SYSTEM;
    std::vector<Pin> pins;
    read_store(store_path, &pins);
    const std::string fp = upper(fingerprint);
    bool replaced = false;
    for (Pin& pin : pins) {
        if (pin.host == host_name) {
            pin.fingerprint = fp;
            replaced = true;
        }
    }
    if (!replaced) pins.push_back({host_name, fp});
    return replace_store(store_path, pins);
}

int tolm_trust_store_remove(const char* store_path, const char* host_name) {
    if (store_path == nullptr || store_path[0] == '\0' || !host_name_valid(host_name)) {
        return TOLM_BUD_ERR_INVALID;
    }
    if (!store_path_fits(store_path)) return TOLM_BUD_ERR_TOO_SMALL;
    if (store_unreadable(store_path)) return TOLM_BUD_ERR_SYSTEM;
    std::vector<Pin> pins;
    if (!read_store(store_path, &pins)) return TOLM_BUD_OK;
    std::vector<Pin> kept;
    for (Pin& pin : pins) {
        if (pin.host != host_name) kept.push_back(std::move(pin));
    }
    return replace_store(store_path, kept);
}

int tolm_session_trust_binding_verify(const TolmSessionTrustRequest* request,
                                      TolmSessionTrustResult* result) {
    if (request == nullptr || result == nullptr) return TOLM_BUD_ERR_INVALID;
    std::memset(result, 0, sizeof(*result));
    result->status = TOLM_TRUST_BAD_SESSION;
    const char* id = request->session_id;
    if (id == nullptr || id[0] == '\0') return TOLM_BUD_OK;
    for (const char* p = id; *p; ++p) {
        if (*p < 33 || *p > 126) return TOLM_BUD_OK;
    }
    result->status = TOLM_TRUST_BAD_HOST;
    if (!host_name_valid(request->host_name)) return TOLM_BUD_OK;
    result->status = TOLM_TRUST_BAD_FINGERPRINT;
    if (!fingerprint_valid(request->binding_fingerprint) ||
        !fingerprint_valid(request->presented_fingerprint)) {
        return TOLM_BUD_OK;
    }
    result->status = TOLM_TRUST_BINDING_MISMATCH;
    const std::string binding = upper(request->binding_fingerprint);
    const std::string presented = upper(request->presented_fingerprint);
    std::memcpy(result->fingerprint, binding.c_str(), binding.size() + 1);
    if (binding != presented || request->binding_confirmed != 1) return TOLM_BUD_OK;
    result->status = TOLM_TRUST_NOT_TRUSTED;
    if (request->trust_store_path == nullptr || request->trust_store_path[0] == '\0') {
        return TOLM_BUD_OK;
    }
    char pinned[65];
    uint8_t found = 0;
    if (tolm_trust_store_lookup(request->trust_store_path, request->host_name, pinned,
                                sizeof(pinned), &found) != TOLM_BUD_OK) {
        return TOLM_BUD_ERR_INVALID;
    }
    if (found) {
        result->matched = presented == pinned ? 1 : 0;
        result->status = result->matched ? TOLM_TRUST_MATCHED : TOLM_TRUST_NOT_TRUSTED;
        return TOLM_BUD_OK;
    }
    if (!request->first_use_allowed) return TOLM_BUD_OK;
    const int saved =
        tolm_trust_store_save(request->trust_store_path, request->host_name, binding.c_str());
    if (saved != TOLM_BUD_OK) return saved;
    result->matched = 1;
    result->stored = 1;
    result->status = TOLM_TRUST_FIRST_USE;
    return TOLM_BUD_OK;
}

}  // extern "C"
