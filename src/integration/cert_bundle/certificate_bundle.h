#pragma once

#include <string>

#include "transport/trust/trust_store.h"

namespace tolm::platform {

// True when both the certificate file and its ".pfx" companion exist.
bool windows_certificate_bundle_exists(const TolmHostCertificatePaths& paths);

// Keeps an existing bundle, or creates a new self-signed RSA certificate (PEM),
// the key-file note and a PKCS#12 file with the certificate and its private
// key. The PKCS#12 file is readable by its owner only.
bool ensure_windows_self_signed_certificate_bundle(const TolmHostCertificatePaths& paths,
                                                   const std::string& certificate_name,
                                                   std::string& error);

// The subject name kept from a caller's name: ASCII letters, digits, blanks,
// '-', '.' and '_'; "ToLM Host" when nothing is left.
std::string certificate_subject_name(const std::string& name);

// "ToLM-Host-" and a hash of the certificate path: names the key of a bundle.
std::string certificate_key_container_name(const std::string& cert_path);

inline constexpr char kCertificateKeyNote[] =
    "Windows private key is stored in the generated PFX bundle.\n";

}  // namespace tolm::platform
