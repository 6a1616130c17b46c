#include "integration/cert_bundle/certificate_bundle.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

namespace tolm::platform {
namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Pkcs12Ptr = std::unique_ptr<PKCS12, Deleter<PKCS12, PKCS12_free>>;

constexpr long kValiditySeconds = 3650L * 24 * 60 * 60;

bool file_exists(const std::string& path) {
    if (path.empty()) return false;
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

std::string pfx_path(const TolmHostCertificatePaths& paths) {
    return std::string(paths.certificate_path) + ".pfx";
}

// Writes a whole file; `mode` applies when the file is created and is forced
// on an existing one.
bool write_file(const std::string& path, const void* data, std::size_t size, mode_t mode,
                std::string& error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        error = "failed to open " + path;
        return false;
    }
    bool ok = ::fchmod(fd, mode) == 0;
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::size_t written = 0;
    while (ok && written < size) {
        const ssize_t n = ::write(fd, bytes + written, size - written);
        if (n <= 0)
            ok = false;
        else
            written += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) ok = false;
    if (!ok) error = "failed to write " + path;
    return ok;
}

bool write_text(const std::string& path, const std::string& text, std::string& error) {
    return write_file(path, text.data(), text.size(), 0644, error);
}

bool export_pfx(const TolmHostCertificatePaths& paths, X509* cert, EVP_PKEY* key,
                std::string& error) {
    // An empty password, as the bundle's readers expect; the file itself is
    // private to its owner instead.
    Pkcs12Ptr p12(PKCS12_create("", nullptr, key, cert, nullptr, 0, 0, 0, 0, 0));
    if (!p12) {
        error = "failed to size PFX export";
        return false;
    }
    const int size = i2d_PKCS12(p12.get(), nullptr);
    if (size <= 0) {
        error = "failed to size PFX export";
        return false;
    }
    std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
    unsigned char* out = bytes.data();
    if (i2d_PKCS12(p12.get(), &out) != size) {
        error = "failed to export PFX bytes";
        return false;
    }
    return write_file(pfx_path(paths), bytes.data(), bytes.size(), 0600, error);
}

std::string certificate_pem(X509* cert, std::string& error) {
    const int size = i2d_X509(cert, nullptr);
    if (size <= 0) {
        error = "failed to size certificate PEM";
        return {};
    }
    std::vector<unsigned char> der(static_cast<std::size_t>(size));
    unsigned char* out = der.data();
    i2d_X509(cert, &out);
    std::string base64(4 * ((der.size() + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), der.data(),
                                        static_cast<int>(der.size()));
    if (written <= 0) {
        error = "failed to encode certificate PEM";
        return {};
    }
    base64.resize(static_cast<std::size_t>(written));
    // One line, as the bundle has always been written; one line feed at the end.
    return "-----BEGIN CERTIFICATE-----" + base64 + "-----END CERTIFICATE-----\n";
}

}  // namespace

std::string certificate_subject_name(const std::string& name) {
    std::string kept;
    for (const char c : name) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == ' ' || c == '-' || c == '.' || c == '_';
        if (keep) kept.push_back(c);
    }
    return kept.empty() ? "ToLM Host" : kept;
}

std::string certificate_key_container_name(const std::string& cert_path) {
    std::uint64_t hash = 0x14650fb0739d0383ULL;
    for (const unsigned char c : cert_path) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(hash));
    return std::string("ToLM-Host-") + hex;
}

bool windows_certificate_bundle_exists(const TolmHostCertificatePaths& paths) {
    return file_exists(paths.certificate_path) && file_exists(pfx_path(paths));
}

bool ensure_windows_self_signed_certificate_bundle(const TolmHostCertificatePaths& paths,
                                                   const std::string& certificate_name,
                                                   std::string& error) {
    if (windows_certificate_bundle_exists(paths)) return true;
    const std::string cert_path = paths.certificate_path;
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(cert_path).parent_path(), ignored);

    // Here the key lives only in the PKCS#12 file: there is no separate key store.
    KeyPtr key(EVP_RSA_gen(2048));
    if (!key) {
        error = "failed to generate Windows certificate key";
        return false;
    }
    CertPtr cert(X509_new());
    X509_NAME* subject = cert ? X509_get_subject_name(cert.get()) : nullptr;
    const std::string common_name = certificate_subject_name(certificate_name);
    if (subject == nullptr ||
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                                   -1, 0) != 1) {
        error = "failed to encode certificate subject";
        return false;
    }
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7F;  // a positive serial number
    BIGNUM* serial_number = BN_bin2bn(serial, sizeof serial, nullptr);
    const bool made =
        serial_number != nullptr &&
        BN_to_ASN1_INTEGER(serial_number, X509_get_serialNumber(cert.get())) &&
        X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
        X509_set_issuer_name(cert.get(), subject) == 1 &&
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) != nullptr &&
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySeconds) != nullptr &&
        X509_set_pubkey(cert.get(), key.get()) == 1 &&
        X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
    BN_free(serial_number);
    if (!made) {
        error = "failed to create Windows self-signed certificate";
        return false;
    }
    const std::string pem = certificate_pem(cert.get(), error);
    if (pem.empty()) return false;
    if (!write_text(cert_path, pem, error)) return false;
    if (!write_text(paths.key_path, kCertificateKeyNote, error)) return false;
    return export_pfx(paths, cert.get(), key.get(), error);
}

}  // namespace tolm::platform
